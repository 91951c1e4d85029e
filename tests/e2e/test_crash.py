"""kill -9 of the host at random moments of logged calls, then a restart: every line that was
committed is in CORVELLA.LOG exactly once and in order.

Several hosts run side by side (each in its own boot directory) to make the kills many and the
test short. Every call uses a name of its own, so the log can be matched call by call against
what the callers saw.
"""

import random
import re
import signal
import threading
import time

import harness
from test_call import STAMP

WORKERS = 10
CYCLES_PER_WORKER = 6  # 60 kills
ACCOUNTS = ["K%02d" % i for i in range(1, CYCLES_PER_WORKER + 2)]

LOGON_LINE = re.compile(r"^([A-Z0-9]+) CALLER on at 38400 on (" + STAMP + ")$")
FOLLOW_LINES = re.compile(r"^\t(No such user account!|Password failure!|"
                          r"(Off normally|Off abnormally|Fell asleep|Warm Boot executed) on "
                          + STAMP + ")$")


def parse_log(text):
    """The calls of a log, newest first: [(name, stamp, [follow lines])]. Raises on any line
    that is out of place."""
    calls = []
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    i = 0
    while i < len(lines):
        if lines[i] != "":
            raise AssertionError("line %d should start a call: %r" % (i, lines[i]))
        m = LOGON_LINE.match(lines[i + 1]) if i + 1 < len(lines) else None
        if not m:
            raise AssertionError("line %d is no logon line: %r" % (i + 1, lines[i + 1:i + 2]))
        follow = []
        i += 2
        while i < len(lines) and lines[i] != "":
            if not FOLLOW_LINES.match(lines[i]):
                raise AssertionError("line %d is no entry of a call: %r" % (i, lines[i]))
            follow.append(lines[i])
            i += 1
        calls.append((m.group(1), time.strptime(m.group(2), "%a %b %d %H:%M:%S %Y"), follow))
    return calls


class Worker:
    """One boot directory whose host is killed again and again during calls."""

    def __init__(self, seed):
        self.rng = random.Random(seed)
        extra = ["USER:%s,Caller,pw%s,0" % (a, a) for a in ACCOUNTS]
        self.boot = harness.BootDir(extra_lines=extra)
        self.cfg = self.boot.read("CORVELLA.CFG")
        self.calls = []   # (name, confirmed): the logon line was committed when confirmed
        self.kills = 0
        self.error = None

    def start(self):
        # A fresh port each run: the killed host's sockets may linger on the old one. Another
        # socket may take the free port before the host binds it; the host then ends at once
        # ("Failed to open"), and is started again on another port.
        for _ in range(3):
            self.boot.port = harness.free_port()
            self.boot.write("CORVELLA.CFG", re.sub(r"TCP:127\.0\.0\.1:\d+",
                                                   "TCP:127.0.0.1:%d" % self.boot.port, self.cfg))
            host = harness.Host(self.boot)
            deadline = time.monotonic() + 30
            while host.alive() and not harness.listening(self.boot.port) \
                    and time.monotonic() < deadline:
                time.sleep(0.05)
            if host.alive():
                return host
            output = host.output()
            host.close()
        raise AssertionError("the host could not take a port:\n" + output)

    def one_call(self, host, index):
        """A call that is cut short by a kill at a random moment."""
        good = self.rng.random() < 0.6
        name = ACCOUNTS[index]
        typed = ("%s Caller pw%s" % (name, name)) if good else ("N%s Caller pw" % name)
        entry = [typed.split()[0].upper(), False]
        self.calls.append(entry)
        c = harness.Caller(self.boot.port)
        early = self.rng.random() < 0.2
        timer = threading.Timer(self.rng.uniform(0, 8) if early else 1e6, host.proc.kill)
        timer.start()
        try:
            c.answered()
            c.expect("Enter First Name : ")
            if not early:
                timer.cancel()
                timer = threading.Timer(self.rng.uniform(0, 12), host.proc.kill)
                timer.start()
            c.line(typed)
            if good:
                c.expect("Press <ENTER> to Continue...")
                entry[1] = True
                c.line("")
                c.expect("Select : ")
                c.line("G")
                c.expect("[R]eturn to Corvella?  ")
                c.line("N")
            else:
                c.expect("Sorry - you are not registered here!")
                entry[1] = True
            c.wait_closed()
            host.proc.wait(60)  # the kill comes while the host finishes the call or waits
        except AssertionError:
            pass  # the kill cut the call short
        finally:
            c.hang_up()
            timer.join()
        host.proc.wait()
        self.kills += 1

    def run(self):
        try:
            for i in range(CYCLES_PER_WORKER):
                host = self.start()
                try:
                    self.one_call(host, i)
                finally:
                    host.close()
            # A clean last run merges what the kills left and logs one whole call.
            host = self.start()
            try:
                name = ACCOUNTS[-1]
                c = harness.Caller(self.boot.port)
                c.answered()
                c.log_on("%s Caller pw%s" % (name, name))
                c.past_bulletin()
                c.menu()
                c.line("G")
                c.expect("[R]eturn to Corvella?  ")
                c.line("N")
                c.wait_closed()
                self.boot.wait_log(r"\A\n%s CALLER on at \d+ on [^\n]*\n\tOff normally" % name)
                self.calls.append([name, True])
                host.proc.send_signal(signal.SIGTERM)
                host.proc.wait(60)
            finally:
                host.close()
        except Exception as e:  # reported by the test thread
            self.error = e

    def check(self, test):
        log = self.boot.log()
        calls = parse_log(log)
        # Lines with a time stamp are unique: none may come twice.
        stamped = [l for l in log.split("\n") if re.search(STAMP, l)]
        test.assertEqual(len(stamped), len(set(stamped)), "a line is doubled:\n" + log)
        logged = [name for name, _, _ in calls]
        test.assertEqual(len(logged), len(set(logged)), "a call is doubled:\n" + log)
        stamps = [stamp for _, stamp, _ in calls]
        test.assertEqual(stamps, sorted(stamps, reverse=True), "calls out of order:\n" + log)
        # Oldest first, the logged calls are the calls made, in order, with none that was
        # confirmed left out.
        expected = iter(self.calls)
        for name in reversed(logged):
            for made, confirmed in expected:
                if made == name:
                    break
                test.assertFalse(confirmed, "call %s is missing:\n%s" % (made, log))
            else:
                test.fail("call %s in the log was not made or is out of order:\n%s" % (name, log))
        test.assertEqual(list(expected), [], "calls after the last logged one")
        for name, _, follow in calls:
            test.assertLessEqual(len(follow), 1, "call %s has too many entries" % name)
            if name.startswith("N") and follow:
                test.assertEqual(follow, ["\tNo such user account!"])
            if not name.startswith("N") and follow:
                test.assertRegex(follow[0], r"^\tOff (normally|abnormally) on ")


class KilledHost(harness.unittest.TestCase):

    def test_kills_during_logged_calls_lose_and_double_nothing(self):
        workers = [Worker(seed) for seed in range(WORKERS)]
        threads = [threading.Thread(target=w.run) for w in workers]
        try:
            for t in threads:
                t.start()
            for t in threads:
                t.join(600)
                self.assertFalse(t.is_alive(), "a worker did not finish in time")
            for w in workers:
                if w.error:
                    raise w.error
            self.assertGreaterEqual(sum(w.kills for w in workers), 50)
            for w in workers:
                with self.subTest(boot=w.boot.path):
                    w.check(self)
        finally:
            for w in workers:
                w.boot.cleanup()

    def test_parse_log_refuses_a_doubled_or_broken_log(self):
        good = ("\nK01 CALLER on at 38400 on Thu Jan 02 14:05:09 1992\n"
                "\tOff normally on Thu Jan 02 14:06:00 1992\n")
        self.assertEqual(len(parse_log(good)), 1)
        for bad in (good + "stray text\n",  # a line that belongs to no call
                    good.replace("\n\tOff", "\n\tOff\n")):  # a broken line
            with self.subTest(bad=bad):
                self.assertRaises(AssertionError, parse_log, bad)


if __name__ == "__main__":
    harness.main()
