#!/usr/bin/python3
"""The caller's page against lrzsz: the same XMODEM transfers, side by side in one run.

    /usr/bin/python3 bench/web_page_transfer.py [--rounds N] [--mib N] [--cases NAME,...] [--baseline BINARY]

Three hosts (build/corvella) run at once, each with a caller logged on at the menu: one on its
WEB front, called by the page (web/public, served by the host) in headless Chromium; one on its
TCP front, where lrzsz's rx or sx gets the caller's connection as its standard input and output;
and one on its WEB front again, where rx or sx runs behind build/bench_ws_caller (a WebSocket
relay that costs next to nothing, from bench/ws_caller.cpp): lrzsz through the same front as the
page, which tells the page's own cost from the front's. Every round runs each case once on each
(the order rotates from round to round): 1K-XMODEM
and XMODEM-CRC, a download and an upload, of the same random file. Each transfer is timed from
the menu choice (the number sent) to the file complete: for a download the browser's file whole
in its download directory, or rx's exit; for an upload the page's panel saying it was sent (the
host's last ACK came), or sx's exit. Both start their engine on the host's "Begin your" text, so
both include the host's one-second drain. Medians and ranges over the rounds, and the page's
speed against lrzsz's through TCP and through the WEB front (the medians of the rounds' ratios).
With --baseline, the page and lrzsz's WEB side again on hosts of an older build, in the same
rounds, and each side's speed against its baseline.

Run with Debian's python3 (python3-selenium); chromium and chromedriver from their packages.
"""

import argparse
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

MIB = 1024 * 1024
RELAY = os.path.join(ROOT, "build", "bench_ws_caller")
PRESS_ENTER = "Press <ENTER> to Continue..."
BEGIN = {False: "\tBegin your Download... (CTRL-X to Abort)", True: "\tBegin your Upload... (CTRL-X to Abort)"}


class Case:
    def __init__(self, name, upload, choice, block, lrzsz):
        self.name, self.upload, self.choice, self.block, self.lrzsz = name, upload, choice, block, lrzsz


CASES = [
    Case("1K-XMODEM download", False, "2", 1024, ["rx", "-c", "got.bin"]),
    Case("1K-XMODEM upload", True, "2", 1024, ["sx", "-k", "{f}"]),
    Case("XMODEM-CRC download", False, "1", 128, ["rx", "-c", "got.bin"]),
    Case("XMODEM-CRC upload", True, "1", 128, ["sx", "{f}"]),
]


class Host:
    def __init__(self, mode, source, binary=None):
        self.boot = harness.BootDir(mode=mode, extra_lines=("UPLOAD:0",))
        self.files = os.path.join(self.boot.path, "FILES")
        shutil.copy(source, os.path.join(self.files, "BIG.BIN"))
        self.host = harness.Host(self.boot, binary)
        self.uploads = 0

    def upload_name(self):
        self.uploads += 1
        return "UP%d.BIN" % self.uploads

    def check_upload(self, name, data):
        with open(os.path.join(self.files, name), "rb") as f:
            got = f.read()
        if got[: len(data)] != data:
            raise SystemExit("the host's %s is not the file sent" % name)
        os.remove(os.path.join(self.files, name))

    def close(self):
        self.host.close()
        self.boot.cleanup()


class LrzszSide:
    """A caller on the TCP front; lrzsz gets its connection."""

    def __init__(self, source, data, work, mode="TCP", binary=None):
        self.source, self.data = source, data
        self.work = os.path.join(work, mode + ("-base" if binary else ""))
        os.makedirs(self.work)
        self.h = Host(mode, source, binary)
        if mode == "WEB":
            self.c = harness.ProgramCaller(self.h.boot.port, [RELAY, str(self.h.boot.port)])
        else:
            self.c = harness.Caller(self.h.boot.port)
        self.c.answered()
        self.c.log_on("Sam Sysop sysop")
        self.c.past_bulletin()
        self.c.menu()

    def run(self, case):
        name = self.h.upload_name() if case.upload else "BIG.BIN"
        self.c.line(("U " if case.upload else "D ") + name)
        self.c.expect("Enter a number : ")
        t0 = time.monotonic()
        self.c.line(case.choice)
        self.c.expect(BEGIN[case.upload])
        sock = self.c.sock
        sock.setblocking(True)
        argv = [a.replace("{f}", self.source) for a in case.lrzsz]
        status = subprocess.call(argv, cwd=self.work, stdin=sock.fileno(), stdout=sock.fileno(),
                                 stderr=subprocess.DEVNULL)
        elapsed = time.monotonic() - t0
        sock.setblocking(False)
        try:
            self.c.expect(PRESS_ENTER, timeout=5)
        except AssertionError:
            pass
        self.c.line("")
        self.c.menu()
        if status != 0:
            raise SystemExit("%s by %s ended with %d" % (case.name, argv[0], status))
        if case.upload:
            self.h.check_upload(name, self.data)
        else:
            with open(os.path.join(self.work, "got.bin"), "rb") as f:
                if f.read()[: len(self.data)] != self.data:
                    raise SystemExit("rx's file is not the host's")
            os.remove(os.path.join(self.work, "got.bin"))
        return elapsed

    def close(self):
        self.c.hang_up()
        self.h.close()


class PageSide:
    """The page in headless Chromium on the WEB front."""

    def __init__(self, source, data, work, binary=None):
        self.source, self.data, self.work = source, data, work
        self.h = Host("WEB", source, binary)
        side = "-base" if binary else ""
        self.downloads = os.path.join(work, "downloads" + side)
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  "--window-size=1280,800", "--user-data-dir=" + os.path.join(work, "profile" + side)):
            opts.add_argument(a)
        opts.add_experimental_option("prefs", {"download.prompt_for_download": False,
                                               "profile.default_content_setting_values.automatic_downloads": 1})
        self.driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        harness.wait_listening(self.h.boot.port)
        self.driver.get("http://127.0.0.1:%d/" % self.h.boot.port)
        self.wait("the first prompt", lambda: "Enter First Name : " in self.screen(), harness.ANSWER_S + 15)
        self.enter("Sam Sysop sysop")
        self.wait_prompt(PRESS_ENTER)
        self.enter("")
        self.wait_prompt("Select :")
        self.driver.find_element(By.ID, "upload-file").send_keys(source)  # taken by every upload
        self.round = 0

    def screen(self):
        return self.driver.execute_script("return window.corvellaPage.screenText()")

    def panel(self):
        return self.driver.execute_script("return document.getElementById('transfer-state').textContent")

    def wait(self, what, probe, timeout=120, pause=0.1):
        deadline = time.monotonic() + timeout
        while not probe():
            if time.monotonic() > deadline:
                raise SystemExit("the page never showed %s; panel %r" % (what, self.panel()))
            time.sleep(pause)

    def wait_prompt(self, text):
        def last():
            lines = [l for l in self.screen().split("\n") if l.strip()]
            return lines and text in lines[-1]
        self.wait(repr(text), last, 30)

    def enter(self, text):
        self.driver.find_element(By.CSS_SELECTOR, "#terminal .xterm-helper-textarea").send_keys(text + Keys.ENTER)

    def run(self, case):
        self.round += 1
        into = os.path.join(self.downloads, str(self.round))
        os.makedirs(into)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": into})
        name = self.h.upload_name() if case.upload else "BIG.BIN"
        self.enter(("U " if case.upload else "D ") + name)
        self.wait_prompt("Enter a number : ")
        box = self.driver.find_element(By.CSS_SELECTOR, "#terminal .xterm-helper-textarea")
        t0 = time.monotonic()
        box.send_keys(case.choice + Keys.ENTER)
        if case.upload:
            # The panel names this upload's file: the last one's "Sent" may still be there.
            self.wait("the upload's end", lambda: self.panel().startswith(("Sent %s," % name, "Failed", "Cancelled")),
                      pause=0.005)
        else:
            path = os.path.join(into, name)

            def whole():
                if not os.path.exists(path) or os.path.getsize(path) < len(self.data):
                    return False
                return not any(f.endswith(".crdownload") for f in os.listdir(into))
            self.wait("the downloaded file", whole, pause=0.005)
        elapsed = time.monotonic() - t0
        self.wait_prompt(PRESS_ENTER)
        self.enter("")
        self.wait_prompt("Select :")
        if case.upload:
            if not self.panel().startswith("Sent "):
                raise SystemExit("the page's upload: %s" % self.panel())
            self.h.check_upload(name, self.data)
        else:
            with open(os.path.join(into, name), "rb") as f:
                if f.read() != self.data:
                    raise SystemExit("the page's file is not the host's")
        shutil.rmtree(into)
        return elapsed

    def close(self):
        self.driver.quit()
        self.h.close()


def spread(values):
    return "%.2f s [%.2f..%.2f]" % (statistics.median(values), min(values), max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--mib", type=float, default=8)
    parser.add_argument("--cases", default=",".join(c.name for c in CASES))
    parser.add_argument("--baseline", default="", help="an older host binary for the page's and lrzsz's WEB sides")
    args = parser.parse_args()
    cases = [c for c in CASES if c.name in args.cases.split(",")]
    work = tempfile.mkdtemp(prefix="corvella-bench-page-")
    # Whole 1K blocks: the host keeps every block of an upload in full.
    data = random.Random(32).randbytes(int(args.mib * MIB) // 1024 * 1024)
    source = os.path.join(work, "big.bin")
    with open(source, "wb") as f:
        f.write(data)
    relay_source = os.path.join(HERE, "ws_caller.cpp")
    if not os.path.exists(RELAY) or os.path.getmtime(RELAY) < os.path.getmtime(relay_source):
        subprocess.check_call(["g++", "-std=c++17", "-O2", relay_source, "-o", RELAY])
    names = ("page", "lrzsz", "lrzsz/WEB") + (("page/base", "lrzsz/WEB/base") if args.baseline else ())
    sides = {}
    times = {(c.name, side): [] for c in cases for side in names}
    try:
        sides["lrzsz"] = LrzszSide(source, data, work)
        sides["lrzsz/WEB"] = LrzszSide(source, data, work, "WEB")
        sides["page"] = PageSide(source, data, work)
        if args.baseline:
            sides["lrzsz/WEB/base"] = LrzszSide(source, data, work, "WEB", args.baseline)
            sides["page/base"] = PageSide(source, data, work, args.baseline)
        for r in range(args.rounds):
            for case in cases:
                for side in names[r % len(names):] + names[: r % len(names)]:
                    t = sides[side].run(case)
                    times[(case.name, side)].append(t)
                    print("round %d  %-20s %-5s %.2f s" % (r + 1, case.name, side, t), flush=True)
    finally:
        for s in sides.values():
            s.close()
        shutil.rmtree(work, ignore_errors=True)
    print("\n%.1f MiB, %d rounds, from the choice to the file complete (median [min..max]):" % (args.mib, args.rounds))
    for case in cases:
        p = times[(case.name, "page")]
        print("  %s" % case.name)
        print("    %-34s %s" % ("page (WEB front)", spread(p)))
        for side, what in (("lrzsz", "lrzsz (TCP front)"), ("lrzsz/WEB", "lrzsz (WEB front, bench relay)")):
            l = times[(case.name, side)]
            ratios = [b / a for a, b in zip(p, l)]
            print("    %-34s %s   page's speed against it %.2fx [%.2f..%.2f]" % (
                what, spread(l), statistics.median(ratios), min(ratios), max(ratios)))
        if args.baseline:
            for side, base in (("page", "page/base"), ("lrzsz/WEB", "lrzsz/WEB/base")):
                b, ours = times[(case.name, base)], times[(case.name, side)]
                ratios = [x / y for x, y in zip(b, ours)]
                print("    %-34s %s   %s's speed against it %.2fx [%.2f..%.2f]" % (
                    base + " (baseline)", spread(b), side, statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
