#!/usr/bin/env python3
"""The WEB line beside the raw TCP line, measured side by side in one run.

    python3 bench/web_front.py [--rounds N] [--mib N] [--keys N]

Four hosts run at once, each with a caller logged on at the menu: two with DEVICE:TCP: (the
caller's own connection, and the same behind socat, a relay process as the WEB callers have),
and two with DEVICE:WEB: (build/bench_ws_caller from bench/ws_caller.cpp, a relay that costs
next to nothing, as a browser's page would, and tests/support/ws_caller.py, the tests' caller on
Python's websockets). Every round
runs, on each line in turn (the order alternates), a 1K-XMODEM download of the same random file
by lrzsz's rx (timed from its start to its exit), and then the keystroke echo at the menu prompt:
one letter timed to its echo, then DEL, whose erasure is awaited untimed. Medians over the rounds,
and the echo's p50/p99 over all keys.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import host_transfer  # noqa: E402

MIB = 1024 * 1024
ROOT = os.path.dirname(HERE)
RELAY = os.path.join(ROOT, "build", "bench_ws_caller")


def cheap_caller(port):
    return host_transfer.harness.ProgramCaller(port, [RELAY, str(port)])


def socat_caller(port):
    return host_transfer.harness.ProgramCaller(port, ["socat", "-", "TCP:127.0.0.1:%d,nodelay" % port])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--mib", type=float, default=8)
    parser.add_argument("--keys", type=int, default=300)
    args = parser.parse_args()
    case = next(c for c in host_transfer.CASES if c.name == "1K-XMODEM download")
    work = tempfile.mkdtemp(prefix="corvella-bench-")
    source_file = os.path.join(HERE, "ws_caller.cpp")
    if not os.path.exists(RELAY) or os.path.getmtime(RELAY) < os.path.getmtime(source_file):
        subprocess.check_call(["g++", "-std=c++17", "-O2", source_file, "-o", RELAY])
    lines = {"TCP": ("TCP", None), "TCP/socat": ("TCP", socat_caller), "WEB": ("WEB", cheap_caller),
             "WEB/py": ("WEB", None)}
    modes = list(lines)
    benches = {}
    try:
        source = os.path.join(work, "big.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(int(args.mib * MIB)))
        caller_dir = os.path.join(work, "caller")
        os.mkdir(caller_dir)
        for mode in modes:
            device, dial = lines[mode]
            benches[mode] = host_transfer.Bench(device, {"big": source}, work, host_transfer.harness.BINARY, dial)
        transfer = {m: [] for m in modes}
        echo = {m: [] for m in modes}
        for r in range(args.rounds):
            order = modes[r % len(modes):] + modes[:r % len(modes)]
            for mode in order:
                elapsed, _, _ = benches[mode].run_host(case, caller_dir)
                transfer[mode].append(elapsed)
            for mode in order:
                echo[mode] += host_transfer.echo_ms(benches[mode].c, args.keys)
        print("1K-XMODEM download of %g MiB and keystroke echo at the menu, %d rounds, alternated"
              % (args.mib, args.rounds))
        for mode in modes:
            t = transfer[mode]
            print("  %-9s download median %6.2f s [%.2f..%.2f]  echo p50 %.3f ms  p99 %.3f ms  (%d keys)"
                  % (mode, statistics.median(t), min(t), max(t), host_transfer.percentile(echo[mode], 0.5),
                     host_transfer.percentile(echo[mode], 0.99), len(echo[mode])))
        for mode in modes[1:]:
            print("  %s/TCP download %.2f, echo p50 %.2f"
                  % (mode, statistics.median(transfer[mode]) / statistics.median(transfer["TCP"]),
                     host_transfer.percentile(echo[mode], 0.5) / host_transfer.percentile(echo["TCP"], 0.5)))
    finally:
        for b in benches.values():
            b.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
