"""The line input of a whole call over the virtual modem: what the caller's terminal gets back
while typing and erasing, and a stop signal that ends a call waiting at a prompt."""

import re

from harness import HostTest, main


class LineInputTest(HostTest):
    mode = "TELNET"

    def test_what_the_caller_sees_while_editing(self):
        self.start_host()
        c = self.dial()
        c.answered()
        c.expect("Enter First Name : ")
        # A terminal's Backspace key sends DEL; the caller sees the character rubbed out, and the
        # logon takes the corrected line.
        c.send("Gx\x7fuest Caller guest\r")
        echoed = c.expect("Press <ENTER> to Continue...")
        self.assertIn("Gx\b \buest Caller guest\r\n", echoed)
        c.line("")
        c.menu()
        # 75 characters into the command field of 70: each one past the 70th replaces the last.
        c.send("X" + "y" * 68 + "abcdef")
        echoed = c.expect("e\bf", timeout=10)
        self.assertTrue(echoed.endswith("X" + "y" * 68 + "a\bb\bc\bd\be\bf"), repr(echoed[-90:]))
        # The command letter survived: X switches the short prompt of expert mode on.
        c.line("")
        c.expect("Select One (? for Help) : ")

    def test_a_stop_signal_ends_a_call_waiting_at_the_prompt(self):
        host = self.start_host()
        c = self.call_and_log_on()
        host.terminate()
        self.assertTrue(c.wait_closed(), "the caller was not hung up")
        self.assertRegex(self.boot.log(), re.compile(r"GUEST CALLER.*Off abnormally on", re.S | re.I))


if __name__ == "__main__":
    main()
