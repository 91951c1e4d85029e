"""One host answering on several fronts at once (DEVICE: TELNET, TCP, SSH and WEB in one list):
one caller at a time, the others told BUSY in their front's way, and the next call by any
front."""

import socket

import harness


class SeveralFronts(harness.HostTest):
    mode = "TELNET"

    def setUp(self):
        super().setUp()
        self.tcp_port = harness.free_port()
        self.ssh_port = harness.free_port()
        self.web_port = harness.free_port()
        telnet = "TELNET:127.0.0.1:%d" % self.boot.port
        fronts = "%s,TCP:[::1]:%d,SSH:127.0.0.1:%d,WEB:127.0.0.1:%d" % (
            telnet, self.tcp_port, self.ssh_port, self.web_port)
        cfg = self.boot.read("CORVELLA.CFG")
        self.assertIn("DEVICE:" + telnet + "\n", cfg)
        self.boot.write("CORVELLA.CFG", cfg.replace("DEVICE:" + telnet + "\n", "DEVICE:" + fronts + "\n"))

    def dial_on(self, caller):
        self.callers.append(caller)
        return caller

    def log_on(self, caller, words):
        caller.answered()
        caller.log_on(words)
        caller.past_bulletin()
        caller.menu()

    def test_one_caller_at_a_time_by_any_front(self):
        self.start_host()
        first = self.call_and_log_on("Mary Member member")
        ssh = self.dial_on(harness.SshCaller(self.ssh_port))
        self.assertEqual(ssh.expect("BUSY\r\n"), "BUSY\r\n")
        self.assertEqual(ssh.exit_status(), 0)
        with socket.create_connection(("::1", self.tcp_port), timeout=10) as raw:
            got = b""
            while True:
                data = raw.recv(4096)
                if not data:
                    break
                got += data
        self.assertEqual(got, b"BUSY\r\n")
        web = self.dial_on(harness.WebCaller(self.web_port))
        self.assertTrue(web.wait_closed(timeout=10))
        self.assertEqual(web.stderr(), "text BUSY\nclose 1000\n")
        self.log_off(first)
        self.boot.wait_log("Off normally")

        # The next calls by the browser's front and by SSH.
        for dial, words, name in ((lambda: harness.WebCaller(self.web_port), "Guest Caller guest", "GUEST CALLER"),
                                  (lambda: harness.SshCaller(self.ssh_port), "Sam Sysop sysop", "SAM SYSOP")):
            caller = self.dial_on(dial())
            self.log_on(caller, words)
            self.log_off(caller)
            self.boot.wait_log(name + " on at")
        log = self.boot.wait_log("(?s)(Off normally.*){3}")
        self.assertIn("MARY MEMBER on at", log)


if __name__ == "__main__":
    harness.main()
