"""A host killed with SIGKILL at moments around the saving of messages: the mail file holds
whole messages only, and every message whose save the caller saw finished is in it."""

import os
import random
import re
import time

import harness

EDITOR = "    [S]ave, [A]bort, [L]ist, [I]nsert / [E]dit / [D]elete line? : "
# Each kill costs a start and an answered call (about 14 s).
KILLS = 5
MESSAGE = re.compile(r"FROM: Guest Caller on \w{3} \w{3} \d\d \d\d:\d\d:\d\d \d{4}\n\n\n"
                     r"((?:[^.\n][^\n]*\n){1,20})\.\n")


def message_lines(number, rng):
    """Up to 20 lines of up to 69 characters (70 would end the line by itself), each naming its
    message: a message of up to 1.4 KB, so that many of them cross a page of the file."""
    lines = []
    for i in range(rng.randint(1, 20)):
        text = "msg %d line %d " % (number, i)
        lines.append(text + "x" * rng.randint(0, 69 - len(text)))
    return lines


class KilledWhileSaving(harness.HostTest):

    def test_every_reported_save_survives_and_no_message_is_cut(self):
        seed = int(os.environ.get("CORVELLA_SEED", time.time()))
        rng = random.Random(seed)
        sent = {}          # message number -> its lines
        reported = set()   # saves the caller saw finished (the menu came back)
        number = 0
        for _ in range(KILLS):
            host = self.start_host()
            c = self.dial()
            c.answered()
            c.log_on("Guest Caller guest")
            c.past_bulletin()
            if self.boot.exists("PUBLIC.CV"):
                c.expect("\t\t     There is Public mail to read")
                c.past_bulletin()
            c.menu()
            # Saves that finish, then one that the kill meets at some point of its way.
            finished = rng.randint(0, 3)
            for n in range(finished + 1):
                number += 1
                sent[number] = message_lines(number, rng)
                c.line("E U")
                c.expect(" 1[")
                c.send("".join(line + "\r" for line in sent[number]) + "\r")
                c.expect(EDITOR)
                c.line("S")
                if n < finished:
                    c.menu()
                    reported.add(number)
            time.sleep(rng.uniform(0, 0.004))
            host.kill()
            c.hang_up()

        text = self.boot.read("PUBLIC.CV") or ""
        found = []
        at = 0
        for m in MESSAGE.finditer(text):
            self.assertEqual(m.start(), at, "seed %d: not a whole message at %d:\n%r" % (seed, at, text[at:at + 200]))
            lines = m.group(1).split("\n")[:-1]
            number = int(lines[0].split()[1])
            self.assertEqual(lines, sent[number], "seed %d: message %d changed" % (seed, number))
            found.append(number)
            at = m.end()
        self.assertEqual(at, len(text), "seed %d: a cut message at the end:\n%r" % (seed, text[at:]))
        self.assertEqual(found, sorted(set(found)), "seed %d: messages twice or out of order" % seed)
        self.assertTrue(reported <= set(found), "seed %d: reported saves lost: %s" % (seed, reported - set(found)))
        print("seed %d: %d messages sent, %d saves reported, %d in the file"
              % (seed, len(sent), len(reported), len(found)))


if __name__ == "__main__":
    harness.main()
