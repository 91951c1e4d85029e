"""The operator's side on a real terminal (tmux): the waiting screen, its keys, the ends of the
program, a telnet caller, and a ring-back."""

import os
import signal
import time

import harness
import tmuxdrive


def centred(text):
    return (" " * ((80 - len(text)) // 2) + text).rstrip()


WAITING_ROWS = {
    11: "Waiting for Ring",
    12: " Ringback Not Enabled ",
    14: "Chat Mode <ENABLED> ",
    16: "Press <RETURN> once for local logon",
    17: "Press <ESC> to exit Corvella",
    20: "Press <F1> to toggle Chat Mode",
}


class Console(harness.HostTest):

    def setUp(self):
        super().setUp()
        self.term = None

    def tearDown(self):
        if self.term:
            self.term.close()
        super().tearDown()

    def start_console(self):
        self.term = tmuxdrive.Tmux(tmuxdrive.host_command(), self.boot.path)
        return self.term.wait_text("Waiting for Ring")

    def assert_ended_clean(self):
        rows = self.term.wait_text("EXIT-MARK")
        self.assertFalse(any("Waiting for Ring" in r for r in rows), "\n".join(rows))
        self.term.wait_for(lambda _: self.boot.exists("stty.after"), "the shell going on")
        time.sleep(0.2)
        self.assertEqual(self.boot.read("stty.before"), self.boot.read("stty.after"))
        self.assertTrue(self.term.cursor_visible())
        self.assertNotIn("Aborted", "\n".join(rows))

    def test_waiting_screen_keys_and_escape(self):
        rows = self.start_console()
        title = rows[7].strip()
        self.assertIn("Corvella", title)
        self.assertIn(" - ", title)
        self.assertIn("V3.00", title)
        self.assertEqual(rows[7], centred(title))
        self.assertTrue(rows[8].strip())
        self.assertEqual(rows[8], centred(rows[8].strip()))
        for row, text in WAITING_ROWS.items():
            with self.subTest(row=row):
                self.assertEqual(rows[row - 1], centred(text))
        for row in (1, 2, 3, 4, 5, 6, 7, 10, 13, 15, 18, 19, 21, 22, 23, 24, 25):
            self.assertEqual(rows[row - 1].strip(), "", "row %d" % row)

        # F1 flips the chat-mode line each time.
        for expected in ("Chat Mode <DISABLED>", "Chat Mode <ENABLED> ", "Chat Mode <DISABLED>"):
            self.term.keys("F1")
            self.term.wait_for(lambda r: r[13] == centred(expected), repr(expected), timeout=10)

        self.term.keys("Escape")
        self.assert_ended_clean()

    def test_local_logon_then_empty_first_name_ends_the_program(self):
        self.start_console()
        self.term.keys("Enter")
        rows = self.term.wait_text("Enter First Name :")
        self.assertTrue(any("WELCOME-FILE line one" in r for r in rows), "\n".join(rows))
        self.assertFalse(any("Waiting for Ring" in r for r in rows))
        self.assertTrue(self.term.cursor_visible())
        self.term.keys("Enter")
        self.assert_ended_clean()
        # A local logon touches no modem and logs no call.
        self.assertEqual(self.boot.log(), "")

    def test_sigterm_while_waiting(self):
        self.start_console()
        shell = self.term.pane_pid()
        hosts = tmuxdrive.children(shell)
        self.assertEqual(len(hosts), 1, hosts)
        os.kill(hosts[0], signal.SIGTERM)
        self.assert_ended_clean()

    def test_telnet_caller_sees_dots_and_bell(self):
        self.start_console()
        c = self.dial(telnet=True)
        got = c.answered()
        self.assertEqual(got.strip("\r\n\a."), "", repr(got))
        c.expect("WELCOME-FILE line one")
        c.expect("Enter First Name : ")
        # The operator's screen shows what the caller sees.
        self.term.wait_text("Enter First Name :")
        self.term.wait_text("..........")


class DebugScreen(harness.HostTest):
    """With DBUG the screen stays at the end: on the terminal's own screen once it is restored."""
    extra_lines = ("DBUG",)

    def setUp(self):
        super().setUp()
        self.term = None

    def tearDown(self):
        if self.term:
            self.term.close()
        super().tearDown()

    def ended(self):
        rows = self.term.wait_text("EXIT-MARK")
        self.term.wait_for(lambda _: self.boot.exists("stty.after"), "the shell going on")
        self.assertEqual(self.boot.read("stty.before"), self.boot.read("stty.after"))
        self.assertTrue(self.term.cursor_visible())
        return [r.rstrip() for r in rows]

    def assert_in_order(self, rows, expected):
        """Each of expected on a row of its own, in this order, before the shell's marker."""
        at = 0
        for text in expected + ["EXIT-MARK"]:
            found = [i for i in range(at, len(rows)) if text in rows[i]]
            self.assertTrue(found, "%r after row %d:\n%s" % (text, at, "\n".join(rows)))
            at = found[0] + 1

    def test_start_up_failure_keeps_the_dialogue_then_the_abort_text(self):
        self.boot.write("CORVELLA.CFG", "DBUG\nPORT:9\n")
        self.term = tmuxdrive.Tmux(tmuxdrive.host_command(), self.boot.path)
        rows = self.ended()
        self.assert_in_order(rows, ["Config file error occurred", "Invalid COM Port", "Debug ON",
                                    "V3.00", "Initializing...", "Corvella Execution Aborted!",
                                    "Invalid COM Port"])

    def test_start_up_failure_without_dbug_keeps_the_screen_too(self):
        # A fault in the file: what the host said stays readable once it has ended.
        self.boot.write("CORVELLA.CFG", "PORT:1\nBAUD:2400\nINIT:ATZ\nSTART:C:\\\nUSER:Bob, Smith,pw,3\n")
        self.term = tmuxdrive.Tmux(tmuxdrive.host_command(), self.boot.path)
        rows = self.ended()
        self.assert_in_order(rows, ["Config file error occurred", "Error in user account #1", "V3.00",
                                    "Initializing...", "Corvella Execution Aborted!", "Error in user account #1",
                                    'line 5 "USER:Bob, Smith,pw,3"', "the last name is empty"])

    def test_escape_keeps_the_modem_dialogue_and_the_waiting_screen(self):
        self.term = tmuxdrive.Tmux(tmuxdrive.host_command(), self.boot.path)
        self.term.wait_text("Waiting for Ring")
        self.term.keys("Escape")
        rows = self.ended()
        self.assert_in_order(rows, ["Debug ON", "Init. attempt #1", "Waiting for Ring",
                                    "Press <ESC> to exit Corvella"])
        self.assertFalse(any("Aborted" in r for r in rows), "\n".join(rows))


class RealTelnet(harness.HostTest):
    mode = "TELNET"

    def tearDown(self):
        for t in self.terms:
            t.close()
        super().tearDown()

    def test_telnet_program_reaches_the_host(self):
        self.terms = []
        self.terms.append(tmuxdrive.Tmux(tmuxdrive.host_command(), self.boot.path))
        self.terms[0].wait_text("Waiting for Ring")
        client = tmuxdrive.Tmux("telnet 127.0.0.1 %d" % self.boot.port, self.boot.path)
        self.terms.append(client)
        client.wait_text("..........", timeout=harness.ANSWER_S + 10)
        client.wait_text("Enter First Name :")
        client.keys("Guest Caller guest", "Enter")
        client.wait_text("Press <ENTER> to Continue...")
        client.keys("Enter")
        client.wait_text("Select :")
        client.keys("G", "Enter")
        client.wait_text("[R]eturn to Corvella?")
        client.keys("N", "Enter")
        client.wait_text("Connection closed", timeout=harness.AFTER_CALL_S)
        self.boot.wait_log("GUEST CALLER on at 38400 on [^\n]*\n\tOff normally")


class Ringback(harness.HostTest):
    extra_lines = ("RINGBACK:Y",)

    def setUp(self):
        super().setUp()
        # The fixture says N; the later line is the one that counts.
        self.term = tmuxdrive.Tmux(tmuxdrive.host_command(), self.boot.path)

    def tearDown(self):
        self.term.close()
        super().tearDown()

    def test_first_call_rings_unanswered_the_call_back_is_answered(self):
        rows = self.term.wait_text("Waiting for Ring")
        self.assertEqual(rows[11], centred(" Ringback Enabled "))
        c = self.dial()
        self.term.wait_text("Waiting for Ringback", timeout=15)
        self.assertEqual(c.drain(quiet=0.5, timeout=2), "")
        c.hang_up()
        # Call back well after the last ring of the first call, well within the minute.
        time.sleep(12)
        c = self.dial()
        c.answered()
        c.expect("Enter First Name : ")


if __name__ == "__main__":
    harness.main()
