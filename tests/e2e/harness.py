"""Caller harness for whole-program tests of build/corvella.

A test makes a temporary boot directory from a fixture (BootDir), starts the host there
headless (Host), and dials in over TCP as a terminal would (Caller). Everything is bounded by
time-outs and cleaned up at the end.
"""

import os
import re
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("CORVELLA_SOURCE_DIR", os.path.dirname(os.path.dirname(HERE)))
BINARY = os.environ.get("CORVELLA_BINARY", os.path.join(SOURCE_DIR, "build", "corvella"))
FIXTURES = os.path.join(HERE, "fixtures")

# How long one answered call takes before the welcome text: the ring is seen within a second,
# then ten dots 500 ms apart.
ANSWER_S = 15
# After a call the host reads the modem 2 s, hangs up by DTR (2 s + 2 s), purges 1 s and
# restarts the modem (about 2 s a try).
AFTER_CALL_S = 20

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
OPT_BINARY, OPT_ECHO, OPT_SGA, OPT_TTYPE = 0, 1, 3, 24
TTYPE_IS, TTYPE_SEND = 0, 1


def free_port():
    """A TCP port on loopback that nobody listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class BootDir:
    """A temporary boot directory: a fixture's CFG with a free port, and the display files."""

    def __init__(self, fixture="basic.cfg", mode="TCP", extra_lines=(), files=True):
        self.path = tempfile.mkdtemp(prefix="corvella-e2e-")
        self.port = free_port()
        with open(os.path.join(FIXTURES, fixture)) as f:
            cfg = f.read()
        cfg = cfg.replace("@DEVICE@", "%s:127.0.0.1:%d" % (mode, self.port))
        cfg += "".join(line + "\n" for line in extra_lines)
        self.write("CORVELLA.CFG", cfg)
        if files:
            for name in ("CORVELLA.WEL", "CORVELLA.BUL", "CORVELLA.BYE", "SECRET.TXT"):
                shutil.copy(os.path.join(FIXTURES, name), self.path)
            shutil.copytree(os.path.join(FIXTURES, "FILES"), os.path.join(self.path, "FILES"))

    def write(self, name, text):
        with open(os.path.join(self.path, name), "w") as f:
            f.write(text)

    def read(self, name):
        try:
            with open(os.path.join(self.path, name)) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def exists(self, name):
        return os.path.exists(os.path.join(self.path, name))

    def log(self):
        return self.read("CORVELLA.LOG") or ""

    def wait_log(self, pattern, timeout=AFTER_CALL_S + 10):
        """Waits until CORVELLA.LOG matches pattern (a regex); returns the log."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.log()
            if re.search(pattern, text):
                return text
            if time.monotonic() > deadline:
                raise AssertionError("log never matched %r; log is:\n%s" % (pattern, text))
            time.sleep(0.2)

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Host:
    """build/corvella (or another build, binary) running headless in a boot directory."""

    def __init__(self, boot, binary=None):
        self.boot = boot
        self.out = open(os.path.join(boot.path, "host.out"), "wb")
        self.proc = subprocess.Popen([binary or BINARY], cwd=boot.path, stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=subprocess.STDOUT)

    def output(self):
        self.out.flush()
        with open(os.path.join(self.boot.path, "host.out"), "rb") as f:
            return f.read().decode("latin-1")

    def alive(self):
        return self.proc.poll() is None

    def terminate(self, timeout=AFTER_CALL_S + 10):
        """SIGTERM, then waits for the exit (SIGKILL if it does not come). The exit status."""
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("host did not end on SIGTERM")

    def kill(self):
        if self.alive():
            self.proc.kill()
        self.proc.wait()

    def close(self):
        self.kill()
        self.out.close()


class Caller:
    """A terminal on the other end: raw TCP, or telnet answered minimally (the terminal type
    told when one is given, else refused)."""

    def __init__(self, port, telnet=False, timeout=30, terminal_type=None):
        self.telnet = telnet
        self.terminal_type = terminal_type
        self.buf = b""
        self.closed = False
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=2)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.sock.setblocking(False)
        self._pending = b""  # an incomplete telnet command from the last read

    def _filter(self, data):
        """Removes telnet commands from data, answering the options."""
        data = self._pending + data
        self._pending = b""
        out = bytearray()
        i = 0
        while i < len(data):
            # Plain bytes up to the next command in one copy (a transfer is megabytes of them).
            at = data.find(IAC, i)
            if at < 0:
                out += data[i:]
                break
            out += data[i:at]
            i = at
            if i + 1 >= len(data):
                self._pending = data[i:]
                break
            cmd = data[i + 1]
            if cmd == IAC:
                out.append(IAC)
                i += 2
            elif cmd in (DO, DONT, WILL, WONT):
                if i + 2 >= len(data):
                    self._pending = data[i:]
                    break
                self._answer(cmd, data[i + 2])
                i += 3
            elif cmd == SB:
                end = data.find(bytes([IAC, SE]), i + 2)
                if end < 0:
                    self._pending = data[i:]
                    break
                if data[i + 2:end] == bytes([OPT_TTYPE, TTYPE_SEND]) and self.terminal_type:
                    self._raw_send(bytes([IAC, SB, OPT_TTYPE, TTYPE_IS]) + self.terminal_type.encode()
                                   + bytes([IAC, SE]))
                i = end + 2
            else:
                i += 2
        return bytes(out)

    def _answer(self, cmd, opt):
        agreed = opt in (OPT_BINARY, OPT_ECHO, OPT_SGA)
        if cmd == DO:
            told = opt == OPT_TTYPE and self.terminal_type
            reply = WILL if opt in (OPT_BINARY, OPT_SGA) or told else WONT
        elif cmd == WILL:
            reply = DO if agreed else DONT
        else:
            return  # DONT and WONT need no answer from a peer that offered nothing
        self._raw_send(bytes([IAC, reply, opt]))

    def _raw_send(self, data):
        end = time.monotonic() + 10
        while data:
            try:
                n = self.sock.send(data)
                data = data[n:]
            except BlockingIOError:
                if time.monotonic() > end:
                    raise AssertionError("the host does not take what the caller sends")
                select.select([], [self.sock], [], 0.2)
            except OSError:
                self.closed = True
                return

    def _fill(self, wait):
        """Reads what has arrived within wait seconds; False when the line is closed."""
        if self.closed:
            return False
        r, _, _ = select.select([self.sock], [], [], wait)
        if not r:
            return True
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return True
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return False
        self.buf += self._filter(data) if self.telnet else data
        return True

    def send(self, text):
        data = text.encode("latin-1") if isinstance(text, str) else text
        if self.telnet:
            data = data.replace(bytes([IAC]), bytes([IAC, IAC]))
        self._raw_send(data)

    def line(self, text):
        """Types text and Enter."""
        self.send(text + "\r")

    def expect(self, needle, timeout=20):
        """Waits until needle (text, or a compiled regex) has arrived; returns everything up to
        and including it, and keeps the rest for the next expect."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.buf.decode("latin-1")
            if isinstance(needle, str):
                at = text.find(needle)
                end = at + len(needle) if at >= 0 else -1
            else:
                m = needle.search(text)
                end = m.end() if m else -1
            if end >= 0:
                self.buf = text[end:].encode("latin-1")
                return text[:end]
            left = deadline - time.monotonic()
            if left <= 0 or not self._fill(min(left, 0.5)) and self.closed:
                raise AssertionError("caller never received %r; got:\n%r" % (needle, text[-2000:]))

    def drain(self, quiet=1.0, timeout=20):
        """Everything that arrives until quiet seconds pass without a byte."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            before = len(self.buf)
            if not self._fill(quiet) or len(self.buf) == before:
                break
        text = self.buf.decode("latin-1")
        self.buf = b""
        return text

    def wait_closed(self, timeout=AFTER_CALL_S):
        deadline = time.monotonic() + timeout
        while not self.closed and time.monotonic() < deadline:
            self._fill(0.5)
        return self.closed

    def hang_up(self):
        self.closed = True
        try:
            self.sock.close()
        except OSError:
            pass

    # The steps of a call.

    def answered(self):
        """Waits for the ten dots and the two line ends with the bell."""
        return self.expect("..........\r\n\r\n\a", timeout=ANSWER_S + 10)

    def log_on(self, words):
        """Types first name, last name and password ahead on one line at the first prompt."""
        self.expect("Enter First Name : ")
        self.line(words)

    def past_bulletin(self):
        self.expect("Press <ENTER> to Continue...")
        self.line("")

    def menu(self):
        return self.expect("Select : ")

# The OpenSSH client as a caller's terminal program: no tty of its own (its standard input and
# output are a socket pair), a remote pty all the same, no escape character (transfers carry
# every byte), and no host key kept.
SSH_OPTIONS = ["-tt", "-e", "none", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
               "-o", "LogLevel=ERROR", "-o", "BatchMode=yes"]


def listening(port):
    """True when a socket of this machine listens on the TCP port (nothing is connected)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for row in f:
                    local, state = row.split()[1], row.split()[3]
                    if state == "0A" and int(local.rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            pass
    return False


def wait_listening(port, timeout=30):
    """Waits until something accepts TCP connections on the port."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)


class ProgramCaller(Caller):
    """A caller through a client program: the test reads and types on the program's standard
    input and output (one end of a socket pair)."""

    def __init__(self, port, argv, timeout=30, env=None):
        wait_listening(port, timeout)
        self.telnet = False
        self.buf = b""
        self.closed = False
        self._pending = b""
        self.sock, theirs = socket.socketpair()
        self.errors = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdin=theirs, stdout=theirs, stderr=self.errors,
                                     start_new_session=True, env=env)
        theirs.close()
        self.sock.setblocking(False)

    def exit_status(self, timeout=10):
        """The client's exit status once it has ended."""
        return self.proc.wait(timeout)

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read().decode("latin-1")

    def hang_up(self):
        super().hang_up()
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.errors.close()


class SshCaller(ProgramCaller):
    """A caller through `ssh -tt ... caller@127.0.0.1`; its exit status is the session's status,
    or 255. Its pty's terminal type is term (none: a terminal that gets the host's bytes as they
    are), and the only locale it sends is what options set (-o SetEnv=...)."""

    def __init__(self, port, user="caller", timeout=30, term=None, options=(), command=()):
        """options go to ssh before the destination, command after it (another server's
        program to run)."""
        env = {k: v for k, v in os.environ.items() if k != "TERM" and k != "LANG" and not k.startswith("LC_")}
        if term:
            env["TERM"] = term
        super().__init__(port, ["ssh", "-p", str(port)] + SSH_OPTIONS + list(options) + ["%s@127.0.0.1" % user]
                         + list(command), timeout, env)


# The WebSocket caller (tests/support/ws_caller.py) runs on the system's Python, which has
# Debian's python3-websockets.
WS_CALLER = ["/usr/bin/python3", os.path.join(SOURCE_DIR, "tests", "support", "ws_caller.py")]


class WebCaller(ProgramCaller):
    """A caller through a WebSocket to /line of the WEB line (wss with the certificate that
    cafile names); its standard error tells the text messages and the close code."""

    def __init__(self, port, scheme="ws", cafile=None, timeout=30):
        url = "%s://127.0.0.1:%d/line" % (scheme, port)
        super().__init__(port, WS_CALLER + [url] + ([cafile] if cafile else []), timeout)


def make_certificate(cert, key):
    """A self-signed certificate for 127.0.0.1 and its key, PEM files made by openssl."""
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)


class HostTest(unittest.TestCase):
    """A test case that owns a boot directory and a host and always cleans both up."""

    fixture = "basic.cfg"
    mode = "TCP"
    extra_lines = ()

    def setUp(self):
        if not os.path.exists(BINARY):
            self.fail("no host binary at %s" % BINARY)
        self.boot = BootDir(self.fixture, self.mode, self.extra_lines)
        self.hosts = []
        self.callers = []

    def tearDown(self):
        for c in self.callers:
            c.hang_up()
        for h in self.hosts:
            h.close()
        if not os.environ.get("CORVELLA_KEEP"):
            self.boot.cleanup()

    def start_host(self):
        h = Host(self.boot)
        self.hosts.append(h)
        return h

    def dial(self, telnet=None):
        if self.mode == "SSH":
            c = SshCaller(self.boot.port)
        elif self.mode == "WEB":
            c = WebCaller(self.boot.port)
        else:
            c = Caller(self.boot.port, telnet=(self.mode == "TELNET") if telnet is None else telnet)
        self.callers.append(c)
        return c

    def call_and_log_on(self, words="Guest Caller guest"):
        """Dials, waits to be answered, logs on and passes the bulletin: at the menu."""
        c = self.dial()
        c.answered()
        c.log_on(words)
        c.past_bulletin()
        c.menu()
        return c

    def log_off(self, c):
        c.line("G")
        c.expect("[R]eturn to Corvella?  ")
        c.line("N")
        self.assertTrue(c.wait_closed(), "the host did not hang up after G")


def main():
    unittest.main(verbosity=2)
