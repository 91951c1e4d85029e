"""External protocols: the example host's ZMODEM batch files run sz and rz on the caller's line,
with lrzsz on the caller's side of a telnet connection and of an SSH session."""

import os
import random
import shutil
import tempfile

import harness
from transfer_peer import transfer

PRESS_ENTER = "Press <ENTER> to Continue..."
EXAMPLES = os.path.join(harness.SOURCE_DIR, "examples", "host")

rng = random.Random(7)
# Long runs of 0xFF (the telnet escape) among random bytes.
DATA = b"".join(bytes([0xFF]) * rng.randrange(1, 300) + rng.randbytes(rng.randrange(1, 200))
                for _ in range(60))


class ZmodemOverTelnet(harness.HostTest):
    mode = "TELNET"
    extra_lines = ("EXTERNAL:ZModem,ZMODEMD,ZMODEMU",)

    def setUp(self):
        super().setUp()
        for name in ("ZMODEMD.BAT", "ZMODEMU.BAT"):
            shutil.copy(os.path.join(EXAMPLES, name), self.boot.path)
        with open(os.path.join(self.boot.path, "FILES", "BIG.BIN"), "wb") as f:
            f.write(DATA)
        self.local = tempfile.mkdtemp(prefix="corvella-caller-")

    def tearDown(self):
        shutil.rmtree(self.local, ignore_errors=True)
        super().tearDown()

    def test_download_and_upload(self):
        self.assertGreater(DATA.count(b"\xff"), 5000)
        self.start_host()
        c = self.call_and_log_on("Mary Member member")

        c.line("D BIG.BIN")
        menu = c.expect("Enter a number : ")
        self.assertIn(" " * 26 + "3) ZModem \r\n", menu)
        c.line("3")
        c.expect("\t\t out COM1 at ")
        c.expect("\t\tStart your Download\r\n")
        self.assertEqual(transfer(c, ["rz", "-b", "-q", "-u"], self.local), 0)
        c.expect(PRESS_ENTER)
        c.line("")
        c.menu()
        with open(os.path.join(self.local, "BIG.BIN"), "rb") as f:
            self.assertEqual(f.read(), DATA)

        # The caller's program names its file CVREMOTE.BAT; the host stores it as UP.BIN.
        with open(os.path.join(self.local, "CVREMOTE.BAT"), "wb") as f:
            f.write(DATA[::-1])
        c.line("U UP.BIN")
        c.expect("Enter a number : ")
        c.line("3")
        c.expect("\t\tStart your Upload\r\n")
        self.assertEqual(transfer(c, ["sz", "-b", "-q", "CVREMOTE.BAT"], self.local), 0)
        c.expect(PRESS_ENTER)
        c.line("")
        c.menu()
        with open(os.path.join(self.boot.path, "FILES", "UP.BIN"), "rb") as f:
            self.assertEqual(f.read(), DATA[::-1])
        self.assertFalse(self.boot.exists(os.path.join("FILES", "CVREMOTE.BAT")))
        self.assertEqual(sorted(os.listdir(os.path.join(self.boot.path, "FILES"))),
                         ["BIG.BIN", "REPORT.TXT", "UP.BIN"])

        # The host finds "sneaky.txt" as Sneaky.txt; SNEAKY.TXT beside it leads out of the drive.
        # sz gets the file the host found, under its name on disk.
        with open(os.path.join(self.boot.path, "FILES", "Sneaky.txt"), "wb") as f:
            f.write(b"the file in the area\n")
        outside = os.path.join(self.local, "outside")
        with open(outside, "wb") as f:
            f.write(b"secret\n")
        os.symlink(outside, os.path.join(self.boot.path, "FILES", "SNEAKY.TXT"))
        got = os.path.join(self.local, "got")
        os.mkdir(got)
        c.line("D sneaky.txt")
        c.expect("Enter a number : ")
        c.line("3")
        c.expect("\t\tStart your Download\r\n")
        self.assertEqual(transfer(c, ["rz", "-b", "-q", "-u"], got), 0)
        c.expect(PRESS_ENTER)
        c.line("")
        c.menu()
        self.assertEqual([n for n in os.listdir(got) if not n.startswith(".")], ["Sneaky.txt"])
        with open(os.path.join(got, "Sneaky.txt"), "rb") as f:
            self.assertEqual(f.read(), b"the file in the area\n")

        self.log_off(c)
        log = self.boot.wait_log(r"Off normally")
        self.assertIn("\tDownload of BIG.BIN using ZModem \n", log)
        self.assertIn("\tUpload of UP.BIN using ZModem \n", log)
        self.assertIn("\tDownload of Sneaky.txt using ZModem \n", log)


class ZmodemOverSsh(ZmodemOverTelnet):
    mode = "SSH"


if __name__ == "__main__":
    harness.main()
