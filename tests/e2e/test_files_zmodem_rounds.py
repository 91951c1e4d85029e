"""Large ZMODEM transfers through the example batch files, down and up in turn, over each of the
host's network fronts: every byte arrives and neither program gives up, round after round (a
stream that stops inside the host shows as a program that times out now and then)."""

import os
import shutil
import tempfile

import harness
from transfer_peer import transfer

PRESS_ENTER = "Press <ENTER> to Continue..."
EXAMPLES = os.path.join(harness.SOURCE_DIR, "examples", "host")
SIZE = 64 * 1024 * 1024
ROUNDS = 4
ZRPOS = b"**\x18B09"  # a receiver's hex header asking for the file from a position


class ZmodemRoundsOverTcp(harness.HostTest):
    mode = "TCP"
    extra_lines = ("EXTERNAL:ZModem,ZMODEMD,ZMODEMU",)

    def setUp(self):
        super().setUp()
        for name in ("ZMODEMD.BAT", "ZMODEMU.BAT"):
            shutil.copy(os.path.join(EXAMPLES, name), self.boot.path)
        self.data = os.urandom(SIZE)
        with open(os.path.join(self.boot.path, "FILES", "BIG.BIN"), "wb") as f:
            f.write(self.data)
        self.local = tempfile.mkdtemp(prefix="corvella-caller-")
        with open(os.path.join(self.local, "send.bin"), "wb") as f:
            f.write(self.data[::-1])

    def tearDown(self):
        shutil.rmtree(self.local, ignore_errors=True)
        super().tearDown()

    def run_transfer(self, c, line, started, argv, what):
        c.line(line)
        c.expect("Enter a number : ")
        c.line("3")
        c.expect(started)
        self.assertEqual(transfer(c, argv, self.local, timeout=300), 0, what)
        said = c.buf  # what the host sent while the program ran comes first
        c.expect(PRESS_ENTER, timeout=30)
        c.line("")
        c.menu()
        return said

    def test_large_transfers_down_and_up_in_rounds(self):
        self.start_host()
        c = self.call_and_log_on("Sam Sysop sysop")
        got = os.path.join(self.local, "BIG.BIN")
        for r in range(ROUNDS):
            self.run_transfer(c, "D BIG.BIN", "\t\tStart your Download\r\n", ["rz", "-b", "-q", "-y"],
                              "download %d" % r)
            with open(got, "rb") as f:
                self.assertTrue(f.read() == self.data, "download %d is not the file" % r)
            os.remove(got)

            name = "UP%d.BIN" % r
            said = self.run_transfer(c, "U " + name, "\t\tStart your Upload\r\n", ["sz", "-b", "-q", "send.bin"],
                                     "upload %d" % r)
            # The host's rz asks for the file from its start once; another ask means it waited
            # in vain for bytes that were on their way.
            self.assertEqual(said.count(ZRPOS), 1, "upload %d was asked to go back" % r)
            stored = os.path.join(self.boot.path, "FILES", name)
            with open(stored, "rb") as f:
                self.assertTrue(f.read() == self.data[::-1], "upload %d is not the file" % r)
            os.remove(stored)
        self.log_off(c)


class ZmodemRoundsOverTelnet(ZmodemRoundsOverTcp):
    mode = "TELNET"


class ZmodemRoundsOverSsh(ZmodemRoundsOverTcp):
    mode = "SSH"


if __name__ == "__main__":
    harness.main()
