"""Callers who do what a terminal would not: flood the line and read nothing (the host must not
spin while it cannot send), read a download at 1 KB a second, or begin a telnet subnegotiation
and never end it."""

import base64
import os
import random
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import time

import harness

# A window over which the host's CPU is measured, and a bound far above what an idle host uses
# (a host that wakes itself for every send that would block uses a whole core).
CPU_WINDOW_S = 5
CPU_BOUND = 0.5


def cpu_seconds(pid):
    """User and system time of the process and all its threads so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_share(host, window=CPU_WINDOW_S):
    """The share of one core the host used over the window."""
    before, start = cpu_seconds(host.proc.pid), time.monotonic()
    time.sleep(window)
    return (cpu_seconds(host.proc.pid) - before) / (time.monotonic() - start)


def small_receiver(sock):
    """The caller's side takes little: its receive buffer is 4 KB."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)


def flood(sock, data, seconds=20):
    """Sends as much of data as the host takes within the time, reading nothing."""
    sock.setblocking(False)
    sent, end = 0, time.monotonic() + seconds
    while sent < len(data) and time.monotonic() < end:
        _, writable, _ = select.select([], [sock], [], 0.5)
        if writable:
            try:
                sent += sock.send(data[sent:sent + 65536])
            except BlockingIOError:
                pass
    return sent


def ws_frame(payload):
    """One masked binary WebSocket frame."""
    mask = os.urandom(4)
    n = len(payload)
    length = bytes([0x80 | n]) if n < 126 else (bytes([0x80 | 126]) + struct.pack(">H", n) if n < 65536
                                                 else bytes([0x80 | 127]) + struct.pack(">Q", n))
    return bytes([0x82]) + length + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


class Floods(harness.HostTest):
    mode = "TELNET"

    def test_a_telnet_caller_who_floods_and_reads_nothing_costs_no_cpu(self):
        host = self.start_host()
        c = self.dial()
        small_receiver(c.sock)
        c.answered()
        c.expect("Enter First Name : ")
        # Every byte is echoed: the host soon has no room to send and waits.
        self.assertGreater(flood(c.sock, b"y" * (8 << 20)), 1 << 20)
        self.assertLess(cpu_share(host), CPU_BOUND)

    def test_a_web_caller_who_floods_and_reads_nothing_costs_no_cpu(self):
        self.boot.write("CORVELLA.CFG", self.boot.read("CORVELLA.CFG").replace("TELNET:", "WEB:"))
        host = self.start_host()
        harness.wait_listening(self.boot.port)
        s = socket.socket()
        self.addCleanup(s.close)
        small_receiver(s)
        s.connect(("127.0.0.1", self.boot.port))
        s.sendall(b"GET /line HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                  % (self.boot.port, base64.b64encode(os.urandom(16))))
        answer = b""
        while b"\r\n\r\n" not in answer:
            answer += s.recv(1)
        self.assertTrue(answer.startswith(b"HTTP/1.1 101"), answer)
        # Answered and at the first prompt (which is not read) before the flood.
        time.sleep(harness.ANSWER_S + 3)
        message = ws_frame(b"y" * 60000)
        self.assertGreater(flood(s, message * 300), 1 << 20)
        self.assertLess(cpu_share(host), CPU_BOUND)


class SlowReader(harness.HostTest):
    """A download that the caller reads at 1 KB a second: the host waits for room, asleep."""

    mode = "TCP"
    extra_lines = ("EXTERNAL:ZModem,ZMODEMD,ZMODEMU",)

    def setUp(self):
        super().setUp()
        for name in ("ZMODEMD.BAT", "ZMODEMU.BAT"):
            shutil.copy(os.path.join(harness.SOURCE_DIR, "examples", "host", name), self.boot.path)
        with open(os.path.join(self.boot.path, "FILES", "BIG.BIN"), "wb") as f:
            f.write(random.Random(5).randbytes(1 << 20))
        self.local = tempfile.mkdtemp(prefix="corvella-caller-")
        self.addCleanup(shutil.rmtree, self.local, True)

    def slow_download(self, choice, begins, receiver):
        host = self.start_host()
        c = self.dial()
        small_receiver(c.sock)
        c.answered()
        c.log_on("Mary Member member")
        c.past_bulletin()
        c.menu()
        c.line("D BIG.BIN")
        c.expect("Enter a number : ")
        c.line(choice)
        c.expect(begins)
        ours, theirs = socket.socketpair()
        program = subprocess.Popen(receiver, cwd=self.local, stdin=theirs, stdout=theirs,
                                   stderr=subprocess.DEVNULL, start_new_session=True)
        theirs.close()
        self.addCleanup(ours.close)
        self.addCleanup(program.wait)
        self.addCleanup(program.kill)
        ours.setblocking(False)
        c.sock.settimeout(1)
        # The receiver's answers go to the host at once; the host's bytes reach it 1 KB a second.
        got, before, start = 0, None, time.monotonic()
        next_read = start
        while time.monotonic() - start < 3 + CPU_WINDOW_S:
            if before is None and time.monotonic() - start >= 3:
                before, window_start = cpu_seconds(host.proc.pid), time.monotonic()
            if select.select([ours], [], [], 0.05)[0]:
                try:
                    c.sock.sendall(ours.recv(65536))
                except BlockingIOError:
                    pass
            if time.monotonic() >= next_read:
                next_read += 1
                try:
                    data = c.sock.recv(1024)
                except TimeoutError:
                    data = b""
                got += len(data)
                ours.setblocking(True)
                ours.sendall(data)
                ours.setblocking(False)
        share = (cpu_seconds(host.proc.pid) - before) / (time.monotonic() - window_start)
        self.assertGreater(got, 4096)  # it was under way
        self.assertLess(share, CPU_BOUND)

    def test_a_1k_xmodem_download_read_slowly(self):
        self.slow_download("2", "\tBegin your Download... (CTRL-X to Abort)", ["rx", "-c", "got.bin"])

    def test_a_zmodem_download_read_slowly(self):
        self.slow_download("3", "\t\tStart your Download\r\n", ["rz", "-b", "-q"])


class OpenSubnegotiation(harness.HostTest):
    mode = "TELNET"

    def test_a_subnegotiation_never_ended_does_not_take_the_logon(self):
        self.start_host()
        c = self.dial(telnet=False)  # a client that answers none of the host's offers
        # The terminal type begun, never ended: after 2 s the host gives it up.
        c._raw_send(bytes([harness.IAC, harness.SB, harness.OPT_TTYPE, harness.TTYPE_IS]) + b"xterm")
        c.answered()
        c.log_on("Guest Caller guest")
        c.past_bulletin()
        c.menu()
        self.log_off(c)


if __name__ == "__main__":
    harness.main()
