"""Transfer throughput of the whole host over the virtual modem on loopback telnet: 1K-XMODEM
download and upload against lrzsz's rx and sx, and ZMODEM through the example batch files.

    python3 bench/transfer_throughput.py [KILOBYTES]   (build/corvella must be built)
"""

import os
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from transfer_peer import transfer  # noqa: E402


def timed(c, line, choice, started, argv, local, done):
    c.line(line)
    c.expect("Enter a number : ")
    c.line(choice)
    c.expect(started)
    t0 = time.monotonic()
    status = transfer(c, argv, local, timeout=600)
    # Until the caller's program ends; the host's closing texts and pauses are not counted.
    elapsed = time.monotonic() - t0
    c.expect(done, timeout=60)
    c.line("")
    c.menu()
    if status != 0:
        raise SystemExit("%s ended with %d" % (argv[0], status))
    return elapsed


def main():
    kilobytes = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
    data = os.urandom(kilobytes * 1024)
    boot = harness.BootDir(mode="TELNET", extra_lines=("EXTERNAL:ZModem,ZMODEMD,ZMODEMU",))
    local = tempfile.mkdtemp(prefix="corvella-bench-")
    for name in ("ZMODEMD.BAT", "ZMODEMU.BAT"):
        shutil.copy(os.path.join(ROOT, "examples", "host", name), boot.path)
    with open(os.path.join(boot.path, "FILES", "BENCH.BIN"), "wb") as f:
        f.write(data)
    with open(os.path.join(local, "send.bin"), "wb") as f:
        f.write(data)
    host = harness.Host(boot)
    try:
        c = harness.Caller(boot.port, telnet=True)
        c.answered()
        c.log_on("Mary Member member")
        c.past_bulletin()
        c.menu()
        runs = [
            ("1K-XMODEM download (rx -c)", "D BENCH.BIN", "2", "\tBegin your Download... (CTRL-X to Abort)",
             ["rx", "-c", "got.bin"], "Press <ENTER> to Continue..."),
            ("1K-XMODEM upload (sx -k)", "U UP1.BIN", "2", "\tBegin your Upload... (CTRL-X to Abort)",
             ["sx", "-k", "send.bin"], "Press <ENTER> to Continue..."),
            ("ZMODEM download (rz)", "D BENCH.BIN", "3", "\t\tStart your Download\r\n",
             ["rz", "-b", "-q", "-y"], "Press <ENTER> to Continue..."),
            ("ZMODEM upload (sz)", "U UP2.BIN", "3", "\t\tStart your Upload\r\n",
             ["sz", "-b", "-q", "send.bin"], "Press <ENTER> to Continue..."),
        ]
        print("%d KB, telnet on loopback" % kilobytes)
        for title, line, choice, started, argv, done in runs:
            elapsed = timed(c, line, choice, started, argv, local, done)
            print("  %-28s %7.2f s  %8.1f KB/s" % (title, elapsed, kilobytes / elapsed))
        for name in ("UP1.BIN", "UP2.BIN"):
            with open(os.path.join(boot.path, "FILES", name), "rb") as f:
                if f.read()[:len(data)] != data:
                    raise SystemExit("%s does not hold what was sent" % name)
    finally:
        host.close()
        boot.cleanup()
        shutil.rmtree(local, ignore_errors=True)


if __name__ == "__main__":
    main()
