#!/usr/bin/python3
"""What a page in Chromium costs before any engine of ours runs: WebSocket round trips from the
page's JavaScript, against the least a server can do and against the host's WEB front.

    /usr/bin/python3 bench/page_floor.py [--rounds N] [--count N] [--baseline BINARY]

In headless Chromium, in alternated rounds:
- "floor echo": one byte sent, the same byte back, from build/bench_ws_echo (bench/ws_echo.cpp:
  one blocking socket, no work);
- "floor 1K block" / "floor 128 block": one byte sent, answered by a message of an XMODEM
  block's size (1029 / 133 bytes): a download's round trip with no engine at either end, the
  least the page's receiver can take per block;
- "host echo" (and "base echo" with --baseline): a letter typed at the host's first prompt
  through its WEB front, timed to its echo (DEL, whose erasure is awaited, untimed).
Each figure is the mean of a round's round trips (the page's clock is coarse), the medians and
ranges over the rounds.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

import harness  # noqa: E402
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402

ECHO = os.path.join(ROOT, "build", "bench_ws_echo")

# arguments: url, replies awaited before the next send (bytes), count, the host's prompt or ""
ROUND_TRIPS = """
const [url, replyBytes, count, prompt, done] = arguments;
const ws = new WebSocket(url);
ws.binaryType = 'arraybuffer';
let got = '', seen = 0, sent = 0, start = 0, waitingFor = null, onWait = null;
const Z = new Uint8Array([90]), DEL = new Uint8Array([127]);
function check() {
  if (waitingFor && got.indexOf(waitingFor, seen) >= 0) {
    seen = got.indexOf(waitingFor, seen) + waitingFor.length;
    const f = onWait; waitingFor = null; f();
  }
}
ws.onerror = () => done('error');
ws.onclose = () => done('closed');
ws.onmessage = (e) => {
  if (typeof e.data === 'string') { done('text ' + e.data); return; }
  if (!prompt) {
    if (e.data.byteLength < (replyBytes || 1)) return;
    if (++sent === count) { const t = performance.now() - start; ws.onclose = null; ws.close(); done(t / count); return; }
    ws.send(Z);
    return;
  }
  got += String.fromCharCode.apply(null, new Uint8Array(e.data));
  check();
};
function key(n, total) {
  if (n === count) { ws.onclose = null; ws.close(); done(total / count); return; }
  const t0 = performance.now();
  waitingFor = 'Z'; onWait = () => {
    const t = performance.now() - t0;
    waitingFor = '\\b \\b'; onWait = () => key(n + 1, total + t);
    ws.send(DEL);
  };
  ws.send(Z);
}
ws.onopen = () => {
  if (!prompt) { start = performance.now(); ws.send(Z); return; }
  waitingFor = prompt; onWait = () => key(0, 0);
  check();
};
"""


class FloorServer:
    def __init__(self, reply):
        self.port = harness.free_port()
        self.proc = subprocess.Popen([ECHO, str(self.port), str(reply)])
        harness.wait_listening(self.port)

    def close(self):
        self.proc.kill()
        self.proc.wait()


class WebHost:
    def __init__(self, binary):
        self.boot = harness.BootDir(mode="WEB")
        self.host = harness.Host(self.boot, binary)
        harness.wait_listening(self.boot.port)

    def close(self):
        self.host.close()
        self.boot.cleanup()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--baseline", default="")
    args = parser.parse_args()
    source = os.path.join(HERE, "ws_echo.cpp")
    if not os.path.exists(ECHO) or os.path.getmtime(ECHO) < os.path.getmtime(source):
        subprocess.check_call(["g++", "-std=c++17", "-O2", source, "-o", ECHO, "-lwebsockets", "-pthread"])
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage"):
        opts.add_argument(a)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    driver.set_script_timeout(600)
    servers = {"floor echo": FloorServer(0), "floor 1K block": FloorServer(1029), "floor 128 block": FloorServer(133)}
    hosts = {"host echo": harness.BINARY}
    if args.baseline:
        hosts["base echo"] = args.baseline
    results = {name: [] for name in list(servers) + list(hosts)}
    try:
        for r in range(args.rounds):
            names = list(results)
            for name in names[r % len(names):] + names[: r % len(names)]:
                if name in servers:
                    driver.get("http://127.0.0.1:%d/" % servers[name].port)  # its empty page
                    url = "ws://127.0.0.1:%d/" % servers[name].port
                    reply = 0 if name == "floor echo" else 1
                    got = driver.execute_async_script(ROUND_TRIPS, url, reply, args.count, "")
                else:
                    h = WebHost(hosts[name])
                    try:
                        base = "127.0.0.1:%d" % h.boot.port
                        driver.get("http://%s/none" % base)  # the host's origin, no page of ours
                        got = driver.execute_async_script(ROUND_TRIPS, "ws://%s/line" % base, 0, args.count // 4,
                                                          "First Name")
                    finally:
                        h.close()
                if not isinstance(got, (int, float)):
                    raise SystemExit("%s: %s" % (name, got))
                results[name].append(float(got))
                print("round %d  %-16s %.3f ms" % (r + 1, name, got), flush=True)
    finally:
        driver.quit()
        for s in servers.values():
            s.close()
    print("\nRound trips from the page's JavaScript, mean of each round, median [min..max] over %d rounds:"
          % args.rounds)
    for name, values in results.items():
        print("  %-16s %.3f ms [%.3f..%.3f]" % (name, statistics.median(values), min(values), max(values)))


if __name__ == "__main__":
    main()
