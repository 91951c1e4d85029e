"""make install into a temporary DESTDIR, make uninstall, the manual pages, and the Debian
package CPack builds; the program's own arguments."""

import glob
import os
import re
import shutil
import subprocess
import tempfile
import types
import unittest

import harness
from transfer_peer import transfer

BUILD_DIR = os.path.dirname(harness.BINARY)

# What an install puts below its prefix.
INSTALLED = {
    "bin/corvella": 0o755,
    "bin/corvella-console": 0o755,
    "libexec/corvella/corvella-session": 0o755,
    "lib/systemd/system/corvella@.service": 0o644,
    "share/man/man8/corvella.8": 0o644,
    "share/man/man5/corvella.cfg.5": 0o644,
    "share/doc/corvella/README.md": 0o644,
    "share/corvella/sample/CORVELLA.CFG": 0o644,
    "share/corvella/sample/CORVELLA.WEL": 0o644,
    "share/corvella/sample/CORVELLA.BUL": 0o644,
    "share/corvella/sample/CORVELLA.BYE": 0o644,
    "share/corvella/sample/ZMODEMD.BAT": 0o644,
    "share/corvella/sample/ZMODEMU.BAT": 0o644,
    "share/corvella/sample/FILES/NOTES.TXT": 0o644,
    "share/corvella/sample/FILES/README.TXT": 0o644,
    "share/corvella/sample/FILES/REPORT.TXT": 0o644,
    # The caller's page, as the WEB front serves it.
    "share/corvella/web/index.html": 0o644,
    "share/corvella/web/page.js": 0o644,
    "share/corvella/web/page.css": 0o644,
    "share/corvella/web/cp437.js": 0o644,
    "share/corvella/web/xmodem.js": 0o644,
    "share/corvella/web/vendor/xterm.js": 0o644,
    "share/corvella/web/vendor/xterm.css": 0o644,
    "share/corvella/web/vendor/xterm.LICENSE": 0o644,
    "share/corvella/web/vendor/zmodem.js": 0o644,
    "share/corvella/web/vendor/zmodem.LICENSE": 0o644,
    "share/corvella/web/vendor/dejavu-mono.woff2": 0o644,
    "share/corvella/web/vendor/dejavu-mono.LICENSE": 0o644,
    "share/corvella/web/favicon.ico": 0o644,
}
# The gzip copy beside each text file, for the browsers that take it.
INSTALLED.update({name + ".gz": 0o644 for name in list(INSTALLED)
                  if name.startswith("share/corvella/web/") and name.endswith((".html", ".js", ".css"))})


def run(args, **kw):
    env = dict(os.environ)
    # A make above this test (make test) must not lend its job server to the one below.
    for name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL"):
        env.pop(name, None)
    env.update(kw.pop("env", {}))
    return subprocess.run(args, env=env, capture_output=True, text=True, timeout=240, **kw)


def files_below(root):
    found = set()
    for top, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(top, name), root))
    return found


def version():
    return run([harness.BINARY, "--version"]).stdout.split()[-1]


class Install(unittest.TestCase):

    def setUp(self):
        self.dest = tempfile.mkdtemp(prefix="corvella-destdir-")
        # The record of a real make install, which the one below replaces, is put back after.
        self.record = os.path.join(BUILD_DIR, "installed.txt")
        self.kept = None
        if os.path.exists(self.record):
            with open(self.record) as f:
                self.kept = f.read()

    def tearDown(self):
        shutil.rmtree(self.dest, ignore_errors=True)
        if self.kept is None:
            if os.path.exists(self.record):
                os.remove(self.record)
        else:
            with open(self.record, "w") as f:
                f.write(self.kept)

    def test_install_tree_pages_and_uninstall(self):
        prefix = "/opt/corvella-test"
        made = run(["make", "-s", "install", "DESTDIR=" + self.dest, "PREFIX=" + prefix],
                   cwd=harness.SOURCE_DIR)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        root = self.dest + prefix
        self.assertEqual(files_below(self.dest), {prefix[1:] + "/" + f for f in INSTALLED})
        for name, mode in INSTALLED.items():
            with self.subTest(name=name):
                self.assertEqual(os.stat(os.path.join(root, name)).st_mode & 0o777, mode)

        # The unit and the page name the programs where this install put them.
        with open(os.path.join(root, "lib/systemd/system/corvella@.service")) as f:
            unit = f.read()
        self.assertIn("\nExecStart=%s/libexec/corvella/corvella-session %%t/corvella/%%i/console "
                      "%s/bin/corvella\n" % (prefix, prefix), unit)
        self.assertIn("\nWorkingDirectory=/var/lib/corvella/%i\n", unit)
        installed = run([os.path.join(root, "bin/corvella"), "--version"])
        self.assertEqual(installed.stdout, "corvella %s\n" % version())

        pages = {}
        for page in ("share/man/man8/corvella.8", "share/man/man5/corvella.cfg.5"):
            shown = run(["man", "--warnings", "-l", os.path.join(root, page)],
                        env={"MANWIDTH": "80", "LC_ALL": "C.UTF-8", "MANPAGER": "cat"})
            with self.subTest(page=page):
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertEqual(shown.stderr, "")
            pages[page] = shown.stdout
        self.assertIn(prefix + "/share/corvella/sample", pages["share/man/man8/corvella.8"])
        # Every keyword of the README's table is in the file's page.
        with open(os.path.join(harness.SOURCE_DIR, "README.md")) as f:
            keywords = set(re.findall(r"^\| `([A-Z]+:?)`", f.read(), re.M))
        self.assertGreater(len(keywords), 20)
        for keyword in sorted(keywords):
            with self.subTest(keyword=keyword):
                self.assertIn(keyword, pages["share/man/man5/corvella.cfg.5"])

        removed = run(["make", "-s", "uninstall", "DESTDIR=" + self.dest], cwd=harness.SOURCE_DIR)
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertEqual(files_below(self.dest), set())
        for own in ("share/corvella", "libexec/corvella", "share/doc/corvella"):
            self.assertFalse(os.path.exists(os.path.join(root, own)), own)

    def test_package_control_and_files(self):
        made = run(["cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                    "-B", self.dest])
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        deb = os.path.join(self.dest, "corvella_%s_%s.deb" % (version(), arch))
        self.assertEqual(glob.glob(os.path.join(self.dest, "*.deb")), [deb])

        info = run(["dpkg-deb", "-I", deb]).stdout
        fields = dict(re.findall(r"^ (\S+): (.*)$", info, re.M))
        self.assertEqual(fields["Package"], "corvella")
        self.assertEqual(fields["Version"], version())
        self.assertEqual(fields["Architecture"], arch)
        depends = {d.split()[0] for d in fields["Depends"].split(", ")}
        # The shared libraries the program links, and what the scripts run.
        for needed in ("libc6", "libstdc++6", "libncursesw6", "libtelnet2", "tmux", "adduser"):
            self.assertIn(needed, depends)
        self.assertIn("postinst", info)

        listing = run(["dpkg-deb", "-c", deb]).stdout
        files = {line.split()[-1][len("./usr/"):] for line in listing.splitlines()
                 if not line.startswith("d")}
        self.assertEqual(files, set(INSTALLED))
        unit = run(["sh", "-c", 'dpkg-deb --fsys-tarfile "$1" | tar -xO ./usr/lib/systemd/system/corvella@.service',
                    "sh", deb]).stdout
        self.assertIn("\nExecStart=/usr/libexec/corvella/corvella-session %t/corvella/%i/console "
                      "/usr/bin/corvella\n", unit)


def sample_run(boot, upload_name):
    """Runs the sample host in boot with its SSH line on (free ports): the first start makes
    its host key; a caller uploads upload_name. The host is ended again."""
    with open(os.path.join(boot, "CORVELLA.CFG")) as f:
        cfg = f.read()
    telnet, ssh = harness.free_port(), harness.free_port()
    cfg = re.sub(r"^#?DEVICE:.*$", "", cfg, flags=re.M)
    cfg = "DEVICE:TELNET:127.0.0.1:%d,SSH:127.0.0.1:%d\n" % (telnet, ssh) + cfg
    with open(os.path.join(boot, "CORVELLA.CFG"), "w") as f:
        f.write(cfg)
    host = harness.Host(types.SimpleNamespace(path=boot))
    caller = None
    local = tempfile.mkdtemp(prefix="corvella-caller-")
    try:
        harness.wait_listening(ssh)
        caller = harness.Caller(telnet, telnet=True)
        caller.answered()
        caller.log_on("Guest Caller guest")
        caller.past_bulletin()
        caller.menu()
        if upload_name:
            with open(os.path.join(local, "send.bin"), "wb") as f:
                f.write(bytes(range(256)) * 4)
            caller.line("U " + upload_name)
            caller.expect("Enter a number : ")
            caller.line("1")
            caller.expect("\tBegin your Upload... (CTRL-X to Abort)\r\n")
            if transfer(caller, ["sx", "send.bin"], local) != 0:
                raise AssertionError("the upload failed:\n" + host.output())
            caller.expect("\tUpload Complete\r\n")
        caller.hang_up()
        if host.terminate() != 0:
            raise AssertionError("the sample host ended badly:\n" + host.output())
    finally:
        if caller:
            caller.hang_up()
        host.close()
        shutil.rmtree(local, ignore_errors=True)


class PackageLeavesRunsBehind(unittest.TestCase):
    """make run serves callers from examples/host, so a run leaves its host key, uploads, log and
    mail there: the package and make install take the sample's files under version control only,
    and an installed sample makes a key of its own."""

    SAMPLE = os.path.join(harness.SOURCE_DIR, "examples", "host")

    def setUp(self):
        self.dest = tempfile.mkdtemp(prefix="corvella-leftovers-")
        self.placed = []

    def tearDown(self):
        for path in self.placed:
            if os.path.exists(path):
                os.remove(path)
        shutil.rmtree(self.dest, ignore_errors=True)

    def place(self, source, name):
        """Puts what a run left behind into the source tree's sample, as make run would."""
        target = os.path.join(self.SAMPLE, name)
        self.assertFalse(os.path.exists(target), "%s is in the way" % target)
        self.placed.append(target)
        shutil.copy(source, target)

    def test_run_leftovers_stay_out_of_package_and_install(self):
        # A run of the sample host: its key and an upload, its log and a comment's mail file.
        ran = os.path.join(self.dest, "ran")
        shutil.copytree(self.SAMPLE, ran)
        upload = "UP%d.BIN" % os.getpid()
        sample_run(ran, upload)
        key = os.path.join(ran, "SSHHOST.KEY")
        self.assertTrue(os.path.exists(os.path.join(ran, "FILES", upload)))
        self.assertTrue(os.path.exists(key))
        self.place(key, "SSHHOST.KEY")
        self.place(os.path.join(ran, "FILES", upload), os.path.join("FILES", upload))
        self.place(os.path.join(ran, "CORVELLA.LOG"), "CORVELLA.LOG")
        self.place(os.path.join(ran, "CORVELLA.CFG"), "CORVELLA.OLD")

        made = run(["cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                    "-B", os.path.join(self.dest, "deb")])
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        deb, = glob.glob(os.path.join(self.dest, "deb", "*.deb"))
        listing = run(["dpkg-deb", "-c", deb]).stdout
        sample = sorted(line.split()[-1] for line in listing.splitlines()
                        if "/sample/" in line and not line.startswith("d"))
        self.assertEqual(sample, sorted("./usr/" + f for f in INSTALLED if "/sample/" in f), listing)

        # What make install runs, without its record of a real install.
        installed = run(["cmake", "--install", BUILD_DIR, "--prefix", "/opt/corvella-test"],
                        env={"DESTDIR": os.path.join(self.dest, "root")})
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        root_sample = os.path.join(self.dest, "root", "opt/corvella-test/share/corvella/sample")
        self.assertEqual(files_below(root_sample),
                         {f[len("share/corvella/sample/"):] for f in INSTALLED if "/sample/" in f})

        # The installed sample starts and makes a key of its own.
        fresh = os.path.join(self.dest, "line1")
        shutil.copytree(root_sample, fresh)
        sample_run(fresh, None)
        with open(key, "rb") as a, open(os.path.join(fresh, "SSHHOST.KEY"), "rb") as b:
            self.assertNotEqual(a.read(), b.read())


class Arguments(unittest.TestCase):

    def test_help_version_and_wrong_arguments(self):
        cases = [  # arguments, exit status, usage on stdout, usage on stderr
            (["--help"], 0, True, False),
            (["--version"], 0, False, False),
            (["-h"], 2, False, True),
            (["--help", "x"], 2, False, True),
            (["CORVELLA.CFG"], 2, False, True),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                # In an empty directory a host that started anyway would abort with status 1.
                with tempfile.TemporaryDirectory() as cwd:
                    got = run([harness.BINARY] + args, cwd=cwd, stdin=subprocess.DEVNULL)
                self.assertEqual(got.returncode, status)
                self.assertEqual(got.stdout.startswith("Usage: corvella"), out, got.stdout)
                self.assertEqual(got.stderr.startswith("Usage: corvella"), err, got.stderr)
        self.assertRegex(run([harness.BINARY, "--version"]).stdout, r"^corvella \d+\.\d+\n$")


if __name__ == "__main__":
    harness.main()
