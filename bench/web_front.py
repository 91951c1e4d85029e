#!/usr/bin/env python3
"""The WEB line beside the raw TCP line and beside a WebSocket yardstick, side by side in one run.

    python3 bench/web_front.py [--rounds N] [--mib N] [--keys N] [--baseline BINARY]

Hosts run at once, each with a caller logged on at the menu: two with DEVICE:TCP: (the
caller's own connection, and the same behind socat, a relay process as the WEB callers have),
and two with DEVICE:WEB: (build/bench_ws_caller from bench/ws_caller.cpp, a relay that costs
next to nothing, as a browser's page would, and tests/support/ws_caller.py, the tests' caller on
Python's websockets); with --baseline a second WEB host of an older build. Every round runs, on
each line in turn (the order alternates), a 1K-XMODEM download of the same random file by lrzsz's
rx (timed from its start to its exit; the file that arrived is compared with the source), and
then the keystroke echo at the menu prompt: one letter timed to its echo, then DEL, whose erasure
is awaited untimed. CPU per MiB is the host's (all its threads).

The yardstick of a program behind a WebSocket: ttyd would be the one a user picks, but it is not
packaged for this Debian release (its row is left out, with a note, when it is not installed, as
its framing is its own); in its place websockify (Debian's) relays the same bench_ws_caller to
socat, which runs sx -k itself on the TCP connection (nofork), and for the echo cat. Its CPU is
websockify's, socat's and the program's.
"""

import argparse
import os
import shutil
import socket
import statistics
import sys
import tempfile
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import host_transfer  # noqa: E402

harness = host_transfer.harness
MIB = 1024 * 1024
ROOT = os.path.dirname(HERE)
RELAY = os.path.join(ROOT, "build", "bench_ws_caller")
WEBSOCKIFY = "/usr/bin/websockify"


def cheap_caller(port):
    return harness.ProgramCaller(port, [RELAY, str(port)])


def socat_caller(port):
    return harness.ProgramCaller(port, ["socat", "-", "TCP:127.0.0.1:%d,nodelay" % port])


def install_websockify():
    """Debian's websockify."""
    host_transfer.install_program(WEBSOCKIFY, "websockify", "the yardstick")


def wait_port(port, proc):
    deadline = time.monotonic() + 10
    while not harness.listening(port):
        if time.monotonic() > deadline or proc.poll() is not None:
            raise SystemExit("%s did not listen on %d" % (proc.args[0], port))
        time.sleep(0.01)


class Websockify:
    """websockify on a loopback port in front of a socat that runs one program (nofork) per
    connection on another."""

    def __init__(self, program, cwd):
        install_websockify()
        self.cwd = cwd
        self.program = program
        self.target = host_transfer.free_port()
        self.port = host_transfer.free_port()
        self.proc = subprocess.Popen([WEBSOCKIFY, "127.0.0.1:%d" % self.port, "127.0.0.1:%d" % self.target],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, self.proc)

    def serve(self, argv):
        """socat waiting for the one connection on which it becomes argv."""
        command = " ".join(argv)
        for c in ",:!":
            command = command.replace(c, "\\" + c)
        server = subprocess.Popen(["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % self.target,
                                   "EXEC:%s,nofork" % command], cwd=self.cwd, stderr=subprocess.DEVNULL)
        wait_port(self.target, server)
        return server

    def cpu_s(self):
        return host_transfer.host_cpu_s(self.proc.pid)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def run_websockify(ws, source, caller_dir):
    """rx through bench_ws_caller and websockify to sx -k behind socat: (time, CPU)."""
    host_transfer.empty_dir(caller_dir)
    server = ws.serve(["sx", "-k", source])
    cpu0 = ws.cpu_s()
    ours, theirs = socket.socketpair()
    relay = subprocess.Popen([RELAY, str(ws.port)], stdin=theirs, stdout=theirs, stderr=subprocess.DEVNULL)
    theirs.close()
    t0 = time.monotonic()
    caller = subprocess.Popen(["rx", "-c", "got.bin"], cwd=caller_dir, stdin=ours.fileno(), stdout=ours.fileno(),
                              stderr=subprocess.DEVNULL)
    status, _ = host_transfer.wait_cpu(caller)
    elapsed = time.monotonic() - t0
    ours.close()
    sstatus, cpu = host_transfer.wait_cpu(server)
    try:
        relay.wait(10)
    except subprocess.TimeoutExpired:
        relay.kill()
        relay.wait()
    if status not in (0, 141) or sstatus != 0:
        raise SystemExit("download behind websockify: %d / %d" % (status, sstatus))
    case = next(c for c in host_transfer.CASES if c.name == "1K-XMODEM download")
    host_transfer.check_download(case, source, caller_dir, "behind websockify")
    # websockify's handler of the connection has ended and been reaped by then, as a rule.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        with open("/proc/%d/task/%d/children" % (ws.proc.pid, ws.proc.pid)) as f:
            if not f.read().strip():
                break
        time.sleep(0.01)
    return elapsed, cpu + ws.cpu_s() - cpu0


def echo_cat_ms(ws, count):
    """Keystrokes to cat behind websockify and socat: a letter timed to its echo, then DEL."""
    server = ws.serve(["cat"])
    c = cheap_caller(ws.port)
    try:
        return host_transfer.echo_ms(c, count, erased="\x7f")
    finally:
        c.hang_up()
        server.kill()
        server.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--mib", type=float, default=8)
    parser.add_argument("--keys", type=int, default=300)
    parser.add_argument("--baseline", default="", help="an older host binary on a WEB line of its own")
    args = parser.parse_args()
    case = next(c for c in host_transfer.CASES if c.name == "1K-XMODEM download")
    work = tempfile.mkdtemp(prefix="corvella-bench-")
    source_file = os.path.join(HERE, "ws_caller.cpp")
    if not os.path.exists(RELAY) or os.path.getmtime(RELAY) < os.path.getmtime(source_file):
        subprocess.check_call(["g++", "-std=c++17", "-O2", source_file, "-o", RELAY])
    binary = harness.BINARY
    lines = {"TCP": ("TCP", None, binary), "TCP/socat": ("TCP", socat_caller, binary),
             "WEB": ("WEB", cheap_caller, binary), "WEB/py": ("WEB", None, binary)}
    if args.baseline:
        lines["WEB/base"] = ("WEB", cheap_caller, args.baseline)
    modes = list(lines) + ["websockify"]
    if shutil.which("ttyd") is None:
        print("ttyd is not installed (not packaged for this Debian release): no ttyd row")
    benches = {}
    ws = None
    try:
        source = os.path.join(work, "big.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(int(args.mib * MIB)))
        caller_dir = os.path.join(work, "caller")
        os.mkdir(caller_dir)
        for mode, (device, dial, program) in lines.items():
            benches[mode] = host_transfer.Bench(device, {"big": source}, work, program, dial)
        ws = Websockify(["sx", "-k", source], work)
        transfer = {m: [] for m in modes}
        cpu = {m: [] for m in modes}
        echo = {m: [] for m in modes}
        for r in range(args.rounds):
            order = modes[r % len(modes):] + modes[:r % len(modes)]
            for mode in order:
                if mode == "websockify":
                    elapsed, used = run_websockify(ws, source, caller_dir)
                else:
                    elapsed, _, used = benches[mode].run_host(case, caller_dir)
                transfer[mode].append(elapsed)
                cpu[mode].append(used)
            for mode in order:
                if mode == "websockify":
                    echo[mode] += echo_cat_ms(ws, args.keys)
                else:
                    echo[mode] += host_transfer.echo_ms(benches[mode].c, args.keys)
        print("1K-XMODEM download of %g MiB and keystroke echo at the menu (websockify: at cat), %d rounds, "
              "alternated; median [min..max]" % (args.mib, args.rounds))
        for mode in modes:
            t = transfer[mode]
            print("  %-10s download %6.2f s [%.2f..%.2f]  CPU/MiB %5.1f ms  echo p50 %.3f ms  p99 %.3f ms  (%d keys)"
                  % (mode, statistics.median(t), min(t), max(t), 1000 * statistics.median(cpu[mode]) / args.mib,
                     host_transfer.percentile(echo[mode], 0.5), host_transfer.percentile(echo[mode], 0.99), len(echo[mode])))
        for mode in modes[1:]:
            print("  %-10s against TCP: time %.2f, CPU/MiB %.2f (rounds %.2f), echo p50 %.2f"
                  % (mode, statistics.median(transfer[mode]) / statistics.median(transfer["TCP"]),
                     statistics.median(cpu[mode]) / statistics.median(cpu["TCP"]),
                     statistics.median(a / b for a, b in zip(cpu[mode], cpu["TCP"])),
                     host_transfer.percentile(echo[mode], 0.5) / host_transfer.percentile(echo["TCP"], 0.5)))
        for mode in [m for m in ("WEB", "WEB/base") if m in lines]:
            print("  %-10s against websockify: speed %.2f (rounds %.2f), CPU/MiB %.2f, echo p50 %.2f"
                  % (mode, statistics.median(transfer["websockify"]) / statistics.median(transfer[mode]),
                     statistics.median(a / b for a, b in zip(transfer["websockify"], transfer[mode])),
                     statistics.median(cpu[mode]) / statistics.median(cpu["websockify"]),
                     host_transfer.percentile(echo[mode], 0.5) / host_transfer.percentile(echo["websockify"], 0.5)))
    finally:
        for b in benches.values():
            b.close()
        if ws:
            ws.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
