"""Drives the host on a real terminal: a private tmux server with one 80 x 25 pane."""

import os
import shlex
import signal
import subprocess
import time

import harness


class Tmux:
    """A tmux server of its own (its own socket), running one command in an 80 x 25 pane."""

    def __init__(self, command, cwd, width=80, height=25):
        self.socket = "corvella-e2e-%d-%d" % (os.getpid(), int(time.monotonic() * 1000))
        self.cwd = cwd
        self.tmux("new-session", "-d", "-s", "e2e", "-x", str(width), "-y", str(height),
                  "-c", cwd, "sh -c %s" % shlex.quote(command))
        self.tmux("set-option", "-t", "e2e", "status", "off")
        self.tmux("set-window-option", "-t", "e2e", "remain-on-exit", "on")
        self.shell = self.pane_pid()

    def tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null"] + list(args),
                              check=True, capture_output=True, text=True, timeout=20).stdout

    def rows(self):
        """The pane as tmux shows it: one text a row, row 1 first."""
        return self.tmux("capture-pane", "-p", "-t", "e2e").split("\n")

    def row(self, n):
        rows = self.rows()
        return rows[n - 1] if n - 1 < len(rows) else ""

    def keys(self, *names):
        self.tmux("send-keys", "-t", "e2e", *names)

    def cursor_visible(self):
        return self.tmux("display-message", "-p", "-t", "e2e", "#{cursor_flag}").strip() == "1"

    def pane_pid(self):
        return int(self.tmux("display-message", "-p", "-t", "e2e", "#{pane_pid}").strip())

    def wait_for(self, predicate, what, timeout=30):
        deadline = time.monotonic() + timeout
        while True:
            rows = self.rows()
            if predicate(rows):
                return rows
            if time.monotonic() > deadline:
                raise AssertionError("the screen never showed %s:\n%s" % (what, "\n".join(rows)))
            time.sleep(0.2)

    def wait_text(self, text, timeout=30):
        return self.wait_for(lambda rows: any(text in r for r in rows), repr(text), timeout)

    def close(self, timeout=30):
        """Ends the server and waits until the programs of the pane have ended too (a host
        that gets the hang-up signal finishes its call and merges its log first)."""
        programs = [self.shell] + children(self.shell)
        try:
            self.tmux("kill-server")
        except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
            pass
        # tmux leaves its socket file behind: one per test run would pile up in its directory.
        path = os.path.join(os.environ.get("TMUX_TMPDIR", "/tmp"), "tmux-%d" % os.getuid(), self.socket)
        try:
            os.unlink(path)
        except OSError:
            pass
        deadline = time.monotonic() + timeout
        while any(running(p) for p in programs) and time.monotonic() < deadline:
            time.sleep(0.1)
        for p in programs:
            if running(p):
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass


def host_command():
    """The shell line a pane runs: the terminal's modes before and after, the host, a marker."""
    return ("stty -g > stty.before; %s; echo EXIT-MARK; stty -g > stty.after; sleep 600"
            % shlex.quote(harness.BINARY))


def running(pid):
    """True while pid is a process that has not ended (a zombie has ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def children(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []
