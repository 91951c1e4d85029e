#!/usr/bin/env python3
"""Several callers at once on a host of NODES:n, against n separate socat + lrzsz pairs.

    python3 bench/nodes.py [--nodes 1,4,16,32] [--mib N] [--keys N] [--rss] [--fronts TELNET,SSH,WEB]

For each n: build/corvella runs headless with NODES:n behind a TELNET, an SSH and a WEB front;
n callers (TELNET, SSH and WEB in turn) log on, all start a 1K-XMODEM download of the same
random file, and their rx programs (behind bench_line_caller on TELNET, the OpenSSH client on
SSH, bench_ws_caller on WEB) start at the same moment: each caller's time from the start to its
rx's exit, and the total throughput (n files over the time until the last ends). Then n pairs of
socat + lrzsz (sx -k over loopback TCP to rx -c) run at once in the same way. Then, with n > 1,
the first caller stays at the menu while the other n - 1 download: the keystroke echo there
(a letter timed to its echo, DEL untimed), p50 and p99. --rss adds the resident memory of the
exchange and of each node with every node idle (run it with --nodes 32). --fronts sets the
callers' fronts (all of them one front, to see what that front costs).
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, HERE)

import harness  # noqa: E402
import host_transfer  # noqa: E402

MIB = 1024 * 1024
LINE_CALLER = os.path.join(ROOT, "build", "bench_line_caller")
WS_CALLER = os.path.join(ROOT, "build", "bench_ws_caller")
MODES = ("TELNET", "SSH", "WEB")


def built(program, source):
    source = os.path.join(HERE, source)
    if not os.path.exists(program) or os.path.getmtime(program) < os.path.getmtime(source):
        subprocess.check_call(["g++", "-std=c++17", "-O2", source, "-o", program])


def nodes_of(pid):
    found = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found[int(entry)] = True
            except (OSError, ValueError, IndexError):
                pass
    return list(found)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def ended_times(procs, t0, what):
    """Each process's seconds from t0 to its own exit (waited for each on a thread of its own: a
    wait in turn would give a quick one the time of a slow one before it)."""
    times = [None] * len(procs)

    def wait(i):
        procs[i].wait()
        times[i] = time.monotonic() - t0

    waiters = [threading.Thread(target=wait, args=(i,)) for i in range(len(procs))]
    for w in waiters:
        w.start()
    for w in waiters:
        w.join()
    for p in procs:
        if p.returncode != 0:
            raise SystemExit("%s ended with %d" % (what, p.returncode))
    return times


class NodesHost:
    def __init__(self, n, source):
        self.boot = harness.BootDir(mode="TELNET", extra_lines=("NODES:%d" % n,))
        self.ports = {"TELNET": self.boot.port, "SSH": harness.free_port(), "WEB": harness.free_port()}
        cfg = self.boot.read("CORVELLA.CFG")
        telnet = "TELNET:127.0.0.1:%d" % self.boot.port
        fronts = "%s,SSH:127.0.0.1:%d,WEB:127.0.0.1:%d" % (telnet, self.ports["SSH"], self.ports["WEB"])
        self.boot.write("CORVELLA.CFG", cfg.replace("DEVICE:" + telnet, "DEVICE:" + fronts))
        os.link(source, os.path.join(self.boot.path, "FILES", "BIG.BIN"))
        self.host = harness.Host(self.boot)
        deadline = time.monotonic() + 60
        # (NODES:1 is the host of one process, no exchange)
        while n > 1 and len(nodes_of(self.host.proc.pid)) < n:
            if time.monotonic() > deadline:
                raise SystemExit("the nodes did not start")
            time.sleep(0.2)
        self.callers = [None] * n
        threads = [threading.Thread(target=self.dial, args=(i,)) for i in range(n)]
        for t in threads:
            t.start()
            time.sleep(0.3)  # each to a free node in turn
        for t in threads:
            t.join()
        if any(c is None for c in self.callers):
            raise SystemExit("not every caller got to the menu")

    def dial(self, i):
        mode = MODES[i % len(MODES)]
        port = self.ports[mode]
        if mode == "SSH":
            c = harness.SshCaller(port)
        elif mode == "WEB":
            c = harness.ProgramCaller(port, [WS_CALLER, str(port)])
        else:
            c = harness.Caller(port, telnet=True)
        c.mode = mode
        c.answered()
        c.log_on("Guest Caller guest")
        c.past_bulletin()
        c.menu()
        self.callers[i] = c

    def downloads(self, callers):
        """Every caller's download at once: each one's seconds, and the seconds until the last."""
        for c in callers:
            c.line("D BIG.BIN")
            c.expect("Enter a number : ")
            c.line("2")
        for c in callers:
            c.expect(host_transfer.BEGIN_DOWN, timeout=60)
        time.sleep(host_transfer.DRAIN_S)
        procs = []
        t0 = time.monotonic()
        for i, c in enumerate(callers):
            argv = ["rx", "-c", "got%d.bin" % i]
            if c.mode == "TELNET":
                argv = [LINE_CALLER, "telnet"] + argv
            c.sock.setblocking(True)
            procs.append(subprocess.Popen(argv, cwd=self.boot.path, stdin=c.sock.fileno(), stdout=c.sock.fileno(),
                                          stderr=subprocess.DEVNULL))
        times = ended_times(procs, t0, "rx through the host")
        total = max(times)
        for i, c in enumerate(callers):
            c.sock.setblocking(False)
            try:
                c.expect("Press <ENTER> to Continue...", timeout=10)
            except AssertionError:
                pass
            c.line("")
            c.menu()
            os.remove(os.path.join(self.boot.path, "got%d.bin" % i))
        return times, total

    def close(self):
        for c in self.callers:
            if c:
                c.hang_up()
        self.host.terminate(60)
        self.host.close()
        self.boot.cleanup()


def socat_pairs(n, source, work):
    """n pairs of sx -k and rx -c over loopback TCP through socat, at once."""
    senders, receivers = [], []
    for i in range(n):
        port = harness.free_port()
        senders.append(subprocess.Popen(["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port,
                                         "EXEC:sx -k %s" % source], cwd=work,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        receivers.append(port)
    time.sleep(0.5)
    procs = []
    t0 = time.monotonic()
    for i, port in enumerate(receivers):
        procs.append(subprocess.Popen(["socat", "TCP:127.0.0.1:%d" % port, "EXEC:rx -c pair%d.bin" % i], cwd=work,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    times = ended_times(procs, t0, "socat + rx")
    total = max(times)
    for s in senders:
        s.wait()
    for i in range(n):
        os.remove(os.path.join(work, "pair%d.bin" % i))
    return times, total


def spread(values):
    return "median %.2f s [%.2f..%.2f]" % (statistics.median(values), min(values), max(values))


def main():
    global MODES
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", default="1,4,16,32")
    parser.add_argument("--mib", type=float, default=4)
    parser.add_argument("--keys", type=int, default=300)
    parser.add_argument("--rss", action="store_true")
    parser.add_argument("--fronts", default=",".join(MODES),
                        help="the callers' fronts in turn (TELNET, SSH, WEB): one alone shows its own cost")
    args = parser.parse_args()
    MODES = tuple(args.fronts.upper().split(","))
    if any(m not in ("TELNET", "SSH", "WEB") for m in MODES):
        raise SystemExit("--fronts takes TELNET, SSH and WEB")
    built(LINE_CALLER, "line_caller.cpp")
    built(WS_CALLER, "ws_caller.cpp")
    work = tempfile.mkdtemp(prefix="corvella-nodes-")
    source = os.path.join(work, "big.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(int(args.mib * MIB)))
    mib = args.mib
    for n in (int(x) for x in args.nodes.split(",")):
        host = NodesHost(n, source)
        try:
            if args.rss and n > 1:
                time.sleep(2)
                nodes = nodes_of(host.host.proc.pid)
                sizes = [rss_kib(p) for p in nodes]
                print("n=%d idle: exchange RSS %d KiB; nodes RSS median %d KiB [%d..%d], all nodes %d KiB"
                      % (n, rss_kib(host.host.proc.pid), statistics.median(sizes), min(sizes), max(sizes),
                         sum(sizes)), flush=True)
            times, total = host.downloads(host.callers)
            pair_times, pair_total = socat_pairs(n, source, work)
            print("n=%2d  host:  %6.1f MiB/s total, each caller %s" % (n, n * mib / total, spread(times)), flush=True)
            for mode in MODES:
                own = [t for c, t in zip(host.callers, times) if c.mode == mode]
                if own:
                    print("             %-6s callers %s" % (mode, spread(own)), flush=True)
            print("      pairs: %6.1f MiB/s total, each pair   %s   host/pairs %.2f"
                  % (n * mib / pair_total, spread(pair_times), pair_total / total), flush=True)
            idle = host.callers[0]
            if n > 1:
                result = {}
                busy = threading.Thread(target=lambda: result.update(t=host.downloads(host.callers[1:])))
                busy.start()
                time.sleep(host_transfer.DRAIN_S + 0.5)
                rtts = []
                while busy.is_alive() and len(rtts) < args.keys:
                    rtts += host_transfer.echo_ms(idle, 10)
                busy.join()
                label = "while %d transfer" % (n - 1)
            else:
                rtts = host_transfer.echo_ms(idle, args.keys)
                label = "alone"
            print("      echo at the idle node %s: p50 %.3f ms  p99 %.3f ms  (%d keys)"
                  % (label, host_transfer.percentile(rtts, 0.5), host_transfer.percentile(rtts, 0.99), len(rtts)),
                  flush=True)
        finally:
            host.close()


if __name__ == "__main__":
    main()
