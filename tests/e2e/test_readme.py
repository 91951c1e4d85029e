"""The README's first steps with the sample host, taken from README.md and run as written: the
telnet command in a real terminal, the sample accounts, the SSH line switched on as it says, a
user and a file area added with its lines, the stop; and the configuration example, started in a
copy of the sample as it says. Two things differ from a person's run, so that tests on one
machine never meet: the ports are free ones instead of 2323, 8023 and 2222, and the sample and
the example's directories are temporary copies instead of examples/host, /tmp/line2 and
/srv/uploads."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request

import harness
import tmuxdrive

README = os.path.join(harness.SOURCE_DIR, "README.md")
SAMPLE = os.path.join(harness.SOURCE_DIR, "examples", "host")


def section(text, title):
    """The text of the README's section with this title, up to the next one."""
    start = text.index("\n## " + title + "\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def code_lines(text):
    """The lines of the indented code blocks (after a blank line), without their indent."""
    lines = []
    in_block = False
    previous_blank = True
    for line in text.split("\n"):
        indented = re.match(r"^( {4,})(\S.*)$", line)
        if indented and (in_block or previous_blank):
            in_block = True
            lines.append(indented.group(2).rstrip())
        elif line.strip():
            in_block = False
        previous_blank = not line.strip()
    return lines


def one(lines, pattern):
    found = [line for line in lines if re.search(pattern, line)]
    if len(found) != 1:
        raise AssertionError("the README has %d lines like %r: %r" % (len(found), pattern, found))
    return found[0]


def copy_sample(target):
    """The sample as git has it, as a fresh clone holds it."""
    listed = subprocess.run(["git", "ls-files", "--", "."], cwd=SAMPLE, capture_output=True, text=True,
                            check=True).stdout.split()
    for name in listed:
        os.makedirs(os.path.join(target, os.path.dirname(name)), exist_ok=True)
        shutil.copy(os.path.join(SAMPLE, name), os.path.join(target, name))


class ReadmeFirstSteps(unittest.TestCase):

    def setUp(self):
        with open(README) as f:
            self.readme = f.read()
        self.work = tempfile.mkdtemp(prefix="corvella-readme-")
        self.boot = os.path.join(self.work, "host")
        copy_sample(self.boot)
        self.ports = {old: harness.free_port() for old in (2323, 8023, 2222, 2324)}
        self.host = None
        self.term = None

    def tearDown(self):
        if self.term:
            self.term.close()
        if self.host:
            self.host.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def ported(self, text):
        for old, new in self.ports.items():
            text = re.sub(r"\b%d\b" % old, str(new), text)
        return text

    def shell(self, command):
        """A command of the README, run in the source tree's place of the copy."""
        command = command.replace("examples/host", self.boot)
        done = subprocess.run(["sh", "-c", command], cwd=self.work, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, command + "\n" + done.stderr)

    def edit_config(self, change):
        path = os.path.join(self.boot, "CORVELLA.CFG")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(change(text))

    def log(self):
        path = os.path.join(self.boot, "CORVELLA.LOG")
        if not os.path.exists(path):
            return ""
        with open(path, encoding="latin-1") as f:
            return f.read()

    def wait_log(self, pattern, timeout=harness.AFTER_CALL_S + 20):
        """Until the call's log-off line is in the log and the host waits for the next one."""
        deadline = time.monotonic() + timeout
        while not re.search(pattern, self.log()):
            if time.monotonic() > deadline:
                raise AssertionError("the log never showed %r:\n%s" % (pattern, self.log()))
            time.sleep(0.2)

    def start(self, directory):
        """What make run does after its build: the host in its boot directory."""
        self.host = harness.Host(type("Boot", (), {"path": directory})())

    def test_first_steps(self):
        steps = section(self.readme, "First steps with the sample host")
        lines = code_lines(steps)
        telnet = one(lines, r"^telnet ")
        ssh = re.search(r"`(ssh -tt [^`]+)`", steps).group(1)
        user_line = one(lines, r"^USER:")
        mkdir = one(lines, r"^mkdir ")
        access = one(lines, r"^ACCESS:")
        accounts = re.findall(r"^\| (\w+) \| (\w+) \| (\w+) \| (\d+) \|", steps, re.M)
        self.assertEqual([a[3] for a in accounts], ["0", "5", "10"])
        self.assertIn("http://127.0.0.1:8023/", steps)

        # The SSH line on, as the README says: the # before the first DEVICE: line, not the second.
        def ssh_on(text):
            first, second = re.findall(r"^#?DEVICE:.*$", text, re.M)
            self.assertFalse(first.startswith("#"))
            self.assertTrue(second.startswith("#"))
            lines = text.split("\n")
            lines[lines.index(first)] = "#" + first
            lines[lines.index(second)] = second[1:]
            text = "\n".join(lines)
            return self.ported(text) + user_line + "\n" + access + "\n"
        self.edit_config(ssh_on)
        self.shell(mkdir)
        self.start(self.boot)
        # (A connection to the telnet or SSH port would be a call: the page's port is waited for.)
        try:
            harness.wait_listening(self.ports[8023])
        except OSError:
            raise AssertionError("the sample host did not start:\n" + self.host.output())
        self.assertTrue(os.path.exists(os.path.join(self.boot, "SSHHOST.KEY")))
        with urllib.request.urlopen("http://127.0.0.1:%d/" % self.ports[8023], timeout=20) as page:
            self.assertEqual(page.status, 200)
            self.assertIn(b"<html", page.read().lower())

        # The telnet command, in a terminal of its own; the guest is refused the members' area.
        guest, member = accounts[0], accounts[1]
        self.term = tmuxdrive.Tmux(self.ported(telnet), self.work)
        def prompt(text, timeout=30):
            """Until the last row of text ends with the prompt: the host reads the answer now."""
            self.term.wait_for(lambda rows: [r for r in rows if r.strip()][-1:] and
                               [r for r in rows if r.strip()][-1].rstrip().endswith(text.rstrip()),
                               repr(text), timeout)
        prompt("Enter First Name :", timeout=harness.ANSWER_S + 15)
        self.term.keys(" ".join(guest[:3]), "Enter")
        self.term.wait_text("Bulletin: the files")
        prompt("Press <ENTER> to Continue...")
        self.term.keys("Enter")
        prompt("Select :")
        self.term.keys("C MEMBERS", "Enter")
        self.term.wait_text("insufficient security to access new path")
        prompt("Press <ENTER> to Continue...")
        self.term.keys("Enter")
        prompt("Select :")
        self.term.keys("G", "Enter")
        prompt("[R]eturn to Corvella?")
        self.term.keys("N", "Enter")
        self.term.wait_text("Goodbye!", timeout=harness.AFTER_CALL_S)
        self.wait_log(r"GUEST CALLER.*\n\tOff normally")

        # A member enters it.
        c = harness.Caller(self.ports[2323], telnet=True, timeout=harness.AFTER_CALL_S + 10)
        c.answered()
        c.log_on(" ".join(member[:3]))
        c.past_bulletin()
        c.menu()
        c.line("C MEMBERS")
        c.expect("Directory change successful")
        c.hang_up()
        self.wait_log(r"MARY MEMBER.*\n\tOff ")

        # The added user, over SSH.
        words = user_line[len("USER:"):].split(",")
        s = harness.SshCaller(self.ports[2222])
        try:
            s.answered()
            s.log_on(" ".join(words[:3]))
            s.past_bulletin()
            s.menu()
        finally:
            s.hang_up()
        self.assertIn("ssh -tt -p 2222 ", ssh)

        # Ctrl-C ends it as Esc does.
        self.host.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.host.proc.wait(harness.AFTER_CALL_S + 10), 0)
        self.assertEqual(self.host.output(), "")
        for name in ("GUEST CALLER", "MARY MEMBER", "ANN LEE"):
            self.assertIn(name + " on at 38400", self.log())

    def test_configuration_example_starts_as_it_says(self):
        configuration = section(self.readme, "Configuration file")
        before = configuration[configuration.index("\nExample:"):configuration.index("# Corvella on the virtual modem")]
        commands = code_lines(before)
        copy = one(commands, r"^cp -r examples/host ")
        target = copy.split()[-1]
        needed = one(commands, r"^mkdir -p ")
        directory = needed.split()[-1]
        example = configuration[configuration.index("    # Corvella on the virtual modem"):]
        example = "\n".join(line[4:] for line in example.split("\n\n")[0].split("\n")) + "\n"
        uploads = os.path.join(self.work, "uploads")
        line2 = os.path.join(self.work, "line2")
        self.shell(copy.replace(target, line2))
        self.shell(needed.replace(directory, uploads))
        with open(os.path.join(line2, "CORVELLA.CFG"), "w") as f:
            f.write(self.ported(example).replace(directory, uploads))
        self.start(line2)
        c = harness.Caller(self.ports[2324], telnet=True)
        c.answered()
        c.log_on("JOHN SMITH SECRET")
        c.past_bulletin()
        c.menu()
        c.line("C D:")
        c.expect("Directory change successful")
        c.hang_up()
        self.assertEqual(self.host.terminate(), 0, self.host.output())


if __name__ == "__main__":
    harness.main()
