"""The caller's transfer program for whole-program tests: lrzsz (sx, rx, sz, rz) run on one end
of a socket pair, with its bytes relayed to and from the caller's connection to the host.

What the host sends right after a transfer may reach the program before it ends, so everything
the host sent during the relay is given back to the caller as well: the caller then finds the
host's texts after the transfer wherever they came.

Over telnet the relay takes the telnet commands out of what the host sends (with the caller's
own filter, which answers options) and doubles 0xFF in what the program sends, as a telnet
client does; the program itself sees the plain 8-bit stream.
"""

import os
import select
import signal
import socket
import subprocess
import sys
import time

IAC = 255


def _send_all(sock, data, timeout=20):
    end = time.monotonic() + timeout
    while data:
        try:
            n = sock.send(data)
            data = data[n:]
        except BlockingIOError:
            if time.monotonic() > end:
                raise AssertionError("the other side does not take the relayed bytes")
            select.select([], [sock], [], 0.2)


class Peer:
    """One run of a transfer program against the host, through the caller's connection."""

    def __init__(self, caller, argv, cwd, timeout=120):
        self.caller = caller
        self.timeout = timeout
        self.sent = 0  # bytes of the program that reached the host
        self.from_host = []  # in pieces: a download is megabytes of them
        self.ours, theirs = socket.socketpair()
        self.errors = open(os.path.join(cwd, ".peer-stderr"), "wb")
        self.proc = subprocess.Popen(argv, cwd=cwd, stdin=theirs, stdout=theirs, stderr=self.errors,
                                     start_new_session=True)
        theirs.close()
        self.ours.setblocking(False)
        # What the caller already read past the host's last text belongs to the program.
        if caller.buf:
            _send_all(self.ours, caller.buf)
            caller.buf = b""

    def to_host(self, data):
        if self.caller.telnet:
            data = data.replace(bytes([IAC]), bytes([IAC, IAC]))
        self.caller._raw_send(data)

    def run(self, stop_after=None):
        """Relays until the program ends (its exit status) or, with stop_after, until that many
        of its bytes have gone to the host (None; the program is then still running)."""
        deadline = time.monotonic() + self.timeout
        sock = self.caller.sock
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                self._flush_program()
                self._give_back()
                return self.proc.returncode
            ready, _, _ = select.select([sock, self.ours], [], [], 0.2)
            if sock in ready:
                try:
                    data = sock.recv(65536)
                except BlockingIOError:
                    data = None
                except OSError:
                    data = b""
                if data == b"":
                    self.caller.closed = True
                    self._give_back()
                    return self.stop()
                if data:
                    if self.caller.telnet:
                        data = self.caller._filter(data)
                    self.from_host.append(data)
                    try:
                        _send_all(self.ours, data)
                    except OSError:
                        pass
            if self.ours in ready:
                try:
                    data = self.ours.recv(65536)
                except (BlockingIOError, OSError):
                    data = None
                if data:
                    if stop_after is not None and self.sent + len(data) >= stop_after:
                        self.to_host(data[: stop_after - self.sent])
                        self.sent = stop_after
                        self._give_back()
                        return None
                    self.to_host(data)
                    self.sent += len(data)
        self.stop()
        raise AssertionError("the transfer program did not finish in %d s" % self.timeout)

    def _give_back(self):
        self.caller.buf = b"".join(self.from_host) + self.caller.buf
        self.from_host = []

    def _flush_program(self):
        while True:
            try:
                data = self.ours.recv(65536)
            except (BlockingIOError, OSError):
                return
            if not data:
                return
            self.to_host(data)
            self.sent += len(data)

    def stop(self, sig=signal.SIGKILL):
        """Ends the program without letting it say anything more to the host."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, sig)
        self.proc.wait()
        self.ours.close()
        self.errors.close()
        return self.proc.returncode

    def close(self):
        if self.proc.poll() is None:
            self.stop()
        else:
            try:
                self.ours.close()
            except OSError:
                pass
            self.errors.close()


def transfer(caller, argv, cwd, timeout=120):
    """Runs argv to its end against the host; its exit status (what the program said on its
    standard error goes to ours when it failed)."""
    peer = Peer(caller, argv, cwd, timeout)
    try:
        status = peer.run()
    finally:
        peer.close()
    if status != 0:
        with open(os.path.join(cwd, ".peer-stderr"), "rb") as f:
            sys.stderr.write("%s ended with %s:\n%s\n" % (argv[0], status, f.read().decode("latin-1")))
    return status


def padded(data, block):
    """data as an XMODEM receiver keeps it: filled with SUB to whole blocks."""
    rest = len(data) % block
    return data + (b"\x1a" * (block - rest) if rest else b"")
