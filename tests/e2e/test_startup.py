"""Start-up and shutdown of the whole program: the abort text for each fatal condition, the merge
of a leftover working log copy, and a clean end on a stop signal."""

import os
import pty
import select
import signal
import socket
import subprocess
import tempfile
import time
import unittest

BINARY = os.environ.get("CORVELLA_BINARY", os.path.join(os.path.dirname(__file__), "../../build/corvella"))
ABORT = "\n\n\nCorvella Execution Aborted!\n\n"
RUN_TIMEOUT_S = 60

GOOD = "PORT:1\nBAUD:2400\nINIT:ATZ\nUSER:JOHN,SMITH,SECRET,5\nSTART:C:\\\n"


def run_host(directory, timeout=RUN_TIMEOUT_S):
    """Runs the host headless in directory; returns (exit code, standard output)."""
    done = subprocess.run([BINARY], cwd=directory, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout)
    return done.returncode, done.stdout.decode("latin-1")


def write(directory, name, text):
    with open(os.path.join(directory, name), "w", newline="") as f:
        f.write(text)


class ScriptedModem:
    """The far end of a pseudo-terminal that answers every command line with OK (or, when not
    answering, says nothing at all)."""

    def __init__(self, answering=True):
        self.answering = answering
        self.master, self.slave = pty.openpty()
        self.path = os.ttyname(self.slave)
        self.heard = b""

    def serve(self, process, until_s):
        """Answers commands until the process ends or until_s (monotonic) passes."""
        line = b""
        while process.poll() is None and time.monotonic() < until_s:
            ready, _, _ = select.select([self.master], [], [], 0.2)
            if not ready:
                continue
            try:
                data = os.read(self.master, 256)
            except OSError:
                return
            self.heard += data
            line += data
            while b"\r" in line:
                command, line = line.split(b"\r", 1)
                if command.strip() and self.answering:
                    os.write(self.master, b"\r\nOK\r\n")

    def close(self):
        os.close(self.master)
        os.close(self.slave)


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="corvella-startup-")
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def assertAborts(self, out, message):
        self.assertIn(ABORT + message + "\n\n", out)

    def test_empty_directory(self):
        code, out = run_host(self.dir)
        self.assertAborts(out, "Unable to find CORVELLA.CFG")
        self.assertNotEqual(code, 0)

    def test_invalid_files(self):
        cases = [
            ("bad port", "PORT:5\n" + GOOD, "Invalid COM Port"),
            ("port after a bad speed", "BAUD:1000\n" + GOOD, "Invalid COM Port"),
            ("bad speed", "PORT:1\nBAUD: 2400\n", "Invalid Baud Rate"),
            ("no init", "PORT:1\nBAUD:2400\nUSER:A,B,C,1\nSTART:C:\\\n", "Missing Modem Initialization string"),
            ("no users", "PORT:1\nBAUD:2400\nINIT:ATZ\nSTART:C:\\\n", "No Users Defined"),
            ("no start", "PORT:1\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\n", "No Start-Up directory assigned"),
            ("bad event", GOOD + "EVENT:2400\n", "Error in Event time"),
            ("isdn ringback", GOOD + "ISDN:Y\nRINGBACK:Y\n", "Cannot put ISDN in Ringback mode"),
            ("isdn hangup", GOOD + "ISDN:Y\nRINGBACK:N\nHANGUP:ATH\n", "Cannot define hangup string for ISDN"),
            ("bad user", GOOD + "USER:JOHN, SMITH,PW,1\n", "Error in user account #2"),
            ("bad drive", GOOD + "DRIVE:D,/no/such/directory\n", "Error in drive mapping #1"),
            ("no such line device", GOOD + "DEVICE:/dev/no-such-tty\n", "Failed to open COM1\n"),
        ]
        for what, text, message in cases:
            with self.subTest(what):
                for name in os.listdir(self.dir):
                    os.remove(os.path.join(self.dir, name))
                write(self.dir, "CORVELLA.CFG", text)
                code, out = run_host(self.dir)
                self.assertAborts(out, message)
                self.assertNotEqual(code, 0)

    def test_each_fault_tells_what_and_where_on_standard_error(self):
        held = socket.socket()
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        self.addCleanup(held.close)
        in_use = held.getsockname()[1]
        locked = ScriptedModem()
        self.addCleanup(locked.close)
        lock = "/var/lock/LCK.." + locked.path[len("/dev/"):].replace("/", "_")
        with open(lock, "w") as f:
            f.write("%10d\n" % os.getpid())  # a live process: this one
        self.addCleanup(os.remove, lock)
        cfg = os.path.join(os.path.realpath(self.dir), "CORVELLA.CFG")
        cases = [
            # (what, added to GOOD, the message as before, the line on standard error)
            ("user", "USER:Bob, Smith,pw,3\n", "Error in user account #2",
             '%s, line 6 "USER:Bob, Smith,pw,3": the last name is empty: a comma and a blank make an '
             'empty field' % cfg),
            ("drive", "DRIVE:D,/srv/no-such-dir\n", "Error in drive mapping #1",
             '%s, line 6 "DRIVE:D,/srv/no-such-dir": /srv/no-such-dir: No such file or directory' % cfg),
            ("level", "USER:Ann,Lee,pw,11\n", "Error in user account #2",
             '%s, line 6 "USER:Ann,Lee,pw,11": the level 11 is not 0 to 10' % cfg),
            ("port in use", "DEVICE:TELNET:127.0.0.1:%d\n" % in_use, "Failed to open COM1",
             "TELNET:127.0.0.1:%d: Address already in use" % in_use),
            ("no such tty", "DEVICE:/dev/no-such-tty\n", "Failed to open COM1",
             "/dev/no-such-tty: No such file or directory"),
            ("no tty", "DEVICE:/dev/null\n", "Failed to open COM1", "/dev/null: not a tty"),
            ("locked tty", "DEVICE:%s\n" % locked.path, "Failed to open COM1",
             "%s: locked by process %d (%s)" % (locked.path, os.getpid(), lock)),
        ]
        for what, lines, message, detail in cases:
            with self.subTest(what):
                write(self.dir, "CORVELLA.CFG", GOOD + lines)
                done = subprocess.run([BINARY], cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True,
                                      timeout=RUN_TIMEOUT_S)
                # The message as it always was, and one line more on standard error.
                self.assertIn(ABORT + message + "\n\n", done.stdout.decode("latin-1"))
                self.assertEqual(done.stderr.decode("latin-1"), "corvella: %s\n" % detail)
                self.assertEqual(done.returncode, 1)

    def test_debug_screen_is_printed_before_the_abort_text(self):
        # Headless, as under a service manager: the kept screen goes to standard output as text.
        write(self.dir, "CORVELLA.CFG", "DBUG\nPORT:9\n")
        code, out = run_host(self.dir)
        self.assertTrue(out.startswith("Config file error occurred\nInvalid COM Port\nDebug ON\n"), out)
        self.assertTrue(out.endswith("Initializing...\n" + ABORT + "Invalid COM Port\n\n"), out)
        self.assertNotIn(" \n", out)
        self.assertNotEqual(code, 0)

    def test_leftover_log_copy_is_merged_even_when_the_file_is_bad(self):
        write(self.dir, "CORVELLA.CFG", "PORT:9\n")
        write(self.dir, "CORVELLA.TMP", "LEFTOVER CALL LINE\n")
        # A node of a host that had more nodes once (NODES: lowered after it crashed).
        write(self.dir, "CORVELLA.T05", "NODE FIVE CALL LINE\n")
        code, out = run_host(self.dir)
        self.assertAborts(out, "Invalid COM Port")
        self.assertFalse(os.path.exists(os.path.join(self.dir, "CORVELLA.TMP")))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "CORVELLA.T05")))
        with open(os.path.join(self.dir, "CORVELLA.LOG"), encoding="latin-1") as f:
            log = f.read()
        self.assertIn("LEFTOVER CALL LINE", log)
        self.assertIn("NODE FIVE CALL LINE", log)

    def run_with_modem(self, config, stop_after_s, answering=True):
        """Starts the host on a scripted modem, stops it with SIGTERM after stop_after_s."""
        modem = ScriptedModem(answering)
        try:
            write(self.dir, "CORVELLA.CFG", config.replace("@DEVICE@", modem.path))
            process = subprocess.Popen([BINARY], cwd=self.dir, stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            modem.serve(process, time.monotonic() + stop_after_s)
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
            end = time.monotonic() + RUN_TIMEOUT_S
            modem.serve(process, end)
            out, _ = process.communicate(timeout=RUN_TIMEOUT_S)
            return process.returncode, out.decode("latin-1"), modem.heard
        finally:
            modem.close()

    def test_clean_end_on_a_stop_signal_prints_nothing(self):
        config = "DEVICE:@DEVICE@\nRESET:ATZ\nINIT:AT&F\nPORT:1\nBAUD:2400\nRINGBACK:N\n" \
                 "USER:A,B,C,1\nSTART:C:\\\n"
        code, out, heard = self.run_with_modem(config, stop_after_s=8)
        self.assertIn(b"ATZ\r", heard)
        self.assertIn(b"AT&F\r", heard)
        self.assertEqual(out, "")
        self.assertEqual(code, 0)

    def test_stop_signal_ends_start_up_on_a_silent_modem(self):
        # The signal comes during the first of six init attempts of six seconds each: none of
        # the others is made.
        config = "DEVICE:@DEVICE@\nINIT:ATZ\nPORT:1\nBAUD:2400\nRINGBACK:N\nUSER:A,B,C,1\nSTART:C:\\\n"
        code, out, heard = self.run_with_modem(config, stop_after_s=2, answering=False)
        self.assertEqual(heard.count(b"ATZ\r"), 1, heard)
        self.assertEqual(out, "")
        self.assertEqual(code, 0)

    def test_start_directory_that_cannot_be_entered(self):
        config = "DEVICE:@DEVICE@\nINIT:ATZ\nPORT:1\nBAUD:2400\nUSER:A,B,C,1\nSTART:E:\\FILES\n"
        code, out, _ = self.run_with_modem(config, stop_after_s=RUN_TIMEOUT_S)
        self.assertAborts(out, "Error accessing Start-up directory!")


if __name__ == "__main__":
    unittest.main()
