"""A CP437 text file typed out to callers of every front: the bytes as they are for raw TCP, the
web page (which decodes CP437 itself), a telnet terminal that does not tell its type and an SSH
terminal of type ansi-bbs; UTF-8 for a telnet xterm and for an SSH xterm with a UTF-8 locale,
whose XMODEM download is byte for byte all the same."""

import shutil
import tempfile

import harness
from transfer_peer import padded, transfer

# Box and block characters and an accented letter, between plain text.
TEXT = b"BOX \xc9\xcd\xbb caf\x82 \xb0\xb1\xb2 \xe1 END-OF-BOXES"
RAW = TEXT.decode("latin-1")
UTF8 = TEXT.decode("cp437").encode("utf-8").decode("latin-1")
DATA = bytes(range(256)) * 8 + b"\xc9\xcd\xbb" * 100 + b"\xe2\x95\x94" * 100 + b"tail"


class CharsetScenario:
    """One host on TELNET, TCP, SSH and WEB at once; each test makes a few calls in a row."""

    mode = "TELNET"

    def setUp(self):
        super().setUp()
        self.ports = {"TELNET": self.boot.port}
        fronts = []
        for front in ("TELNET", "TCP", "SSH", "WEB"):
            port = self.ports.setdefault(front, harness.free_port())
            fronts.append("%s:127.0.0.1:%d" % (front, port))
        cfg = self.boot.read("CORVELLA.CFG")
        telnet = "DEVICE:TELNET:127.0.0.1:%d\n" % self.boot.port
        self.assertIn(telnet, cfg)
        self.boot.write("CORVELLA.CFG", cfg.replace(telnet, "DEVICE:" + ",".join(fronts) + "\n"))
        with open(self.boot.path + "/FILES/BOXES.TXT", "wb") as f:
            f.write(TEXT)
        with open(self.boot.path + "/FILES/DATA.BIN", "wb") as f:
            f.write(DATA)
        self.start_host()
        self.calls = 0

    def typed(self, caller):
        """Logs on, types BOXES.TXT out and logs off: what the caller got of it."""
        self.callers.append(caller)
        caller.answered()
        caller.log_on("Mary Member member")
        caller.past_bulletin()
        caller.menu()
        caller.line("T BOXES.TXT")
        got = caller.expect("END-OF-BOXES")
        got = got[got.index("BOX "):]
        self.past_pause(caller)
        return got

    def past_pause(self, caller):
        caller.expect("Press <ENTER> to Continue...")
        caller.line("")
        caller.menu()

    def done(self, caller):
        self.log_off(caller)
        self.calls += 1
        self.boot.wait_log("(?s)" + ".*".join(["Off normally"] * self.calls))


class Untouched(CharsetScenario, harness.HostTest):
    def test_raw_tcp_web_telnet_without_a_type_and_ssh_ansi_bbs_get_the_bytes(self):
        callers = [
            ("TCP", lambda: harness.Caller(self.ports["TCP"])),
            ("WEB", lambda: harness.WebCaller(self.ports["WEB"])),
            ("TELNET with no type", lambda: harness.Caller(self.ports["TELNET"], telnet=True)),
            ("SSH ansi-bbs", lambda: harness.SshCaller(self.ports["SSH"], term="ansi-bbs")),
        ]
        for what, dial in callers:
            with self.subTest(what):
                c = dial()
                self.assertEqual(self.typed(c), RAW)
                self.done(c)


class Translated(CharsetScenario, harness.HostTest):
    def test_utf8_terminals_get_utf8_and_transfers_stay_8_bit_clean(self):
        telnet = harness.Caller(self.ports["TELNET"], telnet=True, terminal_type="xterm")
        self.assertEqual(self.typed(telnet), UTF8)
        self.done(telnet)

        ssh = harness.SshCaller(self.ports["SSH"], term="xterm-256color", options=["-o", "SetEnv=LANG=C.UTF-8"])
        self.assertEqual(self.typed(ssh), UTF8)
        local = tempfile.mkdtemp(prefix="corvella-caller-")
        try:
            ssh.line("D data.bin")
            ssh.expect("Enter a number : ")
            ssh.line("2")
            ssh.expect("\tBegin your Download... (CTRL-X to Abort)")
            self.assertEqual(transfer(ssh, ["rx", "-c", "got.bin"], local), 0)
            with open(local + "/got.bin", "rb") as f:
                self.assertEqual(f.read(), padded(DATA, 1024))
        finally:
            shutil.rmtree(local, ignore_errors=True)
        ssh.expect("\tDownload Complete.\r\n")
        self.past_pause(ssh)
        # Text after the transfer is translated again.
        ssh.line("T BOXES.TXT")
        got = ssh.expect("END-OF-BOXES")
        self.assertEqual(got[got.index("BOX "):], UTF8)
        self.past_pause(ssh)
        self.done(ssh)


if __name__ == "__main__":
    harness.main()
