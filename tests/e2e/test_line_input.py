"""The line input of a whole call over the virtual modem: what the caller's terminal gets back
while typing and erasing, and a stop signal that ends a call waiting at a prompt."""

import re
import time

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

    def test_cursor_and_function_keys_reach_no_field(self):
        # Keys of xterm, VT100 and the Linux console, each sent in two pieces a moment apart.
        keys = ["\x1b[D", "\x1b[A", "\x1bOP", "\x1b[[A", "\x1b[15~", "\x1bOD", "\x1b[1;5C"]

        def press(c, *names):
            for key in names:
                c.send(key[:2])
                time.sleep(0.05)
                c.send(key[2:])

        self.start_host()
        c = self.call_and_log_on()
        # The command line: four Left presses in the middle of the file name typed ahead.
        c.send("T REP")
        press(c, *keys[:4])
        c.send("ORT.TXT\r")
        shown = c.expect("REPORT-LINE-3 last line")
        self.assertNotIn("Illegal", shown)
        c.past_bulletin()
        c.menu()
        # A file name prompt.
        c.line("D")
        c.expect("Enter Filename to Download : ")
        press(c, *keys)
        c.send("REPORT.TXT")
        press(c, *keys)
        c.send("\r")
        c.expect("Enter a number : ")
        c.send("\x18\r")
        c.menu()
        # The editor.
        c.line("E P")
        c.expect("\tSend message to : ")
        c.line("sam sysop")
        c.expect(" 1[")
        c.send("Dear")
        press(c, *keys)
        c.send(" Sam\r")
        c.expect(" 2[")
        c.line("")
        c.expect("[D]elete line? : ")
        c.line("S")
        c.menu()
        self.assertRegex(self.boot.read("SAMSYSOP.CV"), "\n\nDear Sam\n\\.\n$")

    def test_a_stop_signal_ends_a_call_waiting_at_the_prompt(self):
        host = self.start_host()
        c = self.call_and_log_on()
        host.terminate()
        self.assertTrue(c.wait_closed(), "the caller was not hung up")
        self.assertRegex(self.boot.log(), re.compile(r"GUEST CALLER.*Off abnormally on", re.S | re.I))


if __name__ == "__main__":
    main()
