#!/usr/bin/env python3
"""kill -9 while mail is saved and the call is logged, by hand. A caller logs on and saves one
message after another (public, comments, personal); at a random moment the host is killed
(SIGKILL), started again and called again. After every kill each mail file must hold whole
messages only, every message whose save the caller saw acknowledged must be in it once, and
once the next start-up has merged the killed call's working copy, the activity log must hold
whole entries, one for every call that reached the menu.

    python3 bench/mail_kill.py [--kills 200] [--workers 4] [--window 4] [--seed 1]
"""

import argparse
import os
import random
import re
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402

EDITOR_PROMPT = "[S]ave, [A]bort, [L]ist, [I]nsert / [E]dit / [D]elete line? : "
# Where each kind of message goes, and how it is asked for.
KINDS = (("E U", None, "PUBLIC.CV"), ("E C", None, "COMMENTS.CV"), ("E P", "Sam Sysop", "SAMSYSOP.CV"))
MESSAGE = re.compile(r"FROM: [^\n]* on [A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}\n\n\n"
                     r"((?:[^\n.][^\n]*\n|\n)*?)\.\n")
STAMP = r"[A-Z][a-z]{2} [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d \d{4}\n"
LOG_ENTRY = re.compile(r"\n[A-Z]+ [A-Z]+ on at \d+ on " + STAMP + r"(\tOff normally on " + STAMP + ")?")


def mail_bodies(path):
    """The bodies of the messages in a mail file; raises when the file holds anything else."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        text = f.read().decode("latin-1")
    bodies, at = [], 0
    while at < len(text):
        m = MESSAGE.match(text, at)
        if not m:
            raise AssertionError("%s: no whole message at byte %d: %r" % (path, at, text[at:at + 200]))
        bodies.append(m.group(1))
        at = m.end()
    return bodies


def log_entries(text):
    """The number of whole entries and of those with their log-off line; raises when the log
    holds anything else."""
    at, count, off = 0, 0, 0
    while at < len(text):
        m = LOG_ENTRY.match(text, at)
        if not m:
            raise AssertionError("log: no whole entry at byte %d: %r" % (at, text[at:at + 200]))
        count += 1
        off += 1 if m.group(1) else 0
        at = m.end()
    return count, off


class Worker:
    """One boot directory and its host, killed again and again."""

    def __init__(self, number, kills, window, rng):
        self.number = number
        self.kills = kills
        self.window = window
        self.rng = rng
        self.boot = harness.BootDir()
        self.told = {}      # token -> mail file, for every save the caller saw acknowledged
        self.sent = set()   # every token whose save was asked for
        self.calls_on = 0   # calls that reached the menu
        self.calls_off = 0  # calls that were hung up on after G before the kill
        self.saves_cut = 0  # kills that came after S and before the acknowledgement
        self.error = None

    def check_mail(self):
        present = {}
        for _, _, name in KINDS:
            for body in mail_bodies(os.path.join(self.boot.path, name)):
                token = body.split(" ", 1)[0]
                if token not in self.sent:
                    raise AssertionError("%s: a message nobody sent: %r" % (name, body))
                present[token] = present.get(token, 0) + 1
        for token, name in self.told.items():
            if present.get(token) != 1:
                raise AssertionError("%s: acknowledged message %s found %d times"
                                     % (name, token, present.get(token, 0)))

    def check_log(self):
        """After a start-up, which merges the working copy of the killed call into the log."""
        if self.boot.exists("CORVELLA.TMP"):
            raise AssertionError("log: the working copy was not merged at start-up")
        # (the log-off line comes after the hang-up and the modem's restart, so a call the
        # caller saw end may still be killed before it)
        entries, _ = log_entries(self.boot.log())
        if entries != self.calls_on:
            raise AssertionError("log: %d entries for %d calls" % (entries, self.calls_on))

    def one_run(self, k):
        host = harness.Host(self.boot)
        c = harness.Caller(self.boot.port)
        killer = None
        try:
            c.answered()
            self.check_log()
            if k == self.kills:
                return  # the last start-up only merges the last call's working copy
            c.log_on("Mary Member member")
            c.past_bulletin()
            # The notices of waiting mail, each with its pause, then the menu.
            while "Select : " not in c.expect(re.compile(r"Select : |Press <ENTER> to Continue\.\.\.")):
                c.line("")
            self.calls_on += 1
            killed = threading.Event()

            def kill():
                killed.set()
                host.proc.send_signal(signal.SIGKILL)
            # Some calls end with G and are logged off: the kill may come in the log-off
            # dialogue, the hang-up, the log-off line and its merge, or while the host waits.
            # The others are killed while saving.
            logs_off = self.rng.random() < 0.5
            saves = self.rng.randint(0, 30) if logs_off else 10 ** 9
            killer = threading.Timer(self.rng.uniform(0, 15 if logs_off else self.window), kill)
            killer.start()
            n = 0
            while n < saves:
                command, recipient, name = KINDS[n % len(KINDS)]
                token = "W%dK%dN%d" % (self.number, k, n)
                n += 1
                c.line(command)
                if recipient:
                    c.expect("Send message to : ")
                    c.line(recipient)
                c.expect("]\r\n")  # the ruler
                c.line("%s saved by the kill test" % token)
                c.line("")
                c.expect(EDITOR_PROMPT)
                self.sent.add(token)
                c.line("S")
                try:
                    c.menu()
                except AssertionError:
                    self.saves_cut += 1
                    raise
                self.told[token] = name
            c.line("G")
            c.expect("[R]eturn to Corvella?  ")
            c.line("N")
            # (a line closed by the kill says nothing of the log-off)
            if c.wait_closed() and not killed.is_set():
                self.calls_off += 1
            killed.wait(20)
            if not killed.is_set():
                killer.cancel()
                kill()
            host.proc.wait()
        except AssertionError:
            if killer is None or not killed.is_set():
                raise
        finally:
            if killer:
                killer.cancel()
            c.hang_up()
            host.kill()
            host.out.close()

    def run(self):
        try:
            for k in range(self.kills + 1):
                self.one_run(k)
                self.check_mail()
        except Exception as e:  # reported by the main thread
            self.error = e


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kills", type=int, default=200)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--window", type=float, default=4.0, help="seconds after the menu to kill a saving call in")
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    rng = random.Random(args.seed)
    per = [args.kills // args.workers + (1 if i < args.kills % args.workers else 0) for i in range(args.workers)]
    workers = [Worker(i, per[i], args.window, random.Random(rng.random())) for i in range(args.workers)]
    threads = [threading.Thread(target=w.run) for w in workers]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    failed = [w for w in workers if w.error]
    logs = [log_entries(w.boot.log()) for w in workers if not w.error]
    entries, off = sum(n for n, _ in logs), sum(n for _, n in logs)
    print("%d kills in %.0f s over %d hosts: %d saves acknowledged, %d asked for, %d kills between S and "
          "its acknowledgement; %d calls reached the menu, %d hung up after G; %d whole log entries, "
          "%d with their log-off line"
          % (sum(per), time.monotonic() - started, args.workers, sum(len(w.told) for w in workers),
             sum(len(w.sent) for w in workers), sum(w.saves_cut for w in workers),
             sum(w.calls_on for w in workers), sum(w.calls_off for w in workers), entries, off))
    for w in failed:
        print("host %d (%s): %s" % (w.number, w.boot.path, w.error))
    if failed:
        sys.exit(1)
    for w in workers:
        w.boot.cleanup()


if __name__ == "__main__":
    main()
