"""The file commands keep callers inside the drives and away from the host's own files: no
change of directory above a drive's root or through a link out of it, no name with a drive,
a directory, a wildcard, a pipe or a redirection, no access to the configuration, and no upload
over an existing file below the overwrite level."""

import os
import shutil
import tempfile

import harness

PRESS_ENTER = "Press <ENTER> to Continue..."
ILLEGAL = "\tIllegal path/filename!"
NOT_FOUND = "\t\tDirectory change failed - path not found!"
MENU_HEADING = "Select a File Transfer Protocol : "


def snapshot(top):
    """Every file below top with its contents, links not followed."""
    seen = {}
    for root, dirs, files in os.walk(top):
        for name in files + [d for d in dirs if os.path.islink(os.path.join(root, d))]:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, top)
            if os.path.islink(path):
                seen[rel] = "-> " + os.readlink(path)
            else:
                with open(path, "rb") as f:
                    seen[rel] = f.read()
    return seen


class CommandLines:
    """Commands typed at the menu, for a harness.HostTest."""

    def command(self, c, line, answers=()):
        """Runs one command line to the next menu; everything the caller saw of it."""
        c.line(line)
        seen = ""
        for prompt, reply in answers:
            seen += c.expect(prompt)
            c.line(reply)
        return seen + c.menu()

    def refused(self, c, line, message):
        seen = self.command(c, line, [(PRESS_ENTER, "")])
        self.assertIn(message, seen, line)
        self.assertNotIn(MENU_HEADING, seen, line)
        self.assertNotIn("Directory change successful", seen, line)
        return seen


class FileAccess(CommandLines, harness.HostTest):
    mode = "TCP"
    extra_lines = ("OVERWRITE:5",)

    def setUp(self):
        super().setUp()
        self.outside = tempfile.mkdtemp(prefix="corvella-outside-")
        with open(os.path.join(self.outside, "OUTSIDE.TXT"), "w") as f:
            f.write("outside the drives\n")
        os.symlink(self.outside, os.path.join(self.boot.path, "FILES", "OUT"))
        os.symlink(os.path.join(self.outside, "OUTSIDE.TXT"), os.path.join(self.boot.path, "FILES", "LINK.TXT"))

    def tearDown(self):
        shutil.rmtree(self.outside, ignore_errors=True)
        super().tearDown()

    def test_callers_stay_inside_the_drives(self):
        config = self.boot.read("CORVELLA.CFG")
        outside_before = snapshot(self.outside)
        self.start_host()
        c = self.call_and_log_on()

        # Inside C:\FILES: a link out is neither listed nor a directory nor a file.
        listing = self.command(c, "L", [(PRESS_ENTER, "")])
        self.assertIn("  Directory for C:\\FILES\r\n", listing)
        self.assertIn("\tREPORT.TXT    %d" % os.path.getsize(os.path.join(self.boot.path, "FILES", "REPORT.TXT")),
                      listing)
        self.assertIn("  Sub-Directories : \r\n\t.\t\t..\t\t\r\n\n  Files : \r\n", listing)
        self.assertNotIn("LINK.TXT", listing)
        self.refused(c, "C OUT", NOT_FOUND)
        self.refused(c, "D LINK.TXT", "\t\tFile not found!")
        self.refused(c, "D OUT\\OUTSIDE.TXT", ILLEGAL)
        self.refused(c, "D ..\\CORVELLA.CFG", ILLEGAL)
        self.refused(c, "D ../CORVELLA.CFG", ILLEGAL)
        self.refused(c, "D C:\\CORVELLA.CFG", ILLEGAL)
        # An existing file, below the overwrite level: refused before the menu.
        self.refused(c, "U REPORT.TXT", "\tUnable to overwrite existing file.")
        # A new name that is a link out: the upload cannot write through it.
        seen = self.command(c, "U LINK.TXT", [("Enter a number : ", "1"), (PRESS_ENTER, "")])
        self.assertIn("\tUpload -- FAILED!! --", seen)

        # At the root of C:, the boot directory.
        self.assertIn("Directory change successful", self.command(c, "C \\", [(PRESS_ENTER, "")]))
        self.refused(c, "C ..", NOT_FOUND)
        self.refused(c, "C \\..", NOT_FOUND)
        self.refused(c, "C FILES\\OUT", NOT_FOUND)
        for line in ("T CORVELLA.CFG", "D CORVELLA.CFG", "D corvella.cfg", "U CORVELLA.CFG",
                     "U CORVELLA.LOG", "U CVREMOTE.BAT", "U *.*", "U A|B", "U A>B", "U A<B",
                     "U ABCDEFGHI.TXT", "U ..\\X.TXT", "U A B"):
            self.refused(c, line, ILLEGAL)

        self.log_off(c)
        self.boot.wait_log(r"Off normally")
        self.assertEqual(self.boot.read("CORVELLA.CFG"), config)
        self.assertEqual(snapshot(self.outside), outside_before)
        # Nothing new appeared where the refused names point.
        for name in ("CVREMOTE.BAT", "A", "B", "ABCDEFGH.TXT", "X.TXT"):
            self.assertFalse(self.boot.exists(name), name)
            self.assertFalse(self.boot.exists(os.path.join("FILES", name)), name)
        log = self.boot.log()
        self.assertIn("\tUpload of LINK.TXT failed\n", log)
        self.assertNotIn("CORVELLA.CFG", log)


class AccessThroughLinks(CommandLines, harness.HostTest):
    """A link inside the drive grants nothing its target denies: C:\\PRIV is closed below level 5,
    and the open C:\\FILES holds a link to it, a link and a hard link to its file and a link to the
    configuration."""

    mode = "TCP"
    extra_lines = ("ACCESS:C:\\PRIV,5",)
    PRIVATE = "private words of level five\n"

    def setUp(self):
        super().setUp()
        priv = os.path.join(self.boot.path, "PRIV")
        files = os.path.join(self.boot.path, "FILES")
        os.mkdir(priv)
        with open(os.path.join(priv, "PRIV.TXT"), "w") as f:
            f.write(self.PRIVATE)
        os.symlink("../PRIV", os.path.join(files, "L_PRIVD"))
        os.symlink("../PRIV/PRIV.TXT", os.path.join(files, "L_PRIV.TXT"))
        os.link(os.path.join(priv, "PRIV.TXT"), os.path.join(files, "H_PRIV.TXT"))
        os.symlink("../CORVELLA.CFG", os.path.join(files, "L_CFG"))
        os.symlink("REPORT.TXT", os.path.join(files, "L_REP.TXT"))

    def test_links_lead_nowhere_their_target_denies(self):
        self.start_host()
        c = self.call_and_log_on()
        listing = self.command(c, "L", [(PRESS_ENTER, "")])
        self.assertIn("  Directory for C:\\FILES\r\n", listing)
        self.assertIn("L_PRIVD", listing)  # a directory's name, as PRIV itself shows at the root
        self.assertIn("L_REP.TXT", listing)
        for name in ("L_CFG", "L_PRIV.TXT", "H_PRIV.TXT"):
            self.assertNotIn(name, listing)

        self.refused(c, "C L_PRIVD", "\tSorry - insufficient security to access new path")
        self.refused(c, "C \\FILES\\L_PRIVD", "\tSorry - insufficient security to access new path")
        for line in ("T L_PRIV.TXT", "D L_PRIV.TXT", "U L_PRIV.TXT", "T H_PRIV.TXT", "D H_PRIV.TXT",
                     "U H_PRIV.TXT", "T L_CFG", "D L_CFG"):
            self.assertNotIn("private words", self.refused(c, line, ILLEGAL), line)

        # A link to a file of an open directory still serves it.
        seen = self.command(c, "T L_REP.TXT", [(PRESS_ENTER, "")])
        with open(os.path.join(self.boot.path, "FILES", "REPORT.TXT")) as f:
            self.assertIn(f.readline().rstrip("\n"), seen)

        self.log_off(c)
        self.boot.wait_log(r"Off normally")
        self.assertEqual(self.boot.read(os.path.join("PRIV", "PRIV.TXT")), self.PRIVATE)


if __name__ == "__main__":
    harness.main()
