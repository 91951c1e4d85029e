"""Uploads that go wrong on the caller's side: a sender that stops halfway, one that sends
garbage and cancels, one that hangs up. The host reports the failure, logs it, keeps the whole
good blocks it has written, and goes on serving."""

import os
import random
import shutil
import tempfile

import harness
from transfer_peer import Peer

PRESS_ENTER = "Press <ENTER> to Continue..."
BEGIN_UPLOAD = "\tBegin your Upload... (CTRL-X to Abort)\r\n"
FAILED = "\tUpload -- FAILED!! --\r\n"
DATA = random.Random(11).randbytes(8 * 1024)
BLOCK_WIRE_BYTES = 1 + 2 + 1024 + 2  # STX, number and complement, data, CRC
# The receiver's longest wait when the sender goes quiet: a data byte, the drain, ten NAKs.
QUIET_FAILURE_S = 2 + 1 + 10 * 10 + 30


class UploadFailureTest(harness.HostTest):
    mode = "TCP"

    def setUp(self):
        super().setUp()
        self.local = tempfile.mkdtemp(prefix="corvella-caller-")
        with open(os.path.join(self.local, "send.bin"), "wb") as f:
            f.write(DATA)

    def tearDown(self):
        shutil.rmtree(self.local, ignore_errors=True)
        super().tearDown()

    def start_upload(self, c, name):
        c.line("U " + name)
        c.expect("Enter a number : ")
        c.line("2")
        c.expect(BEGIN_UPLOAD)
        peer = Peer(c, ["sx", "-k", "send.bin"], self.local)
        self.addCleanup(peer.close)
        # Three whole blocks and part of the fourth, then the sender is gone.
        self.assertIsNone(peer.run(stop_after=3 * BLOCK_WIRE_BYTES + 500))
        peer.stop()
        return peer

    def area(self, name):
        with open(os.path.join(self.boot.path, "FILES", name), "rb") as f:
            return f.read()

    def test_sender_stops_or_sends_garbage(self):
        self.start_host()
        c = self.call_and_log_on("Mary Member member")

        self.start_upload(c, "QUIET.BIN")
        c.expect(FAILED, timeout=QUIET_FAILURE_S)
        c.expect(PRESS_ENTER)
        c.line("")
        c.menu()
        self.assertEqual(self.area("QUIET.BIN"), DATA[:3 * 1024])

        self.start_upload(c, "NOISE.BIN")
        c.send(bytes(random.Random(3).choice(b"GARBAGE!?") for _ in range(700)))
        # Once the host has refused the broken block, the caller cancels with Ctrl-X twice.
        c.expect("\x15", timeout=10)
        c.send(b"\x18\x18")
        c.expect(FAILED, timeout=30)
        c.expect(PRESS_ENTER)
        c.line("")
        c.menu()
        self.assertEqual(self.area("NOISE.BIN"), DATA[:3 * 1024])

        self.log_off(c)
        log = self.boot.wait_log(r"Off normally")
        self.assertIn("\tUpload of QUIET.BIN failed\n", log)
        self.assertIn("\tUpload of NOISE.BIN failed\n", log)

    def test_sender_hangs_up(self):
        host = self.start_host()
        c = self.call_and_log_on("Mary Member member")
        self.start_upload(c, "GONE.BIN")
        c.hang_up()
        self.boot.wait_log(r"\tUpload of GONE.BIN failed\n", timeout=QUIET_FAILURE_S)
        self.assertEqual(self.area("GONE.BIN"), DATA[:3 * 1024])
        self.boot.wait_log(r"Off abnormally", timeout=harness.AFTER_CALL_S + 30)
        # The host serves the next caller.
        self.assertTrue(host.alive())
        c = self.call_and_log_on()
        self.log_off(c)


if __name__ == "__main__":
    harness.main()
