"""One whole call: welcome, typed-ahead logon, bulletin, menu, the simple commands, log-off."""

import re

import harness

STAMP = r"(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) " \
        r"\d\d \d\d:\d\d:\d\d \d{4}"

FULL_MENU = (
    "                          Corvella V3.00 - Main Menu\r\n"
    "                         ~~~~~~~~~~~~~~~~~~~~~~~~~~~~\r\n")
MENU_BODY = (
    "\r\n"
    "      [D]ownload file         [R]ead mail           [I]nfo on Corvella\r\n"
    "      [U]pload file           [E]nter a message     [H]elp\r\n"
    "      [C]hange directory      [K]ill messages       [X]pert mode on/off\r\n"
    "      [L]ist directory        [V]iew userlist       [B]ulletin display\r\n"
    "      [T]ype file                                   [G]oodbye (log off)\r\n"
    "                              [S]hell-to-DOS        [O]perator chat\r\n"
    "\r\n"
    "                Select : ")
SHORT_PROMPT = "\r\n  D,U,C,L,T,R,E,K,V,I,H,X,B,G,S,O  Select One (? for Help) : "
HELP = (
    "\r\n\r\n"
    "                               Corvella Help\r\n\r\n"
    "      *D - Download a file from Corvella to you.\r\n"
    "      *U - Upload a file from you to Corvella.\r\n"
    "      *C - Change the current Corvella directory.\r\n"
    "       L - List the contents of the current directory.\r\n"
    "      *T - Type out a file from the current directory to the screen.\r\n"
    "           The file should be a text (ASCII) file.\r\n"
    "      *R - Read Personal or Public mail.\r\n"
    "      *E - Enter a Personal or Public message or SysOp Comment.\r\n"
    "      *K - Kill (delete) Personal mail messages.\r\n"
    "       V - View Corvella User list.\r\n"
    "       S - Shell-to-DOS.\r\n"
    "       I - Information display about Corvella.\r\n"
    "       H - Displays this message.\r\n"
    "       X - Toggles Expert mode (full menus) on and off.\r\n"
    "       B - Display the logon Bulletin again.\r\n"
    "       G - Goodbye (Logoff). Exit from Corvella. \r\n"
    "       O - Page the SysOp for Operator chat.\r\n"
    "               * Command chaining is permitted. Secondary command\r\n"
    "                 or information may be appended, separated by a space.\r\n"
    "              {} Denote default action (<RETURN> selects default)."
    "\r\n")
PAUSE = "\t\tPress <ENTER> to Continue..."


class WholeCall(harness.HostTest):

    def command(self, c, text, until):
        c.line(text)
        return c.expect(until)

    def test_whole_call_and_its_log(self):
        self.start_host()
        c = self.dial()
        c.answered()
        welcome = c.expect("Enter First Name : ")
        self.assertIn("WELCOME-FILE line one\r\nWELCOME-FILE line two\r\n", welcome)
        c.line("Guest Caller guest")
        before_pause = c.expect(PAUSE)
        self.assertNotIn("Enter Last Name", before_pause)
        self.assertNotIn("Enter Password", before_pause)
        self.assertIn("BULLETIN-FILE news of the day\r\n", before_pause)
        c.line("")
        menu = c.expect("Select : ")
        self.assertIn("\r\n\r\n\r\n\r\n\r\n" + FULL_MENU, menu)
        self.assertTrue(menu.endswith(MENU_BODY), menu[-600:])

        help_text = self.command(c, "H", PAUSE)
        self.assertIn(HELP, help_text)
        c.line("")
        c.expect("Select : ")

        info = self.command(c, "i", PAUSE)
        self.assertIn("Corvella V3.00", info)
        c.line("")
        c.expect("Select : ")

        # TIME in any case, but only as the whole line.
        shown = self.command(c, "time", PAUSE)
        self.assertRegex(shown, r"\r\n\r\n\tCurrent system time is : " + STAMP + "\n")
        c.line("")
        c.expect("Select : ")

        # Expert mode: the short prompt, and commands without their closing pauses.
        self.command(c, "X", SHORT_PROMPT)
        users = self.command(c, "V", SHORT_PROMPT)
        self.assertIn("\t\tCurrent User list : ", users)
        for name in ("Guest Caller", "Mary Member", "Sam Sysop"):
            self.assertIn("\t\t%s\r\n" % name, users)
        self.assertNotIn(PAUSE, users)

        typed = self.command(c, "T REPORT.TXT", SHORT_PROMPT)
        self.assertIn("REPORT-LINE-1 first\r\nREPORT-LINE-2 second\r\n"
                      "REPORT-LINE-3 last line without end\r\n", typed)
        missing = self.command(c, "t missing.txt", SHORT_PROMPT)
        self.assertRegex(missing, r"(?i)\t\t\aERROR!! missing\.txt not found!!\r\n")
        self.command(c, "T ../SECRET.TXT", "\tIllegal path/filename!")
        refused = c.expect(SHORT_PROMPT)
        self.assertNotIn("outside the start directory", refused)
        # TIMER is not TIME: it is T with the argument from its third character on.
        timer = self.command(c, "TIMER", SHORT_PROMPT)
        self.assertNotIn("Current system time", timer)
        self.assertIn("ERROR!! MER not found!!", timer)

        # The bulletin pauses even in expert mode; X again brings the full menu back.
        bulletin = self.command(c, "B", PAUSE)
        self.assertIn("BULLETIN-FILE news of the day", bulletin)
        c.line("")
        c.expect(SHORT_PROMPT)
        self.command(c, "x", MENU_BODY)

        c.line("G")
        c.expect("\r\n\r\n    Leave a comment to the SysOp ([Y]/{N}) or [R]eturn to Corvella?  ")
        c.line("N")
        goodbye = c.expect("GOODBYE-FILE come back soon\r\n")
        self.assertTrue(c.wait_closed(), "the host did not hang up")
        self.assertNotIn("Select", goodbye)

        log = self.boot.wait_log("Off normally")
        self.assertRegex(log, r"\A\nGUEST CALLER on at 38400 on " + STAMP + r"\n"
                              r"\tOff normally on " + STAMP + r"\n\Z")

    def test_return_from_log_off_dialogue(self):
        self.start_host()
        c = self.call_and_log_on("mary member MEMBER")
        c.line("G")
        c.expect("[R]eturn to Corvella?  ")
        c.line("r")
        c.expect("Select : ")
        self.log_off(c)
        log = self.boot.wait_log("Off normally")
        self.assertEqual(log.count("Off normally"), 1)
        self.assertIn("MARY MEMBER on at 38400", log)


if __name__ == "__main__":
    harness.main()
