"""Callers from a web browser's side (DEVICE:WEB:): the page, a whole call over the WebSocket with
a 1K-XMODEM download, BUSY for a second caller, and TLS with a certificate made here (WEBTLS:)."""

import os
import random
import shutil
import ssl
import tempfile
import urllib.error
import urllib.request

import harness
from transfer_peer import padded, transfer

BEGIN_DOWNLOAD = "\tBegin your Download... (CTRL-X to Abort)"
PRESS_ENTER = "Press <ENTER> to Continue..."
MENU_PROMPT = "Enter a number : "
CERT, KEY = "CERT.PEM", "KEY.PEM"


def fetch(url, cafile=None):
    """(status, content type, body) of a GET."""
    context = ssl.create_default_context(cafile=cafile) if cafile else None
    try:
        with urllib.request.urlopen(url, context=context, timeout=10) as r:
            return r.status, r.headers.get("Content-Type"), r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), b""


def make_certificate(directory):
    harness.make_certificate(os.path.join(directory, CERT), os.path.join(directory, KEY))


class WebCall(harness.HostTest):
    mode = "WEB"

    def test_a_caller_logs_on_and_downloads_by_1k_xmodem(self):
        data = random.Random(21).randbytes(1 << 20)
        with open(os.path.join(self.boot.path, "FILES", "BIG.BIN"), "wb") as f:
            f.write(data)
        self.start_host()
        harness.wait_listening(self.boot.port)
        status, content_type, body = fetch("http://127.0.0.1:%d/" % self.boot.port)
        self.assertEqual((status, content_type), (200, "text/html; charset=utf-8"))
        self.assertIn(b"<html", body.lower())
        self.assertEqual(fetch("http://127.0.0.1:%d/CORVELLA.CFG" % self.boot.port)[0], 404)

        c = self.call_and_log_on("Mary Member member")
        local = tempfile.mkdtemp(prefix="corvella-caller-")
        try:
            c.line("D big.bin")
            c.expect(MENU_PROMPT)
            c.line("2")
            c.expect(BEGIN_DOWNLOAD)
            self.assertEqual(transfer(c, ["rx", "-c", "got.bin"], local), 0)
            with open(os.path.join(local, "got.bin"), "rb") as f:
                self.assertEqual(f.read(), padded(data, 1024))
        finally:
            shutil.rmtree(local, ignore_errors=True)
        c.expect("\tDownload Complete.\r\n")
        c.expect(PRESS_ENTER)
        c.line("")
        c.menu()
        self.log_off(c)
        self.assertEqual(c.exit_status(), 0)  # the line closed the WebSocket normally
        log = self.boot.wait_log("Off normally")
        self.assertIn("\tDownload of BIG.BIN successful\n", log)

    def test_second_caller_is_busy_and_a_caller_who_closes_is_no_carrier(self):
        self.start_host()
        first = self.call_and_log_on("Guest Caller guest")
        second = self.dial()
        self.assertTrue(second.wait_closed(timeout=10))
        self.assertEqual(second.exit_status(), 0)
        self.assertEqual(second.stderr(), "text BUSY\nclose 1000\n")
        self.assertEqual(second.buf, b"")
        first.line("X")  # the first call goes on
        first.expect("Select One (? for Help) : ")
        first.hang_up()
        self.boot.wait_log("Off abnormally")


class WebTls(harness.HostTest):
    mode = "WEB"
    extra_lines = ("WEBTLS:%s,%s" % (CERT.lower(), KEY),)

    def setUp(self):
        super().setUp()
        make_certificate(self.boot.path)
        self.cafile = os.path.join(self.boot.path, CERT)

    def test_the_page_over_https_and_a_call_over_wss(self):
        self.start_host()
        harness.wait_listening(self.boot.port)
        status, content_type, _ = fetch("https://127.0.0.1:%d/" % self.boot.port, self.cafile)
        self.assertEqual((status, content_type), (200, "text/html; charset=utf-8"))

        c = harness.WebCaller(self.boot.port, "wss", self.cafile)
        self.callers.append(c)
        c.answered()
        c.log_on("Mary Member member")
        c.past_bulletin()
        c.menu()
        # The certificate and key sit in the boot directory: refused to T and left out of listings.
        c.line("C C:\\")
        c.expect("Directory change successful")
        c.past_bulletin()
        c.menu()
        c.line("L")
        listing = c.expect(PRESS_ENTER)
        self.assertIn("CORVELLA.CFG", listing)
        self.assertNotIn(CERT, listing)
        self.assertNotIn(KEY, listing)
        c.line("")
        for name in (CERT, KEY.lower()):
            c.menu()
            c.line("T " + name)
            c.expect("\tIllegal path/filename!")
            c.expect(PRESS_ENTER)
            c.line("")
        c.menu()
        self.log_off(c)
        self.assertEqual(c.exit_status(), 0)

    def test_files_that_cannot_be_used_stop_the_start(self):
        key_path = os.path.join(self.boot.path, KEY)
        with open(key_path) as f:
            key = f.read()
        cases = [
            # (what is done to the files, the message)
            ("no certificate", lambda: os.remove(self.cafile),
             "Cannot read TLS certificate cert.pem (No such file or directory)\n"),
            ("key for certificate", lambda: self.boot.write(CERT, key), "TLS certificate cert.pem is damaged\n"),
            ("no key at all", lambda: (self.boot.write(KEY, ""), os.chmod(key_path, 0o600)),
             "TLS key KEY.PEM is damaged\n"),
            # A FIFO once held the start in its open for good (and its writer would choose the key).
            ("key a FIFO", lambda: (os.remove(key_path), os.mkfifo(key_path)), "TLS key KEY.PEM is not a regular file\n"),
            # (under the name as written and in capitals: the name the case-blind search makes)
            ("certificate a FIFO", lambda: [(os.remove(p) if os.path.exists(p) else None, os.mkfifo(p))
                                            for p in (self.cafile, os.path.join(self.boot.path, CERT.lower()))],
             "TLS certificate cert.pem is not a regular file\n"),
            ("key readable by all", lambda: os.chmod(key_path, 0o644),
             "Permissions 0644 for KEY.PEM are too open: chmod 600 it\n"),
        ]
        for what, damage, message in cases:
            with self.subTest(what):
                for path in (self.cafile, key_path, os.path.join(self.boot.path, CERT.lower())):
                    if os.path.exists(path):
                        os.remove(path)
                make_certificate(self.boot.path)
                damage()
                host = self.start_host()
                host.proc.wait(harness.AFTER_CALL_S)
                out = host.output()
                self.assertIn("Corvella Execution Aborted!\n\nFailed to open COM1\n\n", out)
                self.assertIn("corvella: WEB:127.0.0.1:%d: %s" % (self.boot.port, message), out)


if __name__ == "__main__":
    harness.main()
