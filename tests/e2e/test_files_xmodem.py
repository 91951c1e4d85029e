"""Downloads and uploads with the built-in XMODEM engines against lrzsz's rx and sx, over the
virtual modem on raw TCP, on telnet and on SSH."""

import os
import shutil
import tempfile

import harness
from transfer_peer import padded, transfer

BEGIN_DOWNLOAD = "\tBegin your Download... (CTRL-X to Abort)"
BEGIN_UPLOAD = "\tBegin your Upload... (CTRL-X to Abort)\r\n"
PRESS_ENTER = "Press <ENTER> to Continue..."
MENU_PROMPT = "Enter a number : "

# Every byte value, long runs of 0xFF (the telnet escape), CR NUL and CR LF pairs, and a length
# that is no multiple of any block size.
DATA = (bytes(range(256)) * 3 + b"\xff" * 700 + b"\r\0" * 40 + b"\r\n" * 40 + b"\xff\xfe\xfd\xfb"
        + b"\r" + b"\0" * 5 + b"tail")
NEWER = b"\xff\r\0" * 150 + b"newer"


class XmodemScenario:
    """One call of a member: D with 1K and with 128-byte blocks, U with both, an overwrite."""

    extra_lines = ("OVERWRITE:5",)

    def setUp(self):
        super().setUp()
        self.local = tempfile.mkdtemp(prefix="corvella-caller-")
        with open(os.path.join(self.boot.path, "FILES", "REPORT.BIN"), "wb") as f:
            f.write(DATA)

    def tearDown(self):
        shutil.rmtree(self.local, ignore_errors=True)
        super().tearDown()

    def local_file(self, name, data=None):
        path = os.path.join(self.local, name)
        if data is not None:
            with open(path, "wb") as f:
                f.write(data)
        return path

    def local_name(self, name, data):
        """Writes a file for the caller's program, which takes names relative to its directory."""
        self.local_file(name, data)
        return name

    def read_local(self, name):
        with open(self.local_file(name), "rb") as f:
            return f.read()

    def read_area(self, name):
        with open(os.path.join(self.boot.path, "FILES", name), "rb") as f:
            return f.read()

    def download(self, c, line, choice, argv):
        c.line(line)
        c.expect(MENU_PROMPT)
        c.line(choice)
        c.expect(BEGIN_DOWNLOAD)
        self.assertEqual(transfer(c, argv, self.local), 0)
        c.expect("\tDownload Complete.\r\n")
        c.expect(PRESS_ENTER)
        c.line("")
        c.menu()

    def upload(self, c, line, choice, argv, before_menu=()):
        c.line(line)
        for prompt, reply in before_menu:
            c.expect(prompt)
            c.line(reply)
        c.expect(MENU_PROMPT)
        c.line(choice)
        c.expect(BEGIN_UPLOAD)
        self.assertEqual(transfer(c, argv, self.local), 0)
        c.expect("\tUpload Complete\r\n")
        c.expect(PRESS_ENTER)
        c.line("")
        c.menu()

    def test_downloads_and_uploads(self):
        self.start_host()
        c = self.call_and_log_on("Mary Member member")

        self.download(c, "D report.bin", "2", ["rx", "-c", "got1k.bin"])
        self.assertEqual(self.read_local("got1k.bin"), padded(DATA, 1024))
        self.download(c, "D REPORT.BIN", "1", ["rx", "got128.bin"])
        self.assertEqual(self.read_local("got128.bin"), padded(DATA, 128))

        self.upload(c, "U up1k.bin", "2", ["sx", "-k", self.local_name("send.bin", DATA)])
        got = self.read_area("UP1K.BIN")
        # The sender may send its tail in 128-byte blocks: whole blocks of fill in any case.
        self.assertEqual(got[:len(DATA)], DATA)
        self.assertEqual(got[len(DATA):], b"\x1a" * (len(got) - len(DATA)))
        self.assertEqual(len(got) % 128, 0)
        self.upload(c, "U UP128.BIN", "1", ["sx", "send.bin"])
        self.assertEqual(self.read_area("UP128.BIN"), padded(DATA, 128))

        # Over an existing file with a backup: the backup is there before the transfer starts.
        c.line("U REPORT.BIN")
        c.expect("\t\tFile already exists!")
        c.expect("Overwrite existing file? (Y/N) : ")
        c.line("Y")
        c.expect("Make a backup of the existing file? (Y/N) : ")
        c.line("Y")
        c.expect(MENU_PROMPT)
        c.line("1")
        c.expect(BEGIN_UPLOAD)
        self.assertEqual(self.read_area("REPORT.BAK"), DATA)
        self.assertEqual(transfer(c, ["sx", self.local_name("newer.bin", NEWER)], self.local), 0)
        c.expect("\tUpload Complete")
        c.expect(PRESS_ENTER)
        c.line("")
        c.menu()
        self.assertEqual(self.read_area("REPORT.BIN"), padded(NEWER, 128))
        self.assertEqual(self.read_area("REPORT.BAK"), DATA)

        self.log_off(c)
        log = self.boot.wait_log(r"Off normally")
        for line in ("\tDownload of REPORT.BIN successful\n", "\tUpload of UP1K.BIN successful\n",
                     "\tUpload of UP128.BIN successful\n", "\tUpload of REPORT.BIN successful\n"):
            self.assertIn(line, log)
        self.assertEqual(log.count("\tDownload of REPORT.BIN successful\n"), 2)


class XmodemOverTcp(XmodemScenario, harness.HostTest):
    mode = "TCP"


class XmodemOverTelnet(XmodemScenario, harness.HostTest):
    mode = "TELNET"


class XmodemOverSsh(XmodemScenario, harness.HostTest):
    mode = "SSH"


if __name__ == "__main__":
    harness.main()
