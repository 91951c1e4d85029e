"""Bad input at every prompt: binary junk, overlong lines, control characters only, floods.
The host keeps its limits and serves the next caller."""

import random
import re

import harness

JUNK = bytes(random.Random(7).randrange(256) for _ in range(20000))
CONTROLS = bytes(b for b in range(32) if b != 13) + bytes(range(127, 256))


class BadInput(harness.HostTest):

    def flood(self, c, data):
        """Sends data and lets the host take it all in; a full receive ring drops bytes, so
        the Enter that ends the line comes on its own afterwards."""
        c.send(data)
        c.drain(quiet=1.0, timeout=60)
        c.send(b"\r")

    def test_junk_at_the_logon_prompts(self):
        self.start_host()
        c = self.dial()
        c.answered()
        c.expect("Enter First Name : ")
        # Control characters alone make an empty line: the prompt comes again.
        self.flood(c, CONTROLS * 20)
        c.expect("Enter First Name : ")
        # An overlong name: the field keeps its 60 characters, the last one replaced.
        self.flood(c, b"x" * 3000 + b"Q")
        c.expect("Enter Last Name  : ")
        c.send(CONTROLS + b"\r")
        c.expect("Sorry - you are not registered here!")
        self.assertTrue(c.wait_closed())
        log = self.boot.wait_log("No such user account")
        first = re.search(r"\n(X+Q?) +on at 38400", log)
        self.assertIsNotNone(first, log)
        self.assertLessEqual(len(first.group(1)), 60)

        # The next caller is served as usual.
        c = self.call_and_log_on()
        self.log_off(c)
        self.boot.wait_log("Off normally")

    def test_floods_in_a_call(self):
        self.start_host()
        c = self.call_and_log_on()
        # Binary junk that starts with Z, which is no command: the prompt comes again.
        self.flood(c, b"Z" + JUNK.replace(b"\r", b""))
        c.expect("Select : ", timeout=30)
        self.flood(c, CONTROLS * 50)
        c.expect("Select : ", timeout=30)
        # A flood at a pause: the field takes one character, Enter ends it.
        c.line("H")
        c.expect("Press <ENTER> to Continue...")
        self.flood(c, b"y" * 5000)
        c.expect("Select : ", timeout=30)
        # A command line far over 70 characters is cut, not run past its buffer.
        c.line("V" + "v" * 500)
        users = c.expect("Press <ENTER> to Continue...")
        self.assertIn("Current User list", users)
        c.line("")
        c.expect("Select : ")
        # The log-off answer holds one character: a flood of N logs off.
        c.line("G")
        c.expect("[R]eturn to Corvella?  ")
        self.flood(c, b"N" * 3000)
        c.expect("GOODBYE-FILE")
        self.assertTrue(c.wait_closed())
        self.boot.wait_log("Off normally")

        c = self.call_and_log_on("Sam Sysop sysop")
        self.log_off(c)
        log = self.boot.wait_log("SAM SYSOP[^\n]*\n\tOff normally")
        self.assertEqual(log.count("Off normally"), 2)


if __name__ == "__main__":
    harness.main()
