"""Several callers at once: NODES:3 behind TELNET, SSH and WEB fronts. Three callers are on at
once (two of them on one account) and a fourth is told BUSY; their mail to one recipient saved at the same moment arrives
whole; two uploads of one name give one whole file and one refusal; a node killed during its call
drops that call alone (NO CARRIER) and answers again; SIGTERM of the exchange ends the host, the
calls first. By hand in a terminal outside tmux, the other nodes' consoles are in a tmux server
the exchange starts, which ends with it."""

import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import time

import harness
import tmuxdrive
from transfer_peer import transfer

EDITOR = "    [S]ave, [A]bort, [L]ist, [I]nsert / [E]dit / [D]elete line? : "
UPLOAD_DATA = bytes(range(256)) * 40 + b"\xff" * 500 + b"the end"


def children(pid):
    """{node number: pid} of the exchange's nodes."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv = f.read().split(b"\0")
        except (OSError, IndexError, ValueError):
            continue
        if ppid == pid and len(argv) >= 3 and argv[1] == b"--node":
            found[int(argv[2])] = int(entry)
    return found


class Nodes(harness.HostTest):
    mode = "TELNET"
    extra_lines = ("NODES:3", "OVERWRITE:5", "UPLOAD:0")

    def setUp(self):
        super().setUp()
        self.ssh_port = harness.free_port()
        self.web_port = harness.free_port()
        telnet = "TELNET:127.0.0.1:%d" % self.boot.port
        fronts = "%s,SSH:127.0.0.1:%d,WEB:127.0.0.1:%d" % (telnet, self.ssh_port, self.web_port)
        cfg = self.boot.read("CORVELLA.CFG")
        self.boot.write("CORVELLA.CFG", cfg.replace("DEVICE:" + telnet + "\n", "DEVICE:" + fronts + "\n"))
        self.local = tempfile.mkdtemp(prefix="corvella-caller-")
        with open(os.path.join(self.local, "send.bin"), "wb") as f:
            f.write(UPLOAD_DATA)

    def tearDown(self):
        shutil.rmtree(self.local, ignore_errors=True)
        super().tearDown()

    def on(self, caller, words):
        self.callers.append(caller)
        caller.answered()
        caller.log_on(words)
        caller.past_bulletin()
        caller.menu()
        return caller

    def wait_nodes(self, host, count=3, timeout=30):
        deadline = time.monotonic() + timeout
        while len(children(host.proc.pid)) < count:
            self.assertLess(time.monotonic(), deadline, "the nodes did not start")
            time.sleep(0.1)
        return children(host.proc.pid)

    def dial_free_node(self, timeout=30):
        """A TELNET call once a node is free again: BUSY until the node started anew has its
        line up."""
        deadline = time.monotonic() + timeout
        while True:
            c = self.dial()
            first = c.expect(re.compile(r"BUSY\r\n|\.\.\.\.\.\.\.\.\.\.\r\n\r\n\a"), timeout=harness.ANSWER_S + 10)
            if not first.endswith("BUSY\r\n"):
                c.buf = first.encode("latin-1") + c.buf  # answered: the dots are the call's
                return c
            self.assertLess(time.monotonic(), deadline, "no node took the call")
            c.hang_up()
            time.sleep(0.5)

    def mail_to_mary(self, callers):
        for name, c in callers:
            c.line("E P")
            c.expect("\tSend message to : ")
            c.line("mary member")
            c.expect(" 1[")
            c.line("a message from %s, the one line of it" % name)
            c.expect(" 2[")
            c.line("")
            c.expect(EDITOR)
        # The three saves at the same moment.
        for _, c in callers:
            c.send("S\r")
        for _, c in callers:
            c.menu()

    def test_three_callers_at_once(self):
        host = self.start_host()
        self.wait_nodes(host)
        ssh = self.on(harness.SshCaller(self.ssh_port), "Mary Member member")
        web = self.on(harness.WebCaller(self.web_port), "Sam Sysop sysop")
        # One account on at two nodes at once.
        telnet = self.on(self.dial(), "Mary Member member")

        # Every node has a call: the fourth is told BUSY.
        fourth = harness.Caller(self.boot.port)
        self.callers.append(fourth)
        self.assertIn("BUSY\r\n", fourth.expect("BUSY\r\n"))
        self.assertTrue(fourth.wait_closed(10))

        self.mail_to_mary([("Mary at SSH", ssh), ("Sam", web), ("Mary at TELNET", telnet)])
        mail = self.boot.read("MARYMEMB.CV")
        messages = re.findall(r"FROM: (\w+ \w+) on [^\n]*\n\n\n([^\n]*)\n\.\n", mail)
        self.assertEqual(sorted(m[1] for m in messages),
                         ["a message from %s, the one line of it" % name for name in ("Mary at SSH", "Mary at TELNET", "Sam")],
                         mail)
        self.assertEqual(len(mail), sum(len(m.group(0)) for m in
                                        re.finditer(r"FROM: [^\n]*\n\n\n[^\n]*\n\.\n", mail)), mail)

        # Two uploads of one name at once: one caller has it whole, the other is refused.
        for c in (ssh, telnet):
            c.line("U SAME.BIN")
            c.expect("Enter a number : ")
        for c in (ssh, telnet):
            c.send("2\r")
        outcomes = {}
        for c in (ssh, telnet):
            outcomes[c] = c.expect(re.compile(r"\tBegin your Upload\.\.\. \(CTRL-X to Abort\)\r\n|"
                                              r"\t\tFile already exists!\r\n\r\n\tUnable to overwrite existing file\."))
        winners = [c for c, got in outcomes.items() if got.endswith("(CTRL-X to Abort)\r\n")]
        self.assertEqual(len(winners), 1, outcomes)
        winner = winners[0]
        loser = ssh if winner is telnet else telnet
        self.assertEqual(transfer(winner, ["sx", "-k", "send.bin"], self.local), 0)
        winner.expect("\tUpload Complete\r\n")
        for c in (winner, loser):
            c.past_bulletin()
            c.menu()
        with open(os.path.join(self.boot.path, "FILES", "SAME.BIN"), "rb") as f:
            # (the sender fills the last block with SUB)
            self.assertEqual(f.read().rstrip(b"\x1a"), UPLOAD_DATA)

        # A node killed during its call: that caller's line drops, the others go on, the node
        # is started again and answers.
        nodes = children(host.proc.pid)
        os.kill(nodes[3], signal.SIGKILL)
        telnet.expect("\r\nNO CARRIER\r\n")
        self.assertTrue(telnet.wait_closed(10))
        for c in (ssh, web):
            c.line("TIME")
            c.expect("Press <ENTER> to Continue...")
            c.line("")
            c.menu()
        again = self.wait_nodes(host)
        self.assertNotEqual(again[3], nodes[3])
        guest = self.on(self.dial_free_node(), "Guest Caller guest")
        self.log_off(guest)
        self.log_off(ssh)

        # The activity log: each node's calls merged, the one killed without its log-off line.
        self.boot.wait_log(r"GUEST CALLER on .*\n\tOff normally on ")
        log = self.boot.wait_log(r"MARY MEMBER on .*\n(\t.*\n)*\tOff normally on ")
        self.assertEqual(len(re.findall(r"\nMARY MEMBER on at \d+ on ", log)), 2, log)
        self.assertEqual(len(re.findall(r"\tOff normally on ", log)), 2, log)

        # SIGTERM of the exchange: the call still on ends first, then every process.
        self.assertEqual(host.terminate(), 0)
        self.assertTrue(web.wait_closed(10))
        self.assertEqual(children(host.proc.pid), {})
        log = self.boot.log()
        self.assertRegex(log, "\nSAM SYSOP on at \\d+ on .*\n\tOff abnormally on ")
        self.assertEqual(len(re.findall(r"\n\w+ \w+ on at ", log)), 4, log)



def descendants(pid):
    found = []
    for child in tmuxdrive.children(pid):
        found += [child] + descendants(child)
    return found


def own_tmux(server, *args):
    return subprocess.run(["tmux", "-L", server] + list(args), capture_output=True, text=True, timeout=20)


class NodesByHand(harness.HostTest):
    """NODES:2 started by hand in a terminal that is not a tmux pane (a pane of the test's own
    tmux server, with TMUX taken away)."""

    mode = "TELNET"
    extra_lines = ("NODES:2",)

    def setUp(self):
        super().setUp()
        self.term = None
        self.servers = []

    def tearDown(self):
        if self.term:
            self.term.close()
        for server in self.servers:
            own_tmux(server, "kill-server")
        super().tearDown()

    def start_by_hand(self, path=None):
        """The host in the terminal, node 1's console on it: the exchange's pid."""
        run = shlex.quote(harness.BINARY)
        if path:
            run = "PATH=%s %s" % (shlex.quote(path), run)
        self.term = tmuxdrive.Tmux("unset TMUX TMUX_PANE; %s; echo EXIT-MARK; sleep 600" % run, self.boot.path)
        self.term.wait_text("Node 1 of 2")
        exchange = [p for p in descendants(self.term.shell) if cmdline(p) == [harness.BINARY.encode()]]
        self.assertEqual(len(exchange), 1)
        return exchange[0]

    def wait_node2(self, server, other_than=None):
        """Node 2's pid once its window shows its waiting screen."""
        deadline = time.monotonic() + 30
        while True:
            pid = own_tmux(server, "display-message", "-p", "-t", "node2", "#{pane_pid}").stdout.strip()
            screen = own_tmux(server, "capture-pane", "-p", "-t", "node2").stdout
            if pid and int(pid) != other_than and "Node 2 of 2" in screen:
                return int(pid)
            self.assertLess(time.monotonic(), deadline, "node 2's console never showed")
            time.sleep(0.2)

    def before_console(self):
        """The terminal's screen under node 1's console (which has the alternate screen)."""
        return self.term.tmux("capture-pane", "-p", "-a", "-t", "e2e")

    def stop(self, exchange):
        os.kill(exchange, signal.SIGTERM)
        self.term.wait_text("EXIT-MARK")

    def test_the_other_consoles_are_in_a_tmux_server_that_ends_with_the_host(self):
        exchange = self.start_by_hand()
        server = "corvella-%d" % exchange
        self.servers.append(server)
        node2 = self.wait_node2(server)
        size = own_tmux(server, "display-message", "-p", "-t", "node2", "#{window_width}x#{window_height}")
        self.assertEqual(size.stdout.strip(), "80x25")
        # Node 2 killed: its window, the server's last, goes, and the exchange makes it anew.
        os.kill(node2, signal.SIGKILL)
        node2 = self.wait_node2(server, other_than=node2)
        # The terminal said where before node 1's console took it.
        self.assertIn("Node 2 has its console in tmux: tmux -L %s attach" % server, self.before_console())
        socket_path = own_tmux(server, "display-message", "-p", "#{socket_path}").stdout.strip()
        self.assertTrue(os.path.exists(socket_path))

        self.stop(exchange)
        deadline = time.monotonic() + 30
        while own_tmux(server, "has-session").returncode == 0 or tmuxdrive.running(node2):
            self.assertLess(time.monotonic(), deadline, "the tmux server or node 2 outlived the host")
            time.sleep(0.2)
        self.assertFalse(os.path.exists(socket_path))

    def test_without_tmux_the_other_nodes_run_headless(self):
        exchange = self.start_by_hand(path="/nonexistent")
        deadline = time.monotonic() + 30
        while 2 not in children(exchange):
            self.assertLess(time.monotonic(), deadline, "node 2 did not start")
            time.sleep(0.1)
        # It answers.
        c = self.dial()
        c.answered()
        self.assertIn("tmux is not installed: nodes 2 and up run without a console", self.before_console())
        self.stop(exchange)


def cmdline(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().split(b"\0")[:-1]
    except OSError:
        return []

if __name__ == "__main__":
    harness.main()
