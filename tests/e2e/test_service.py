"""The host as the service runs it: inside its own tmux server (corvella-session), reached and
left again with corvella-console, and the text it aborts with on standard output."""

import os
import shutil
import subprocess
import tempfile
import time

import harness
import tmuxdrive

SESSION = os.path.join(harness.SOURCE_DIR, "dist", "corvella-session")
CONSOLE = os.path.join(harness.SOURCE_DIR, "dist", "corvella-console")


class Session(harness.HostTest):
    mode = "TELNET"

    def setUp(self):
        super().setUp()
        # Outside the boot directory, as /run/corvella/<name>/console is.
        self.run_dir = tempfile.mkdtemp(prefix="corvella-run-")
        self.socket = os.path.join(self.run_dir, "console")
        self.session = None
        self.term = None

    def tearDown(self):
        if self.term:
            self.term.close()
        if self.session:
            if self.session.poll() is None:
                self.session.kill()
            self.session.wait()
            subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True)
        shutil.rmtree(self.run_dir, ignore_errors=True)
        super().tearDown()

    def start_session(self):
        self.session = subprocess.Popen([SESSION, self.socket, harness.BINARY], cwd=self.boot.path,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)

    def server_running(self):
        return subprocess.run(["tmux", "-S", self.socket, "has-session"],
                              capture_output=True).returncode == 0

    def test_console_attaches_detaches_and_the_host_answers(self):
        self.start_session()
        # The console attaches to a session that is there: on a busy machine the session's tmux
        # server may take a moment to make its socket.
        deadline = time.monotonic() + 20
        while not self.server_running() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.term = tmuxdrive.Tmux("%s %s; echo CONSOLE-LEFT; sleep 600" % (CONSOLE, self.socket),
                                   self.boot.path)
        rows = self.term.wait_text("Waiting for Ring")
        self.assertIn("Press <ESC> to exit Corvella", "\n".join(rows))
        self.term.keys("C-b", "d")
        rows = self.term.wait_text("CONSOLE-LEFT")
        self.assertTrue(any("detached" in r for r in rows), "\n".join(rows))
        self.assertIsNone(self.session.poll())

        c = self.dial()
        c.answered()
        c.expect("WELCOME-FILE line one")
        c.expect("Enter First Name : ")

        # Stopped as the service manager stops it: the host ends as on Esc, the server with it.
        self.session.terminate()
        out, _ = self.session.communicate(timeout=harness.AFTER_CALL_S + 10)
        self.assertEqual(self.session.returncode, 0, out)
        self.assertEqual(out, "")
        self.assertFalse(self.server_running())

    def test_abort_text_goes_to_standard_output(self):
        self.boot.write("CORVELLA.CFG", "PORT:9\n")
        self.start_session()
        out, _ = self.session.communicate(timeout=30)
        self.assertEqual(self.session.returncode, 1)
        # The screen the host gave up with, the abort text, and what and where on the last line.
        self.assertTrue(out.startswith("Config file error occurred\nInvalid COM Port\n"), out)
        self.assertTrue(out.endswith("Corvella Execution Aborted!\nInvalid COM Port\ncorvella: %s/CORVELLA.CFG, "
                                     "line 1 \"PORT:9\": the COM port must be 1, 2, 3 or 4\n"
                                     % os.path.realpath(self.boot.path)), out)
        self.assertFalse(self.server_running())

    def test_console_of_no_host(self):
        got = subprocess.run([CONSOLE, "no-such-line"], capture_output=True, text=True)
        self.assertEqual(got.returncode, 1)
        self.assertIn("/run/corvella/no-such-line/console", got.stderr)


if __name__ == "__main__":
    harness.main()
