"""Callers over SSH (DEVICE:SSH:) with the OpenSSH client: a whole call, BUSY for a second caller,
callers who never finish the handshake, and the host key that the line keeps in the boot
directory."""

import os
import socket
import stat
import subprocess
import tempfile
import time

import harness

KEY = "SSHHOST.KEY"
DAMAGED = "SSH host key SSHHOST.KEY is damaged (remove it for a new key)\n"
NOT_REGULAR = "SSH host key SSHHOST.KEY is not a regular file\n"
HANDSHAKE_LIMIT_S = 30


def public_key_offered(port):
    """The Ed25519 key the line shows to a client (type and base64 text)."""
    done = subprocess.run(["ssh-keyscan", "-p", str(port), "-t", "ed25519", "127.0.0.1"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
    fields = done.stdout.decode().split()
    return " ".join(fields[1:3])


def public_key_of_file(path):
    done = subprocess.run(["ssh-keygen", "-y", "-f", path], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=30)
    return " ".join(done.stdout.decode().split()[:2])


def fresh_private_key():
    """The text of a new Ed25519 private key made by ssh-keygen."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True, timeout=30)
        with open(path) as f:
            return f.read()


def closed_within(sock, seconds):
    sock.settimeout(seconds)
    try:
        while sock.recv(4096):
            pass
        return True
    except socket.timeout:
        return False
    except OSError:
        return True


class SshCall(harness.HostTest):
    mode = "SSH"

    def test_a_whole_call_ends_with_the_session_status(self):
        self.start_host()
        c = self.call_and_log_on("Mary Member member")
        # The host key sits in the boot directory: refused to T and left out of listings.
        c.line("C C:\\")
        c.expect("Directory change successful")
        c.past_bulletin()
        c.menu()
        c.line("L")
        listing = c.expect("Press <ENTER> to Continue...")
        self.assertIn("CORVELLA.CFG", listing)
        self.assertNotIn(KEY, listing)
        c.line("")
        c.menu()
        c.line("T " + KEY.lower())
        c.expect("\tIllegal path/filename!")
        c.expect("Press <ENTER> to Continue...")
        c.line("")
        c.menu()
        self.log_off(c)
        self.assertEqual(c.exit_status(), 0)
        self.assertEqual(c.stderr(), "")
        self.assertIn("MARY MEMBER on at 38400", self.boot.wait_log("Off normally"))

    def test_second_caller_is_busy_and_a_caller_who_closes_is_no_carrier(self):
        self.start_host()
        first = self.call_and_log_on("Guest Caller guest")
        second = self.dial()
        self.assertEqual(second.expect("BUSY\r\n"), "BUSY\r\n")
        self.assertTrue(second.wait_closed(timeout=10))
        self.assertEqual(second.exit_status(), 0)
        first.line("X")  # the first call goes on
        first.expect("Select One (? for Help) : ")
        first.hang_up()
        self.boot.wait_log("Off abnormally")

    def test_callers_stuck_in_the_handshake_hold_nothing(self):
        self.start_host()
        harness.wait_listening(self.boot.port)
        silent = socket.create_connection(("127.0.0.1", self.boot.port))
        stuck = socket.create_connection(("127.0.0.1", self.boot.port))
        stuck.sendall(b"SSH-2.0-stuck\r\n")  # and then not a byte of the key exchange
        started = time.monotonic()
        c = self.call_and_log_on("Guest Caller guest")
        self.log_off(c)
        left = HANDSHAKE_LIMIT_S + 5 - (time.monotonic() - started)
        self.assertTrue(closed_within(silent, left), "a silent connection is still open")
        self.assertTrue(closed_within(stuck, 2), "a connection stuck in the key exchange is still open")
        silent.close()
        stuck.close()


class HostKey(harness.HostTest):
    mode = "SSH"

    def key_path(self, name=KEY):
        return os.path.join(self.boot.path, name)

    def run_until_listening(self):
        host = self.start_host()
        harness.wait_listening(self.boot.port)
        return host

    def test_made_once_owner_only_and_offered_on_every_start(self):
        host = self.run_until_listening()
        offered = public_key_offered(self.boot.port)
        self.assertTrue(offered.startswith("ssh-ed25519 "), offered)
        self.assertEqual(offered, public_key_of_file(self.key_path()))
        self.assertEqual(stat.S_IMODE(os.stat(self.key_path()).st_mode), 0o600)
        with open(self.key_path(), "rb") as f:
            text = f.read()
        self.assertEqual(host.terminate(), 0)

        self.run_until_listening()
        self.assertEqual(public_key_offered(self.boot.port), offered)
        with open(self.key_path(), "rb") as f:
            self.assertEqual(f.read(), text)

    def test_named_by_sshkey(self):
        self.boot.write("CORVELLA.CFG", self.boot.read("CORVELLA.CFG") + "SSHKEY:line.key\n")
        self.run_until_listening()
        self.assertEqual(public_key_offered(self.boot.port), public_key_of_file(self.key_path("LINE.KEY")))
        self.assertFalse(os.path.exists(self.key_path()))

    def test_a_key_file_that_cannot_be_used_stops_the_start(self):
        cases = [
            # (what stands at the key's name, the message)
            ("garbage", DAMAGED),
            ("empty", DAMAGED),
            ("public key", DAMAGED),
            ("directory", NOT_REGULAR),
            # Start-up once waited in open() for good for a writer, who then chose the key.
            ("fifo", NOT_REGULAR),
            ("socket", NOT_REGULAR),
            ("readable by others", "Permissions 0644 for SSHHOST.KEY are too open: chmod 600 it\n"),
            ("readable by the group", "Permissions 0640 for SSHHOST.KEY are too open: chmod 600 it\n"),
        ]
        for what, message in cases:
            with self.subTest(what):
                path = self.key_path()
                if os.path.isdir(path):
                    os.rmdir(path)
                elif os.path.lexists(path):
                    os.remove(path)
                text = None
                held = None
                if what == "directory":
                    os.mkdir(path)
                elif what == "fifo":
                    os.mkfifo(path, 0o600)
                elif what == "socket":
                    held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                    held.bind(path)
                    held.listen(1)
                    self.addCleanup(held.close)
                else:
                    text = {"garbage": "-----BEGIN OPENSSH PRIVATE KEY-----\nbm90IGEga2V5\n",
                            "empty": "",
                            "public key": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJWO6Dwl9ZnxlBOZDrwFy6SYcNbvXeFV9Sgb+GDfwSTT\n",
                            "readable by others": None,
                            "readable by the group": None}[what]
                    if text is None:
                        text = fresh_private_key()
                    self.boot.write(KEY, text)
                    os.chmod(path, {"readable by others": 0o644, "readable by the group": 0o640}.get(what, 0o600))
                host = self.start_host()
                try:
                    host.proc.wait(10)
                except subprocess.TimeoutExpired:
                    host.kill()
                    self.fail("the start did not end with a %s as the key file" % what)
                out = host.output()
                self.assertIn("Corvella Execution Aborted!\n\nFailed to open COM1\n\n", out)
                self.assertIn("corvella: SSH:127.0.0.1:%d: %s" % (self.boot.port, message), out)
                if text is not None:
                    self.assertEqual(self.boot.read(KEY), text)  # never replaced by a new key
                if held:
                    held.close()


if __name__ == "__main__":
    harness.main()
