"""The SSH line against the telnet line, side by side in one run: two hosts on loopback, one on
each kind of line, a caller logged on to each; 1K-XMODEM downloads (rx -c) and ZMODEM downloads
(the example batch files, rz) taken in turns, then the keystroke echo at the command prompt.

    python3 bench/ssh_vs_telnet.py [KILOBYTES] [ROUNDS] [KEYS]   (build/corvella must be built)
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import harness  # noqa: E402
from transfer_throughput import timed  # noqa: E402

MODES = ("TELNET", "SSH")
DOWNLOADS = [
    ("1K-XMODEM download (rx -c)", "2", "\tBegin your Download... (CTRL-X to Abort)", ["rx", "-c", "got.bin"]),
    ("ZMODEM download (rz)", "3", "\t\tStart your Download\r\n", ["rz", "-b", "-q", "-y"]),
]


def log_on(boot, mode):
    c = harness.SshCaller(boot.port) if mode == "SSH" else harness.Caller(boot.port, telnet=True)
    c.answered()
    c.log_on("Mary Member member")
    c.past_bulletin()
    c.menu()
    return c


def echo_ms(c, keys):
    """Round trips of one typed key and its echo at the command prompt, in milliseconds."""
    times = []
    for _ in range(keys):
        start = time.perf_counter()
        c.send("Z")
        c.expect("Z")
        times.append((time.perf_counter() - start) * 1000)
        c.send(b"\x7f")
        c.expect("\b \b")
    c.line("")
    c.menu()
    return sorted(times)


def main():
    kilobytes = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    keys = int(sys.argv[3]) if len(sys.argv) > 3 else 300
    data = os.urandom(kilobytes * 1024)
    boots, hosts, callers, locals_ = {}, [], {}, {}
    try:
        for mode in MODES:
            boot = harness.BootDir(mode=mode, extra_lines=("EXTERNAL:ZModem,ZMODEMD,ZMODEMU",))
            boots[mode] = boot
            for name in ("ZMODEMD.BAT", "ZMODEMU.BAT"):
                shutil.copy(os.path.join(ROOT, "examples", "host", name), boot.path)
            with open(os.path.join(boot.path, "FILES", "BENCH.BIN"), "wb") as f:
                f.write(data)
            hosts.append(harness.Host(boot))
            locals_[mode] = tempfile.mkdtemp(prefix="corvella-bench-")
        for mode in MODES:
            callers[mode] = log_on(boots[mode], mode)

        seconds = {(title, mode): [] for title, _, _, _ in DOWNLOADS for mode in MODES}
        for _ in range(rounds):
            for title, choice, started, argv in DOWNLOADS:
                for mode in MODES:
                    local = locals_[mode]
                    for name in os.listdir(local):
                        os.remove(os.path.join(local, name))
                    seconds[(title, mode)].append(timed(callers[mode], "D BENCH.BIN", choice, started, argv,
                                                        local, "Press <ENTER> to Continue..."))
                    got = os.path.join(local, "got.bin" if argv[0] == "rx" else "BENCH.BIN")
                    with open(got, "rb") as f:
                        if f.read()[:len(data)] != data:
                            raise SystemExit("%s over %s: the file differs" % (title, mode))

        print("%d KB on loopback, median of %d runs each, taken in turns" % (kilobytes, rounds))
        for title, _, _, _ in DOWNLOADS:
            medians = {mode: statistics.median(seconds[(title, mode)]) for mode in MODES}
            for mode in MODES:
                print("  %-28s %-6s %7.3f s  %9.1f KB/s" % (title, mode, medians[mode], kilobytes / medians[mode]))
            print("  %-28s SSH / TELNET time: %.2f" % ("", medians["SSH"] / medians["TELNET"]))
        for mode in MODES:
            ms = echo_ms(callers[mode], keys)
            print("  echo at the prompt, %-6s %d keys: median %.3f ms, p99 %.3f ms"
                  % (mode, keys, statistics.median(ms), ms[int(len(ms) * 0.99) - 1]))
    finally:
        for c in callers.values():
            c.hang_up()
        for h in hosts:
            h.close()
        for boot in boots.values():
            boot.cleanup()
        for local in locals_.values():
            shutil.rmtree(local, ignore_errors=True)


if __name__ == "__main__":
    main()
