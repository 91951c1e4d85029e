"""The operator at the console (tmux) and a caller: a page answered with F1, a chat that both
type into, F1 at a prompt, and the remote shell's command shown before the batch file runs."""

import harness
import tmuxdrive

PAGING = "\tPaging operator for 30 seconds. Press any key to cancel."
ACTIVE = "\r\n\r\n        SysOp Chat Active\r\n\r\n"
ENDED = "\r\n\r\n        SysOp Chat Ended\r\n\r\n"
# The caller's line is the batch file's: it answers what the caller types.
SHELL = 'printf "shell ready\\r\\n"\nread answer\nprintf "shell got %s\\r\\n" "$answer"\n'


class Chat(harness.HostTest):
    extra_lines = ("SHELL:0",)

    def setUp(self):
        super().setUp()
        self.boot.write("FILES/CVREMOTE.BAT", SHELL)
        self.term = tmuxdrive.Tmux(tmuxdrive.host_command(), self.boot.path)

    def tearDown(self):
        self.term.close()
        super().tearDown()

    def test_page_chat_break_in_and_shell(self):
        self.term.wait_text("Waiting for Ring")
        c = self.call_and_log_on()

        c.line("O")
        c.expect(PAGING)
        self.term.wait_text("Guest Caller is Paging...")
        self.term.keys("F1")
        c.expect(ACTIVE)
        # One text on both screens: the caller starts a line, the operator goes on with it.
        c.send("hello ")
        c.expect("hello ")
        self.term.keys("-l", "there")
        c.expect("there")
        self.term.wait_text("hello there")
        self.term.keys("Enter")
        c.line("a new line")
        self.term.wait_text("a new line")
        self.term.keys("F1")
        c.expect(ENDED)
        c.menu()

        # F1 at the command prompt breaks in; the prompt comes again after the chat.
        self.term.keys("F1")
        c.expect("\a" + ACTIVE)
        self.term.keys("-l", "operator here")
        c.expect("operator here")
        self.term.keys("F1")
        c.expect(ENDED)
        c.menu()

        # The operator sees the batch file's command while the batch file has the line.
        c.line("S")
        c.expect("shell ready\r\n")
        self.term.wait_text("CVREMOTE.BAT 1 38400")
        c.send("bye\n")
        c.expect("shell got bye")
        c.menu()
        self.log_off(c)


if __name__ == "__main__":
    harness.main()
