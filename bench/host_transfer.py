"""Transfers through the whole running host against the same lrzsz programs directly.

    python3 bench/host_transfer.py [--rounds N] [--mib N] [--small-mib N] [--zmodem-mib N]
                                   [--modes TCP,TELNET,SSH,WEB] [--cases NAME,...] [--baseline BINARY]
                                   [--direct-tcp] [--floor] [--sshd] [--tcp-beside] [--echo N]

build/corvella runs headless on a loopback port (raw TCP, then TELNET, then SSH when asked). A
caller logs on and, for each case, starts the host's side (a download or upload menu entry) and
then its own program: on TCP the program gets the connection itself as standard input and
output; on TELNET it runs behind build/bench_line_caller, which plays the telnet client; on SSH
it gets the OpenSSH client's standard input and output (ssh -tt -e none); on WEB those of the
WebSocket caller (tests/support/ws_caller.py). The same program pair
then runs directly over a socket pair, and with --direct-tcp also over loopback TCP (as the host
is reached, which costs both programs more per block); on TELNET the direct caller runs behind
the same relay (passing bytes unchanged), so that both pairs have the same processes on the
caller's side. --floor adds bench/xmodem_floor.cpp in the host's place over loopback TCP (the
XMODEM cases): one send a block, one poll and one receive an answer, a table CRC, which is the
least a program reached over TCP can cost. --sshd adds, on SSH, OpenSSH's own server as the
yardstick: a private sshd (run as the current user with a configuration, a host key and an
authorized caller key of its own in a temporary directory) on a loopback port, which runs the
lrzsz program of the host's side as the command of the same OpenSSH client (ssh -T: the program
gets the channel through sshd's pipes; a pseudo-terminal costs sshd's uploads several times
more). Its CPU is the server's (the session's processes and the program). --echo N times N
keystrokes (a letter, then DEL untimed) at the host's menu in every round and, with --sshd, at
`cat` behind sshd. Host and direct runs alternate in every round. --baseline names a second host binary (an older
build) that runs in the same rounds, for figures before and after a change. --tcp-beside runs the
host over its TCP front as well in the same rounds (on SSH, TELNET or WEB), for the CPU per MiB
that the front costs against TCP measured side by side.

Each run is timed from the start of the caller's program to its exit. The built-in XMODEM
transfers start the caller's program after the host's one-second drain of stale input, as a
caller does who starts it on the "Begin your ..." text and a second later; ZMODEM starts at once.
CPU per MiB is the host's (all its threads and the batch file's program) against the program on
the other side of the direct pair (sx for a download, rx for an upload).

The last case starts rx at once on the "Begin your Download" text and reports how long its first
CRC request waits for the first block.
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
        harness.BINARY = binary
        self.host = harness.Host(self.boot)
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
        if case.upload:
            self.uploads += 1
            line = "U UP%d.BIN" % self.uploads
        else:
            line = "D %s.BIN" % case.size.upper()
        self.c.line(line)
        self.c.expect("Enter a number : ")
        self.c.line(case.choice)
        self.c.expect(case.begin)

    def back_to_menu(self, wait=3):
        # The caller's program may have read some of the host's closing text.
        try:
            self.c.expect(PRESS_ENTER, timeout=wait)
        except AssertionError:
            pass
        self.c.line("")
        self.c.menu()

    def run_host(self, case, caller_dir):
        source = self.sources[case.size]
        self.start_host_side(case)
        time.sleep(case.wait)
        argv = self.caller_argv(expand(case.caller, source))
        sock = self.c.sock
        sock.setblocking(True)
        cpu0 = host_cpu_s(self.host.proc.pid)
        t0 = time.monotonic()
        proc = subprocess.Popen(argv, cwd=caller_dir, stdin=sock.fileno(), stdout=sock.fileno(),
                                stderr=subprocess.DEVNULL)
        status, _ = wait_cpu(proc)
        elapsed = time.monotonic() - t0
        sock.setblocking(False)
        # After a failed transfer the host's program gives up in its own time.
        self.back_to_menu(3 if status == 0 else 90)
        cpu = host_cpu_s(self.host.proc.pid) - cpu0
        if status != 0:
            print("  %s: %s through the host ended with %d" % (case.name, argv[0], status), flush=True)
            return None
        if case.upload:
            self.check_upload(case, source)
        return elapsed, cpu

    def check_upload(self, case, source):
        got_path = os.path.join(self.files, "UP%d.BIN" % self.uploads)
        with open(got_path, "rb") as f:
            got = f.read()
        with open(source, "rb") as f:
            want = f.read()
        if got[:len(want)] != want:
            raise SystemExit("%s: the host's file does not hold what was sent" % case.name)
        os.remove(got_path)

    def first_answer_ms(self, caller_dir):
        """rx started at once on the begin text: ms from its first request to the first block."""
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


def install_sshd():
    """OpenSSH's server (Debian's openssh-server), installed here when it is missing."""
    if os.path.exists(SSHD):
        return
    if os.getuid() != 0:
        raise SystemExit("--sshd needs %s: apt-get install openssh-server (as root)" % SSHD)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    if subprocess.call(["apt-get", "install", "-y", "openssh-server"], env=env) != 0:
        subprocess.check_call(["apt-get", "update"], env=env)
        subprocess.check_call(["apt-get", "install", "-y", "openssh-server"], env=env)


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

    def client_argv(self, command):
        """The client for a command that gets the channel itself (no pseudo-terminal)."""
        options = [o for o in harness.SSH_OPTIONS if o != "-tt"] + ["-T"]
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

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        self.log.close()


def run_sshd(case, sources, caller_dir, host_dir, sshd):
    """The caller's program against the host side's program behind sshd, started once the
    remote command says it runs (as on the host's begin text)."""
    source = sources[case.size]
    remote = "cd %s && echo READY && exec %s" % (
        shlex.quote(host_dir), shlex.join(expand(case.counterpart, source)))
    ours, theirs = socket.socketpair()
    cpu0 = sshd.cpu_s()
    client = subprocess.Popen(sshd.client_argv(remote), stdin=theirs, stdout=theirs,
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
    t0 = time.monotonic()
    caller = subprocess.Popen(expand(case.caller, source), cwd=caller_dir, stdin=ours.fileno(),
                              stdout=ours.fileno(), stderr=subprocess.DEVNULL)
    status, _ = wait_cpu(caller)
    elapsed = time.monotonic() - t0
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
    if case.upload:
        got = os.path.join(host_dir, "got.bin" if "got.bin" in case.counterpart else os.path.basename(source))
        with open(got, "rb") as f, open(source, "rb") as want:
            if f.read(os.path.getsize(source)) != want.read():
                raise SystemExit("%s behind sshd: the file that arrived is not the one sent" % case.name)
        os.remove(got)
    return elapsed, sshd.cpu_s() - cpu0


def echo_ms(c, count):
    """Round trips of count keystrokes at a prompt that echoes: a letter timed, DEL untimed."""
    rtts = []
    for _ in range(count):
        start = time.perf_counter()
        c.send("Z")
        c.expect("Z")
        rtts.append(1000 * (time.perf_counter() - start))
        c.send(b"\x7f")
        c.expect("\b \b")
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
OTHER_SIDES = {"direct": (False, False), "direct-tcp": (True, False), "floor": (True, True)}


def run_direct(case, sources, caller_dir, host_dir, mode, side, sshd):
    if side == "sshd":
        return run_sshd(case, sources, caller_dir, host_dir, sshd)
    over_tcp, floor = OTHER_SIDES[side]
    source = sources[case.size]
    counterpart_argv = case.floor if floor else case.counterpart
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
    return elapsed, cpu


def per_round(mine, theirs):
    """The median of the rounds' own ratios: a slow spell of the machine that spans one round
    weighs on both sides of it alike."""
    if len(mine) != len(theirs) or not mine:
        return ""
    return " (median of the rounds' ratios %.2f)" % statistics.median(a / b for a, b in zip(mine, theirs) if b)


def summary(values):
    return statistics.median(values), min(values), max(values)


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
                        help="on SSH, OpenSSH's sshd running lrzsz in the host's place, in the same rounds")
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
        print("%g MiB (XMODEM-CRC %g MiB, ZMODEM %g MiB), random, loopback, %d rounds; times from the "
              "caller's program start to its exit: median [min..max]"
              % (args.mib, args.small_mib, args.zmodem_mib, args.rounds))
        hosts = [("host", harness.BINARY)] + ([("baseline", args.baseline)] if args.baseline else [])
        host_binary = harness.BINARY
        sides = ["direct"] + (["direct-tcp"] if args.direct_tcp else []) + (["floor"] if args.floor else [])

        for mode in args.modes.split(","):
            mode_hosts = hosts + ([("host/TCP", host_binary)] if args.tcp_beside and mode != "TCP" else [])
            benches = []
            sshd = sshd_caller = None
            mode_sides = sides + (["sshd"] if args.sshd and mode == "SSH" else [])

            def sides_of(case):
                return [d for d in mode_sides if d != "floor" or case.floor]
            echoes = {name: [] for name in [h for h, _ in hosts] + (["sshd"] if "sshd" in mode_sides else [])}
            try:
                for name, binary in mode_hosts:
                    benches.append(Bench("TCP" if name == "host/TCP" else mode, sources, work, binary))
                if "sshd" in mode_sides:
                    sshd = Sshd(work)
                    if args.echo:
                        sshd_caller = harness.SshCaller(sshd.port, sshd.user, options=sshd.options,
                                                        command=["stty sane && exec cat"])
                # per case: {"direct": ([times], [cpu]), "host": ..., "baseline": ...}
                times = {c.name: {k: ([], []) for k in mode_sides + [h for h, _ in mode_hosts]} for c in chosen}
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
                                t, cpu = run_direct(case, sources, caller_dir, host_dir, mode, name, sshd)
                            else:
                                done = bench.run_host(case, caller_dir)
                                if done is None:
                                    failed[case.name][name] += 1
                                    continue
                                t, cpu = done
                            times[case.name][name][0].append(t)
                            if args.each:
                                print("    round %d  %-20s %-10s %6.2f s  CPU/MiB %6.1f ms"
                                      % (r + 1, case.name, name, t, 1000 * cpu / mibs[case.size]), flush=True)
                            times[case.name][name][1].append(cpu)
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
                mib = mibs[case.size]
                for d in sides_of(case):
                    dt, dc = times[case.name][d]
                    dm, dlo, dhi = summary(dt)
                    print("  %-20s %-10s %6.2f s [%.2f..%.2f]  CPU/MiB %-5s %5.1f ms"
                          % (case.name if d == mode_sides[0] else "", d, dm, dlo, dhi,
                             {"floor": "floor", "sshd": "sshd"}.get(d, "lrzsz"),
                             1000 * statistics.median(dc) / mib))
                for h, _ in mode_hosts:
                    ht, hc = times[case.name][h]
                    lost = failed[case.name][h]
                    if not ht:
                        print("  %-20s %-10s all %d transfers failed" % ("", h, lost))
                        continue
                    hm, hlo, hhi = summary(ht)
                    ratios = []
                    if h == "host/TCP":
                        front_cpu = times[case.name]["host"][1]
                        ratios.append("CPU/MiB on %s / on TCP %.2f%s" % (
                            mode, statistics.median(front_cpu) / statistics.median(hc), per_round(front_cpu, hc)))
                    for d in sides_of(case) if h != "host/TCP" else []:
                        dt = times[case.name][d][0]
                        dm, dlo, dhi = summary(dt)
                        if d == "sshd":  # as a time against the yardstick's
                            ratios.append("time/sshd %.2f [%.2f..%.2f]%s" % (hm / dm, hlo / dhi, hhi / dlo, per_round(ht, dt)))
                        else:
                            ratios.append("%s %.2f [%.2f..%.2f]" % ("vs " + d, dm / hm, dlo / hhi, dhi / hlo))
                    print("  %-20s %-10s %6.2f s [%.2f..%.2f]  CPU/MiB host  %5.1f ms  %s%s%s"
                          % ("", h, hm, hlo, hhi, 1000 * statistics.median(hc) / mib,
                             "" if h == "host/TCP" else "speed ", ", ".join(ratios),
                             ", %d of %d failed" % (lost, lost + len(ht)) if lost else ""))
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
