#!/usr/bin/env python3
"""Soak: many calls in a row to one host, by hand. Each call logs on and runs a command; every
tenth downloads a file with rx (every other one of those hangs up halfway); some callers hang
up at the menu or inside a command's pause; during every call a second caller dials and must be
told BUSY. The host's open descriptors, threads and resident memory are sampled every 50 calls,
and at the end every call must stand in the activity log once, with the right way off.

    python3 bench/soak.py [--calls 1000] [--mode TELNET|TCP] [--every 50]

A call cycle takes about 24 s (the answer's dots, the hang-up and the modem's restart), so 1000
calls take close to seven hours; Ctrl-C ends a run early with the figures of the calls done.
"""

import argparse
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from transfer_peer import Peer  # noqa: E402

USERS = (("Guest", "Caller", "guest"), ("Mary", "Member", "member"), ("Sam", "Sysop", "sysop"))
COMMANDS = ("L", "T REPORT.TXT", "V", "H")
PRESS_ENTER = "Press <ENTER> to Continue..."
DOWNLOAD_BYTES = 64 * 1024
BLOCK_WIRE_BYTES = 1 + 2 + 1024 + 2


def host_sample(pid):
    """Open descriptors, threads and resident kB of a running process."""
    fds = len(os.listdir("/proc/%d/fd" % pid))
    status = open("/proc/%d/status" % pid).read()
    threads = int(re.search(r"^Threads:\s+(\d+)", status, re.M).group(1))
    rss = int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1))
    return fds, threads, rss


def busy_check(port):
    """A second caller while the line is in use: BUSY, then the line closes."""
    c = harness.Caller(port, telnet=False)
    try:
        c.expect("BUSY\r\n", timeout=10)
        return c.wait_closed(timeout=10)
    finally:
        c.hang_up()


def kind_of(i):
    if i % 10 == 9:
        return "drop-transfer" if (i // 10) % 2 else "transfer"
    if i % 10 == 4:
        return "drop-menu"
    if i % 10 == 7:
        return "drop-pause"
    return "command"


def one_call(boot, i, local):
    """Call number i; returns the way off the log must show ("normally" or "abnormally") and
    how its download went (None without one)."""
    first, last, password = USERS[i % len(USERS)]
    c = harness.Caller(boot.port, telnet=boot.telnet)
    try:
        c.answered()
        if not busy_check(boot.port):
            raise AssertionError("call %d: the second caller was not hung up on" % i)
        c.log_on("%s %s %s" % (first, last, password))
        c.past_bulletin()
        c.menu()
        kind = kind_of(i)
        if kind == "drop-menu":
            c.hang_up()
            return "abnormally", None
        if kind == "drop-pause":
            c.line("H")
            c.expect(PRESS_ENTER)
            c.hang_up()
            return "abnormally", None
        if kind in ("transfer", "drop-transfer"):
            c.line("D DOWN.BIN")
            c.expect("Enter a number : ")
            c.line("2")  # 1K-XMODEM
            c.expect("\tBegin your Download... (CTRL-X to Abort)")
            if os.path.exists(os.path.join(local, "got.bin")):
                os.remove(os.path.join(local, "got.bin"))
            peer = Peer(c, ["rx", "-c", "got.bin"], local, timeout=120)
            try:
                if kind == "drop-transfer":
                    # The request and a few acknowledgements, then the caller is gone.
                    if peer.run(stop_after=4) is not None:
                        raise AssertionError("call %d: the download ended early" % i)
                    c.hang_up()
                    return "abnormally", "failed"
                if peer.run() != 0:
                    raise AssertionError("call %d: rx failed" % i)
            finally:
                peer.close()
            c.expect("\tDownload Complete.\r\n")
            c.expect(PRESS_ENTER)
            c.line("")
        else:
            c.line(COMMANDS[(i // 10) % len(COMMANDS)])
            c.expect(PRESS_ENTER)
            c.line("")
        c.menu()
        c.line("G")
        c.expect("[R]eturn to Corvella?  ")
        c.line("N")
        if not c.wait_closed():
            raise AssertionError("call %d: no hang-up after G" % i)
        return "normally", "successful" if kind == "transfer" else None
    finally:
        c.hang_up()


def log_calls(text):
    """The calls in the activity log, oldest first (the log puts the newest first): first name,
    last name, way off, and the download line's outcome (None without one)."""
    calls = []
    for first, last, lines in re.findall(r"\n(\S+) (\S+) on at \d+ on [^\n]*\n((?:\t[^\n]*\n?)*)", text):
        off = re.findall(r"^\tOff (\S+) on ", lines, re.M)
        download = re.findall(r"^\tDownload of DOWN.BIN (\S+)", lines, re.M)
        calls.append((first, last, off[0] if len(off) == 1 else off, download[0] if download else None))
    return calls[::-1]


def wait_log_entries(boot, count, timeout=60):
    deadline = time.monotonic() + timeout
    while boot.log().count("\n\tOff ") < count:
        if time.monotonic() > deadline:
            raise AssertionError("the log never held %d calls:\n%s" % (count, boot.log()[-2000:]))
        time.sleep(0.1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=1000)
    ap.add_argument("--mode", default="TELNET", choices=("TELNET", "TCP"))
    ap.add_argument("--every", type=int, default=50)
    args = ap.parse_args()

    boot = harness.BootDir(mode=args.mode)
    boot.telnet = args.mode == "TELNET"
    with open(os.path.join(boot.path, "FILES", "DOWN.BIN"), "wb") as f:
        f.write(os.urandom(DOWNLOAD_BYTES))
    local = os.path.join(boot.path, "caller")
    os.mkdir(local)
    host = harness.Host(boot)
    expected = []
    rows = []
    started = time.monotonic()
    stopped = False
    try:
        for i in range(args.calls):
            first, last, _ = USERS[i % len(USERS)]
            way, download = one_call(boot, i, local)
            expected.append((first.upper(), last.upper(), way, download))
            wait_log_entries(boot, len(expected))
            if not host.alive():
                raise AssertionError("the host ended after call %d" % i)
            done = i + 1
            # After the first call (the warm-up), then every so many, the host between calls.
            if done == 1 or done % args.every == 0 or done == args.calls:
                rows.append((done,) + host_sample(host.proc.pid) + (time.monotonic() - started,))
                print("%5d calls  fds %3d  threads %2d  rss %6d kB  %7.0f s" % rows[-1], flush=True)
    except KeyboardInterrupt:
        # Stopped by hand: the figures of the calls done (the one in progress may be logged too).
        stopped = True
        if len(expected) % args.every:
            rows.append((len(expected),) + host_sample(host.proc.pid) + (time.monotonic() - started,))
    finally:
        host.close()
    calls = len(expected)
    got = log_calls(boot.log())
    if stopped and len(got) == calls + 1:
        got = got[:calls]
    print()
    print("| calls | fds | threads | RSS kB |")
    print("|------:|----:|--------:|-------:|")
    for n, fds, threads, rss, _ in rows:
        print("| %5d | %3d | %7d | %6d |" % (n, fds, threads, rss))
    kinds = {}
    for i in range(calls):
        kinds[kind_of(i)] = kinds.get(kind_of(i), 0) + 1
    print("\n%d calls over %s in %.0f s (%s); log entries %d, matching the calls in order: %s"
          % (calls, args.mode, time.monotonic() - started,
             ", ".join("%s %d" % kv for kv in sorted(kinds.items())), len(got), got == expected))
    if got != expected:
        for n, (g, e) in enumerate(zip(got, expected)):
            if g != e:
                print("first difference at call %d: log %r, expected %r" % (n, g, e))
                break
        sys.exit(1)
    boot.cleanup()


if __name__ == "__main__":
    main()
