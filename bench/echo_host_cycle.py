#!/usr/bin/env python3
"""Measures a running call by hand: the phases of one call cycle and the echo round trip at the
command prompt. Starts build/corvella headless in a temporary copy of the test fixture.

    python3 bench/echo_host_cycle.py [echo count] [TCP|TELNET|SSH|WEB]
"""

import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402


def dial(boot, mode):
    if mode == "SSH":
        return harness.SshCaller(boot.port)
    if mode == "WEB":
        return harness.WebCaller(boot.port)
    return harness.Caller(boot.port, telnet=mode == "TELNET")


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    mode = sys.argv[2] if len(sys.argv) > 2 else "TCP"
    boot = harness.BootDir(mode=mode)
    host = harness.Host(boot)
    try:
        t0 = time.monotonic()
        c = dial(boot, mode)
        c.answered()
        t_answered = time.monotonic()
        c.expect("Enter First Name : ")
        t_prompt = time.monotonic()
        c.line("Guest Caller guest")
        c.past_bulletin()
        c.menu()
        t_menu = time.monotonic()

        rtts = []
        for _ in range(count):
            start = time.perf_counter()
            c.send("Z")
            c.expect("Z")
            rtts.append(time.perf_counter() - start)
            c.send(b"\x7f")
            c.expect("\b \b")
        c.line("")
        c.menu()

        t_g = time.monotonic()
        c.line("G")
        c.expect("[R]eturn to Corvella?  ")
        c.line("N")
        c.wait_closed()
        t_closed = time.monotonic()
        boot.wait_log("Off normally")
        t_logged = time.monotonic()
        time.sleep(3)  # the host re-arms (a one-second purge) and waits idle
        t_dial = time.monotonic()
        c = dial(boot, mode)
        c.answered()
        t_next = time.monotonic()

        ms = sorted(r * 1000 for r in rtts)
        print("connect to ten dots done     %6.2f s" % (t_answered - t0))
        print("dots to first-name prompt    %6.2f s" % (t_prompt - t_answered))
        print("logon line to menu           %6.2f s" % (t_menu - t_prompt))
        print("G to hang-up                 %6.2f s" % (t_closed - t_g))
        print("hang-up to log-off line      %6.2f s" % (t_logged - t_closed))
        print("idle host: dial to dots done %6.2f s" % (t_next - t_dial))
        print("echo at the prompt over %s, %d keys: median %.3f ms, p99 %.3f ms, max %.3f ms"
              % (mode, count, statistics.median(ms), ms[int(len(ms) * 0.99) - 1], ms[-1]))
    finally:
        host.close()
        boot.cleanup()


if __name__ == "__main__":
    main()
