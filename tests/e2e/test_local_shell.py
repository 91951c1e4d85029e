"""The operator's local shell on a real terminal (tmux): each run of it is a blank screen with its
message on the first row, and the shell's prompt is the host's, whatever the operator's shell
start-up files say."""

import os
import shlex

import harness
import tmuxdrive

HINT = "Type EXIT to return to program . . ."


class LocalShell(harness.HostTest):

    def setUp(self):
        super().setUp()
        # The operator's bash start-up files set a prompt of their own; so does a system-wide one.
        home = os.path.join(self.boot.path, "home")
        os.mkdir(home)
        for name in (".bashrc", ".bash_profile", ".profile", ".zshenv", ".zshrc"):
            with open(os.path.join(home, name), "w") as f:
                f.write("PS1='RCFILE-PROMPT> '\n")
        with open(os.path.join(home, "env.sh"), "w") as f:
            f.write("PS1='ENVFILE-PROMPT> '\n")
        self.term = None
        self.home = home

    def tearDown(self):
        if self.term:
            self.term.close()
        super().tearDown()

    def start_at_menu(self, shell):
        # Something on the terminal's own screen before the host starts, as an operator's
        # earlier work would be.
        command = ("export HOME=%s SHELL=%s ENV=%s; unset PROMPT; echo OPERATOR-EARLIER-WORK; %s"
                   % (shlex.quote(self.home), shlex.quote(shell),
                      shlex.quote(os.path.join(self.home, "env.sh")), tmuxdrive.host_command()))
        self.term = tmuxdrive.Tmux(command, self.boot.path)
        self.term.wait_text("Waiting for Ring")
        self.term.keys("Enter")
        self.term.wait_text("Enter First Name :")
        self.term.keys("Sam Sysop sysop", "Enter")
        self.term.wait_text("Press <ENTER> to Continue...")
        self.term.keys("Enter")
        self.term.wait_text("Select :")

    def open_shell(self, prompt):
        """S at the menu; returns the screen once the shell's first prompt is on it."""
        self.term.keys("S", "Enter")
        return self.term.wait_for(lambda rows: any(r.startswith(prompt) for r in rows),
                                  "the prompt %r" % prompt)

    def assert_blank_with_hint(self, rows, prompt):
        self.assertEqual(rows[0], HINT, "\n".join(rows))
        self.assertEqual(rows[1].rstrip(), prompt, "\n".join(rows))
        self.assertEqual([r for r in rows[2:] if r.strip()], [], "\n".join(rows))

    def check_two_shells(self, shell):
        self.start_at_menu(shell)
        prompt = os.path.realpath(os.path.join(self.boot.path, "FILES")) + "$"
        for run in (1, 2):
            rows = self.open_shell(prompt)
            self.assert_blank_with_hint(rows, prompt)
            self.term.keys("echo SHELL-OUTPUT-%d" % run, "Enter")
            self.term.wait_for(lambda r: any(x == "SHELL-OUTPUT-%d" % run for x in r),
                               "the output of shell %d" % run)
            self.term.keys("exit", "Enter")
            rows = self.term.wait_text("Select :")
            # The host's screen is back as it was.
            self.assertFalse(any("SHELL-OUTPUT" in r or HINT in r for r in rows), "\n".join(rows))

    def test_bash_twice_on_a_blank_screen_with_the_hosts_prompt(self):
        self.check_two_shells("/bin/bash")

    def test_posix_shell_with_an_env_file_keeps_the_hosts_prompt(self):
        self.check_two_shells("/bin/dash")

    def test_zsh_keeps_the_hosts_prompt(self):
        self.check_two_shells("/usr/bin/zsh")


if __name__ == "__main__":
    harness.main()
