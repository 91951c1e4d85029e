"""Transfers through the whole running host against the same lrzsz programs behind other servers.

    python3 bench/host_transfer.py [--rounds N] [--mib N] [--small-mib N] [--zmodem-mib N]
                                   [--modes TCP,TELNET,SSH,WEB] [--cases NAME,...] [--baseline BINARY]
                                   [--direct-tcp] [--floor] [--socat] [--sshd] [--tcp-beside] [--echo N]

build/corvella runs headless on a loopback port (raw TCP, then TELNET, then SSH when asked). A
caller logs on and, for each case, starts the host's side (a download or upload menu entry) and
then its own program: on TCP the program gets the connection itself as standard input and
output; on TELNET it runs behind build/bench_line_caller, which plays the telnet client; on SSH
it gets the OpenSSH client's standard input and output (ssh -tt -e none); on WEB those of the
WebSocket caller (tests/support/ws_caller.py).

The yardsticks, each the same program pair with the host side's program (sx, rx, sz, rz) in the
host's place, in the same rounds:
- direct: over a socket pair (with --direct-tcp also over loopback TCP); on TELNET the caller's
  program runs behind the same relay (passing bytes unchanged).
- --socat (TCP): the program behind socat on a loopback port, which the caller's program reaches
  over TCP as it reaches the host: `socat TCP-LISTEN:... EXEC:'sx ...',nofork`, where the
  program sits on the TCP connection itself (the fair floor of a program served over TCP), and
  the same without nofork, where socat relays between the connection and the program's pipes.
- --floor: bench/xmodem_floor.cpp in the host's place over loopback TCP (the XMODEM cases): one
  send a block, one poll and one receive an answer, a table CRC; and beside it "floor spin", the
  same program asking the connection again and again for up to 200 microseconds before it sleeps
  in poll: what a short spin would buy on this machine (an answer that comes within it costs no
  wake-up on either side of the block's round trip), at the CPU its row shows.
- --sshd (SSH): OpenSSH's own server, a private sshd (run as the current user with a
  configuration, a host key and an authorized caller key of its own in a temporary directory) on a
  loopback port, which runs the program as the command of the same OpenSSH client, once with
  ssh -T (the program gets the channel through sshd's pipes) and once with a pseudo-terminal put in
  raw mode (ssh -tt); which is faster depends on the case, and the faster of the two (by its
  engine's time) is the fair sshd of that case. Its CPU is the server's (the session's processes
  and the program) from the moment the program runs, as the host's is counted from the menu
  choice, not its log-on.

Every file that arrives, on either side, is compared with its source (the SUB fill of the last
XMODEM block allowed); a difference ends the benchmark.

Each row has two times. The engine's: from the start of the caller's program to its exit; the
built-in XMODEM transfers start the caller's program 1.2 s after the "Begin your ..." text, after
the host's one-second drain of stale input; ZMODEM starts at once. The user's: on the host from
the menu choice (the protocol's number sent) to the same exit, the drain included (and the 0.2 s
margin after it); behind sshd from the client's start (connection and log-on included); on the
other yardsticks the same as the engine's, as nothing comes before their program. CPU per MiB is
the host's (all its threads and the batch file's program) against the server's side of the
yardstick. Host and yardsticks alternate in every round, in an order that turns each round.
--echo N times N keystrokes (a letter, then DEL untimed) at the host's menu in every round and,
with --sshd, at `cat` behind sshd. --baseline names a second host binary (an older build) that
runs in the same rounds, for figures before and after a change. --tcp-beside runs the host over
its TCP front as well in the same rounds (on SSH, TELNET or WEB), for the CPU per MiB that the
front costs against TCP measured side by side.

The last line of a mode starts rx at once on the "Begin your Download" text and reports how long
its first CRC request waits for the first block.
"""

import argparse
import getpass
import os
import shlex
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402

RELAY = os.path.join(ROOT, "build", "bench_line_caller")
FLOOR = os.path.join(ROOT, "build", "bench_xmodem_floor")
MIB = 1024 * 1024
TICK = os.sysconf("SC_CLK_TCK")
DRAIN_S = 1.2  # the sender's and the receiver's one-second drain, with a margin
PRESS_ENTER = "Press <ENTER> to Continue..."
BEGIN_DOWN = "\tBegin your Download... (CTRL-X to Abort)"
BEGIN_UP = "\tBegin your Upload... (CTRL-X to Abort)"


class Case:
    def __init__(self, name, upload, choice, begin, caller, counterpart, size, wait, floor=None):
        self.name = name
        self.upload = upload
        self.choice = choice
        self.begin = begin
        self.caller = caller            # the caller's program; {f} is the file to send
        self.counterpart = counterpart  # the host's side when run directly
        self.size = size                # which file: "big", "small" or "zmodem"
        self.wait = wait                # seconds between the begin text and the caller's program
        self.floor = floor              # the floor program in the host's place


CASES = [
    Case("1K-XMODEM download", False, "2", BEGIN_DOWN, ["rx", "-c", "got.bin"], ["sx", "-k", "{f}"], "big", DRAIN_S,
         [FLOOR, "send", "{f}", "1024"]),
    Case("1K-XMODEM upload", True, "2", BEGIN_UP, ["sx", "-k", "{f}"], ["rx", "-c", "got.bin"], "big", DRAIN_S,
         [FLOOR, "receive", "got.bin"]),
    Case("XMODEM-CRC download", False, "1", BEGIN_DOWN, ["rx", "-c", "got.bin"], ["sx", "{f}"], "small", DRAIN_S,
         [FLOOR, "send", "{f}", "128"]),
    Case("XMODEM-CRC upload", True, "1", BEGIN_UP, ["sx", "{f}"], ["rx", "-c", "got.bin"], "small", DRAIN_S,
         [FLOOR, "receive", "got.bin"]),
    Case("ZMODEM download", False, "3", "\t\tStart your Download\r\n", ["rz", "-b", "-q", "-y"],
         ["sz", "-q", "-b", "--", "{f}"], "zmodem", 0),
    Case("ZMODEM upload", True, "3", "\t\tStart your Upload\r\n", ["sz", "-b", "-q", "{f}"],
         ["rz", "-b", "-q", "-y"], "zmodem", 0),
]


def host_cpu_s(pid):
    """User and system time of the host, its ended threads and its waited-for children."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / TICK


def expand(argv, path):
    return [a.replace("{f}", path) for a in argv]


def wait_cpu(proc):
    """Waits for proc; its exit status and CPU seconds."""
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_utime + usage.ru_stime


def empty_dir(path):
    for name in os.listdir(path):
        os.remove(os.path.join(path, name))


def holds(got, want, case):
    """What arrived is what was sent: exactly for ZMODEM, with the last block's SUB fill after it
    (less than one block of it) for XMODEM."""
    if case.choice == "3":
        return got == want
    fill = got[len(want):]
    return got[:len(want)] == want and len(fill) < 1024 and fill == b"\x1a" * len(fill)


def check_download(case, source, caller_dir, where):
    """The one file the caller's program wrote holds the source; it is removed."""
    names = os.listdir(caller_dir)
    if len(names) != 1:
        raise SystemExit("%s %s: the caller has %r instead of one file" % (case.name, where, names))
    path = os.path.join(caller_dir, names[0])
    with open(path, "rb") as f, open(source, "rb") as w:
        if not holds(f.read(), w.read(), case):
            raise SystemExit("%s %s: the file that arrived is not the one sent" % (case.name, where))
    os.remove(path)


class Bench:
    def __init__(self, mode, sources, work, binary, dial=None):
        self.mode = mode
        self.work = work
        self.sources = sources
        self.uploads = 0
        extra = ("EXTERNAL:ZModem,ZMODEMD,ZMODEMU",)
        self.boot = harness.BootDir(mode=mode, extra_lines=extra)
        for name in ("ZMODEMD.BAT", "ZMODEMU.BAT"):
            shutil.copy(os.path.join(ROOT, "examples", "host", name), self.boot.path)
        self.files = os.path.join(self.boot.path, "FILES")
        for size, path in sources.items():
            shutil.copy(path, os.path.join(self.files, size.upper() + ".BIN"))
        self.host = harness.Host(self.boot, binary)
        if dial:
            self.c = dial(self.boot.port)
        elif mode == "SSH":
            self.c = harness.SshCaller(self.boot.port)
        elif mode == "WEB":
            self.c = harness.WebCaller(self.boot.port)
        else:
            self.c = harness.Caller(self.boot.port, telnet=mode == "TELNET")
        self.c.answered()
        self.c.log_on("Sam Sysop sysop")
        self.c.past_bulletin()
        self.c.menu()

    def close(self):
        self.c.hang_up()
        self.host.close()
        self.boot.cleanup()

    def caller_argv(self, argv):
        if self.mode == "TELNET":
            return [RELAY, "telnet"] + argv
        return argv

    def start_host_side(self, case):
        """Asks for the transfer; the monotonic time at which the protocol's number was sent."""
        if case.upload:
            self.uploads += 1
            line = "U UP%d.BIN" % self.uploads
        else:
            line = "D %s.BIN" % case.size.upper()
        self.c.line(line)
        self.c.expect("Enter a number : ")
        chosen = time.monotonic()
        self.c.line(case.choice)
        self.c.expect(case.begin)
        return chosen

    def back_to_menu(self, wait=3):
        # The caller's program may have read some of the host's closing text.
        try:
            self.c.expect(PRESS_ENTER, timeout=wait)
        except AssertionError:
            pass
        self.c.line("")
        self.c.menu()

    def run_host(self, case, caller_dir):
        """(engine's time, user's time, CPU), or None when the transfer failed."""
        source = self.sources[case.size]
        empty_dir(caller_dir)
        chosen = self.start_host_side(case)
        time.sleep(case.wait)
        argv = self.caller_argv(expand(case.caller, source))
        sock = self.c.sock
        sock.setblocking(True)
        cpu0 = host_cpu_s(self.host.proc.pid)
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, cwd=caller_dir, stdin=sock.fileno(), stdout=sock.fileno(),
                                stderr=subprocess.DEVNULL)
        status, _ = wait_cpu(proc)
        done = time.monotonic()
        elapsed = done - t0
        sock.setblocking(False)
        # After a failed transfer the host's program gives up in its own time.
        self.back_to_menu(3 if status == 0 else 90)
        cpu = host_cpu_s(self.host.proc.pid) - cpu0
        if status != 0:
            print("  %s: %s through the host ended with %d" % (case.name, argv[0], status), flush=True)
            return None
        if case.upload:
            self.check_upload(case, source)
        else:
            check_download(case, source, caller_dir, "through the host")
        return elapsed, done - chosen, cpu

    def check_upload(self, case, source):
        got_path = os.path.join(self.files, "UP%d.BIN" % self.uploads)
        with open(got_path, "rb") as f:
            got = f.read()
        with open(source, "rb") as f:
            want = f.read()
        if not holds(got, want, case):
            raise SystemExit("%s: the host's file does not hold what was sent" % case.name)
        os.remove(got_path)

    def first_answer_ms(self, caller_dir):
        """rx started at once on the begin text: ms from its first request to the first block."""
        empty_dir(caller_dir)
        self.start_host_side(CASES[0])
        sock = self.c.sock
        sock.setblocking(True)
        argv = [RELAY, "telnet" if self.mode == "TELNET" else "raw", "rx", "-c", "first.bin"]
        proc = subprocess.Popen(argv, cwd=caller_dir, stdin=sock.fileno(), stdout=sock.fileno(),
                                stderr=subprocess.PIPE)
        _, err = proc.communicate(timeout=120)
        sock.setblocking(False)
        self.back_to_menu()
        for line in err.decode("latin-1").splitlines():
            if line.startswith("first answer after "):
                return float(line.split()[3])
        raise SystemExit("rx started at once never got an answer: %r" % err[-300:])


SSHD = "/usr/sbin/sshd"
SSHD_READY = b"READY\n"


def install_program(path, package, needed_by):
    """A yardstick's program from Debian's package, installed here when it is missing."""
    if os.path.exists(path):
        return
    if os.getuid() != 0:
        raise SystemExit("%s needs %s: apt-get install %s (as root)" % (needed_by, path, package))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    if subprocess.call(["apt-get", "install", "-y", package], env=env) != 0:
        subprocess.check_call(["apt-get", "update"], env=env)
        subprocess.check_call(["apt-get", "install", "-y", package], env=env)


def install_sshd():
    """OpenSSH's server (Debian's openssh-server)."""
    install_program(SSHD, "openssh-server", "--sshd")


class Sshd:
    """A private sshd on a loopback port: no system configuration, keys of its own."""

    def __init__(self, work):
        install_sshd()
        self.dir = os.path.join(work, "sshd")
        os.mkdir(self.dir)
        for name in ("host_key", "caller_key"):
            subprocess.check_call(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                                   os.path.join(self.dir, name)])
        self.key = os.path.join(self.dir, "caller_key")
        shutil.copy(self.key + ".pub", os.path.join(self.dir, "authorized_keys"))
        if os.getuid() == 0:
            os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # its privilege separation's
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        config = os.path.join(self.dir, "sshd_config")
        with open(config, "w") as f:
            f.write("\n".join([
                "ListenAddress 127.0.0.1:%d" % self.port,
                "HostKey %s" % os.path.join(self.dir, "host_key"),
                "AuthorizedKeysFile %s" % os.path.join(self.dir, "authorized_keys"),
                "PidFile none", "UsePAM no", "StrictModes no", "PubkeyAuthentication yes",
                "PasswordAuthentication no", "KbdInteractiveAuthentication no",
                "PermitRootLogin prohibit-password", "PrintMotd no", "PrintLastLog no",
                "Banner none", "LogLevel ERROR", ""]))
        self.log = open(os.path.join(self.dir, "log"), "wb")
        self.proc = subprocess.Popen([SSHD, "-D", "-e", "-f", config], stderr=self.log)
        try:
            harness.wait_listening(self.port, 10)
        except OSError:
            self.close()
            with open(os.path.join(self.dir, "log"), "rb") as f:
                raise SystemExit("sshd did not start: %s" % f.read().decode("latin-1"))
        self.user = getpass.getuser()
        self.options = ["-i", self.key, "-o", "IdentitiesOnly=yes"]

    def client_argv(self, command, pty=False):
        """The client for a command that gets the channel itself (ssh -T), or a pseudo-terminal
        that the command puts in raw mode first (ssh -tt)."""
        options = [o for o in harness.SSH_OPTIONS if o != "-tt"] + (["-tt"] if pty else ["-T"])
        if pty:
            command = "stty raw -echo && " + command
        return ["ssh", "-p", str(self.port)] + options + self.options + ["%s@127.0.0.1" % self.user, command]

    def cpu_s(self):
        """The server's CPU, its ended sessions (once it has waited for them) included."""
        children = "/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            with open(children) as f:
                if not f.read().strip():
                    break
            time.sleep(0.01)
        return host_cpu_s(self.proc.pid)

    def cpu_now_s(self):
        """The server's CPU so far, its running session's processes included."""
        total, todo = 0.0, [self.proc.pid]
        while todo:
            pid = todo.pop()
            try:
                total += host_cpu_s(pid)
                for task in os.listdir("/proc/%d/task" % pid):
                    with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                        todo += [int(c) for c in f.read().split()]
            except (FileNotFoundError, ProcessLookupError):
                pass  # ended meanwhile: its parent has it, or will
        return total

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()


def run_sshd(case, sources, caller_dir, host_dir, sshd, pty):
    """The caller's program against the host side's program behind sshd, started once the
    remote command says it runs (as on the host's begin text). The CPU is the server's from that
    moment (its key exchange and log-on are left out, as the host's log-on is); the user's time
    runs from the client's start (its connection and log-on included)."""
    source = sources[case.size]
    remote = "cd %s && echo READY && exec %s" % (
        shlex.quote(host_dir), shlex.join(expand(case.counterpart, source)))
    ours, theirs = socket.socketpair()
    started = time.monotonic()
    client = subprocess.Popen(sshd.client_argv(remote, pty), stdin=theirs, stdout=theirs,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    theirs.close()
    said = b""
    ours.settimeout(30)
    try:
        while not said.endswith(SSHD_READY):  # a byte at a time: what follows is the program's
            got = ours.recv(1)
            if not got:
                break
            said += got
    except socket.timeout:
        pass
    if not said.endswith(SSHD_READY):
        client.kill()
        raise SystemExit("%s behind sshd: the program did not start (%r)" % (case.name, said[-200:]))
    ours.settimeout(None)
    cpu0 = sshd.cpu_now_s()
    t0 = time.monotonic()
    caller = subprocess.Popen(expand(case.caller, source), cwd=caller_dir, stdin=ours.fileno(),
                              stdout=ours.fileno(), stderr=subprocess.DEVNULL)
    status, _ = wait_cpu(caller)
    done = time.monotonic()
    ours.close()
    try:
        cstatus = client.wait(30)
    except subprocess.TimeoutExpired:
        client.kill()
        cstatus = client.wait()
    # The session ends with the server's program: a caller's program that still writes then
    # leaves on its broken pipe (lrzsz's exit 141) after a transfer the server's side finished.
    if status not in (0, 141) or cstatus != 0:
        raise SystemExit("%s behind sshd: %d / %d" % (case.name, status, cstatus))
    check_result(case, source, caller_dir, host_dir, "behind sshd")
    return done - t0, done - started, sshd.cpu_s() - cpu0


def check_result(case, source, caller_dir, host_dir, where):
    """The file that arrived on either side holds the source; it is removed."""
    if not case.upload:
        check_download(case, source, caller_dir, where)
        return
    got = os.path.join(host_dir, "got.bin" if "got.bin" in case.counterpart else os.path.basename(source))
    with open(got, "rb") as f, open(source, "rb") as want:
        if not holds(f.read(), want.read(), case):
            raise SystemExit("%s %s: the file that arrived is not the one sent" % (case.name, where))
    os.remove(got)


def free_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def run_socat(case, sources, caller_dir, host_dir, nofork):
    """The host side's program behind socat on a loopback port, which the caller's program
    reaches over TCP as it reaches the host. With nofork socat becomes the program itself, which
    then sits on the TCP connection (the least a program reached over TCP costs); without it
    socat relays between the connection and the program's pipes. The CPU is socat's and the
    program's."""
    source = sources[case.size]
    port = free_port()
    # socat splits the command on blanks, and takes , : ! as its own unless escaped.
    command = " ".join(expand(case.counterpart, source))
    for c in ",:!":
        command = command.replace(c, "\\" + c)
    server = subprocess.Popen(["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port,
                               "EXEC:%s%s" % (command, ",nofork" if nofork else "")],
                              cwd=host_dir, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not harness.listening(port):  # a probe connection would be its one caller
        if time.monotonic() > deadline or server.poll() is not None:
            raise SystemExit("socat did not listen on %d" % port)
        time.sleep(0.01)
    t0 = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", port))
    caller = subprocess.Popen(expand(case.caller, source), cwd=caller_dir, stdin=sock.fileno(),
                              stdout=sock.fileno(), stderr=subprocess.DEVNULL)
    sock.close()
    status, _ = wait_cpu(caller)
    elapsed = time.monotonic() - t0
    deadline = time.monotonic() + 30
    while True:
        pid, wstatus, usage = os.wait4(server.pid, os.WNOHANG)
        if pid:
            server.returncode = os.waitstatus_to_exitcode(wstatus)
            break
        if time.monotonic() > deadline:
            server.kill()
            raise SystemExit("%s behind socat: the program did not end" % case.name)
        time.sleep(0.005)
    cpu = usage.ru_utime + usage.ru_stime
    if status not in (0, 141) or server.returncode != 0:
        raise SystemExit("%s behind socat: %d / %d" % (case.name, status, server.returncode))
    check_result(case, source, caller_dir, host_dir, "behind socat")
    return elapsed, elapsed, cpu


def echo_ms(c, count, erased="\b \b"):
    """Round trips of count keystrokes at a prompt that echoes: a letter timed, DEL untimed
    (erased: what the far end answers DEL with)."""
    rtts = []
    for _ in range(count):
        start = time.perf_counter()
        c.send("Z")
        c.expect("Z")
        rtts.append(1000 * (time.perf_counter() - start))
        c.send(b"\x7f")
        c.expect(erased)
    return rtts


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * share))]


def direct_pair(over_tcp):
    """The direct pair's connection: a socket pair, or a loopback TCP connection as the host's."""
    if not over_tcp:
        return socket.socketpair()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    a = socket.create_connection(listener.getsockname())
    b, _ = listener.accept()
    listener.close()
    return a, b


# The other sides of the comparison: the connection over loopback TCP (else a socket pair), and
# the floor program in the host's place (else lrzsz).
OTHER_SIDES = {"direct": (False, False), "direct-tcp": (True, False), "floor": (True, True),
               "floor spin": (True, True)}


def run_direct(case, sources, caller_dir, host_dir, mode, side, sshd):
    """(engine's time, user's time, CPU) of one transfer on a yardstick."""
    empty_dir(caller_dir)
    if side in ("sshd -T", "sshd pty"):
        return run_sshd(case, sources, caller_dir, host_dir, sshd, side == "sshd pty")
    if side in ("socat", "socat fork"):
        return run_socat(case, sources, caller_dir, host_dir, side == "socat")
    over_tcp, floor = OTHER_SIDES[side]
    source = sources[case.size]
    counterpart_argv = case.floor if floor else case.counterpart
    if side == "floor spin":
        counterpart_argv = [counterpart_argv[0], "spin"] + counterpart_argv[1:]
    caller_argv = expand(case.caller, source)
    if mode == "TELNET":
        caller_argv = [RELAY, "raw"] + caller_argv
    a, b = direct_pair(over_tcp)
    counterpart = subprocess.Popen(expand(counterpart_argv, source), cwd=host_dir, stdin=a.fileno(),
                                   stdout=a.fileno(), stderr=subprocess.DEVNULL)
    t0 = time.monotonic()
    caller = subprocess.Popen(caller_argv, cwd=caller_dir, stdin=b.fileno(),
                              stdout=b.fileno(), stderr=subprocess.DEVNULL)
    a.close()
    b.close()
    status, _ = wait_cpu(caller)
    elapsed = time.monotonic() - t0
    cstatus, cpu = wait_cpu(counterpart)
    if status != 0 or cstatus != 0:
        raise SystemExit("%s directly: %d / %d" % (case.name, status, cstatus))
    check_result(case, source, caller_dir, host_dir, "directly")
    return elapsed, elapsed, cpu


def per_round(mine, theirs):
    """The median of the rounds' own ratios: a slow spell of the machine that spans one round
    weighs on both sides of it alike."""
    if len(mine) != len(theirs) or not mine:
        return ""
    return " (median of the rounds' ratios %.2f)" % statistics.median(a / b for a, b in zip(mine, theirs) if b)


def summary(values):
    return statistics.median(values), min(values), max(values)


def fmt(values):
    m, lo, hi = summary(values)
    return "%6.2f s [%.2f..%.2f]" % (m, lo, hi)


def speed(theirs, mine):
    """Their time over mine: median [the worst pair..the best pair], and the rounds' own ratios."""
    m = statistics.median(theirs) / statistics.median(mine)
    text = "%.2f [%.2f..%.2f]" % (m, min(theirs) / max(mine), max(theirs) / min(mine))
    if len(theirs) == len(mine):
        text += " (rounds %.2f)" % statistics.median(a / b for a, b in zip(theirs, mine))
    return text


def report_case(case, mib, sides, hosts, times, failed, mode):
    label = case.name
    for d in sides:
        engine, cpu, user = times[d]
        print("  %-20s %-10s engine %s  user %s  CPU/MiB %5.1f ms"
              % (label, d, fmt(engine), fmt(user), 1000 * statistics.median(cpu) / mib))
        label = ""
    # The fair sshd of a case: the faster of -T and pty in its engine's time.
    sshds = [d for d in sides if d.startswith("sshd")]
    fair = min(sshds, key=lambda d: statistics.median(times[d][0])) if sshds else None
    for h, _ in hosts:
        engine, cpu, user = times[h]
        lost = failed[h]
        if not engine:
            print("  %-20s %-10s all %d transfers failed" % (label, h, lost))
            continue
        print("  %-20s %-10s engine %s  user %s  CPU/MiB %5.1f ms%s"
              % (label, h, fmt(engine), fmt(user), 1000 * statistics.median(cpu) / mib,
                 ", %d of %d failed" % (lost, lost + len(engine)) if lost else ""))
        label = ""
        if h == "host/TCP":
            front_cpu = times["host"][1]
            print("  %-20s   CPU/MiB on %s / on TCP %.2f%s" % (
                "", mode, statistics.median(front_cpu) / statistics.median(cpu), per_round(front_cpu, cpu)))
            continue
        if h == "host" and times.get("baseline", ([],))[0]:
            b_engine, b_cpu, b_user = times["baseline"]
            print("  %-20s   speed vs %-12s engine %s  user %s  CPU/MiB host/baseline %.2f" % (
                "", "baseline", speed(b_engine, engine), speed(b_user, user),
                statistics.median(cpu) / statistics.median(b_cpu)))
        for d in sides:
            if d.startswith("sshd") and d != fair:
                continue
            print("  %-20s   speed vs %-12s engine %s  user %s" % (
                "", d + (" (fair)" if d == fair else ""), speed(times[d][0], engine), speed(times[d][2], user)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--mib", type=float, default=8)
    parser.add_argument("--small-mib", type=float, default=1)
    parser.add_argument("--zmodem-mib", type=float, default=32)
    parser.add_argument("--modes", default="TCP,TELNET")
    parser.add_argument("--cases", default="")
    parser.add_argument("--baseline", default="")
    parser.add_argument("--floor", action="store_true",
                        help="the least program reached over loopback TCP in the host's place, in the same rounds")
    parser.add_argument("--direct-tcp", action="store_true",
                        help="the direct pair also over loopback TCP (as the host is reached), in the same rounds")
    parser.add_argument("--sshd", action="store_true",
                        help="on SSH, OpenSSH's sshd running lrzsz in the host's place, with ssh -T and with a "
                             "pseudo-terminal, in the same rounds; the faster of the two is the fair sshd of a case")
    parser.add_argument("--socat", action="store_true",
                        help="on TCP, the host side's program behind socat over loopback TCP: with nofork "
                             "(the program on the connection itself) and forking (socat relays), in the same rounds")
    parser.add_argument("--tcp-beside", action="store_true",
                        help="on a front other than TCP, the same host over its TCP front too, in the same "
                             "rounds (its CPU per MiB against the front's)")
    parser.add_argument("--each", action="store_true",
                        help="every transfer's time and CPU as it ends, to see the spread of the rounds")
    parser.add_argument("--echo", type=int, default=0,
                        help="keystrokes timed at the host's menu (and at cat behind sshd) in every round")
    args = parser.parse_args()
    chosen = [c for c in CASES if not args.cases or c.name in args.cases.split(",")]

    for program, source in ((RELAY, "line_caller.cpp"), (FLOOR, "xmodem_floor.cpp")):
        source = os.path.join(ROOT, "bench", source)
        if not os.path.exists(program) or os.path.getmtime(program) < os.path.getmtime(source):
            subprocess.check_call(["g++", "-std=c++17", "-O2", source, "-o", program])
    work = tempfile.mkdtemp(prefix="corvella-bench-")
    try:
        mibs = {"big": args.mib, "small": args.small_mib, "zmodem": args.zmodem_mib}
        sources = {}
        for size, mib in mibs.items():
            sources[size] = os.path.join(work, size + ".bin")
            with open(sources[size], "wb") as f:
                f.write(os.urandom(int(mib * MIB)))
        caller_dir = os.path.join(work, "caller")
        host_dir = os.path.join(work, "direct")
        os.mkdir(caller_dir)
        os.mkdir(host_dir)
        print("%g MiB (XMODEM-CRC %g MiB, ZMODEM %g MiB), random, loopback, %d rounds alternated; median "
              "[min..max]. engine: the caller's program start to its exit; user: the menu choice (on "
              "sshd the client's start, on socat and direct the program's start) to the same exit"
              % (args.mib, args.small_mib, args.zmodem_mib, args.rounds))
        hosts = [("host", harness.BINARY)] + ([("baseline", args.baseline)] if args.baseline else [])
        host_binary = harness.BINARY
        sides = ["direct"] + (["direct-tcp"] if args.direct_tcp else [])
        sides += ["floor", "floor spin"] if args.floor else []

        for mode in args.modes.split(","):
            mode_hosts = hosts + ([("host/TCP", host_binary)] if args.tcp_beside and mode != "TCP" else [])
            benches = []
            sshd = sshd_caller = None
            mode_sides = sides + (["sshd -T", "sshd pty"] if args.sshd and mode == "SSH" else [])
            mode_sides += ["socat", "socat fork"] if args.socat and mode == "TCP" else []

            def sides_of(case):
                return [d for d in mode_sides if not d.startswith("floor") or case.floor]
            echoes = {name: [] for name in [h for h, _ in hosts] + (["sshd"] if args.sshd and mode == "SSH" else [])}
            try:
                for name, binary in mode_hosts:
                    benches.append(Bench("TCP" if name == "host/TCP" else mode, sources, work, binary))
                if args.sshd and mode == "SSH":
                    sshd = Sshd(work)
                    if args.echo:
                        sshd_caller = harness.SshCaller(sshd.port, sshd.user, options=sshd.options,
                                                        command=["stty sane && exec cat"])
                # per case and side or host: ([engine's times], [CPU], [user's times])
                times = {c.name: {k: ([], [], []) for k in mode_sides + [h for h, _ in mode_hosts]} for c in chosen}
                failed = {c.name: {h: 0 for h, _ in mode_hosts} for c in chosen}
                for r in range(args.rounds):
                    if args.echo:
                        callers = [(h, b.c) for (h, _), b in zip(hosts, benches)]
                        callers += [("sshd", sshd_caller)] if sshd_caller else []
                        shift = r % len(callers)
                        for name, caller in callers[shift:] + callers[:shift]:
                            echoes[name] += echo_ms(caller, args.echo)
                    for case in chosen:
                        runs = [(d, None) for d in sides_of(case)]
                        runs += list(zip([h for h, _ in mode_hosts], benches))
                        # A different order each round, so that no side always goes first.
                        shift = r % len(runs)
                        for name, bench in runs[shift:] + runs[:shift]:
                            if bench is None:
                                done = run_direct(case, sources, caller_dir, host_dir, mode, name, sshd)
                            else:
                                done = bench.run_host(case, caller_dir)
                                if done is None:
                                    failed[case.name][name] += 1
                                    continue
                            t, user, cpu = done
                            engine_times, cpus, user_times = times[case.name][name]
                            engine_times.append(t)
                            cpus.append(cpu)
                            user_times.append(user)
                            if args.each:
                                print("    round %d  %-20s %-10s %6.2f s  user %6.2f s  CPU/MiB %6.1f ms"
                                      % (r + 1, case.name, name, t, user, 1000 * cpu / mibs[case.size]), flush=True)
                firsts = {h: [b.first_answer_ms(caller_dir) for _ in range(3)]
                          for (h, _), b in zip(mode_hosts, benches)}
            finally:
                for b in benches:
                    b.close()
                if sshd_caller:
                    sshd_caller.hang_up()
                if sshd:
                    sshd.close()
            print("%s:" % mode)
            for case in chosen:
                report_case(case, mibs[case.size], sides_of(case), mode_hosts, times[case.name],
                            failed[case.name], mode)
            for name, rtts in echoes.items():
                if rtts:
                    print("  echo at %-10s %d keys: p50 %.3f ms, p99 %.3f ms, max %.3f ms"
                          % ("the menu" if name != "sshd" else "sshd+cat", len(rtts),
                             statistics.median(rtts), percentile(rtts, 0.99), max(rtts))
                          + ("" if name == "sshd" else " (%s)" % name))
            for h, _ in mode_hosts:
                print("  %s: rx started at once: first block %.0f ms after its first request (median of 3: %s)"
                      % (h, statistics.median(firsts[h]), ", ".join("%.0f" % v for v in firsts[h])))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
