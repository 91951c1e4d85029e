"""Mail in a whole call: the notices after logon, reading personal mail, deleting it; writing
personal mail with the editor and leaving a comment at log-off, then reading both."""

import re

import harness

MESSAGE = ("FROM: Sam Sysop on Thu Jan 02 14:05:09 1992\r\n\r\n\r\n"
           "MAIL-LINE meet at noon\r\n.\r\n")


class Mail(harness.HostTest):

    def test_notice_read_and_delete(self):
        # Guest Caller's mail name is GuestCal; public mail is for everybody.
        self.boot.write("GUESTCAL.CV", MESSAGE)
        self.boot.write("PUBLIC.CV", MESSAGE)
        self.start_host()
        c = self.dial()
        c.answered()
        c.log_on("Guest Caller guest")
        c.past_bulletin()
        notices = c.expect("Press <ENTER> to Continue...")
        self.assertIn("\t\t>>> You have Personal mail waiting! <<<", notices)
        self.assertIn("\t\t     There is Public mail to read", notices)
        self.assertNotIn("SysOp Comments", notices)
        c.line("")
        c.menu()

        c.line("R P")
        shown = c.expect("Press <ENTER> to Continue...")
        self.assertIn("MAIL-LINE meet at noon\r\n", shown)
        c.line("")
        c.menu()

        c.line("K C")  # comments are the operator's
        c.expect("\tSorry - Insufficient security level for SysOp function.")
        c.expect("Press <ENTER> to Continue...")
        c.line("")
        c.menu()

        c.line("K P")
        c.expect("Ready to delete ALL of your Personal mail.  Continue ([Y]/{N}) ? : ")
        c.line("Y")
        c.expect("\t\t\t\tMail deleted. ")
        c.expect("Press <ENTER> to Continue...")
        c.line("")
        c.menu()
        self.assertFalse(self.boot.exists("GUESTCAL.CV"))
        self.assertTrue(self.boot.exists("PUBLIC.CV"))
        self.log_off(c)


RULER = "  [....+....|....+....|....+....|....+....|....+....|....+....|....+....|]"
EDITOR = "    [S]ave, [A]bort, [L]ist, [I]nsert / [E]dit / [D]elete line? : "
# 75 characters: the last blank at 64, so "ahead" moves to line 2 and "later" follows it.
LONG = "teh meeting moves to the big room on the 3rd floor, see you all, " + "ahead" + "later"
HEADER = r"FROM: Guest Caller on \w{3} \w{3} \d\d \d\d:\d\d:\d\d \d{4}\n\n\n"


class WriteMail(harness.HostTest):
    mode = "TELNET"

    def test_personal_mail_and_a_comment_reach_their_readers(self):
        self.start_host()
        c = self.call_and_log_on()
        c.line("E P")
        c.expect("\tSend message to : ")
        c.line("sam SYSOP")
        c.expect(RULER + "\r\n 1[")
        # A NUL, 8-bit bytes and a telnet command never reach the text.
        c.send(LONG[:20])
        c._raw_send(b"\x00\xe9\x9b\xff\xf1")
        c.send(LONG[20:] + "\r")
        c.expect("\r\n 2[ahead")
        c.line("second line")
        c.expect(" 3[")
        c.line("")
        c.expect(EDITOR)
        c.line("E")
        c.expect("Message line number to edit : ")
        c.line("1")
        c.expect("Enter string to be replaced : ")
        c.line("teh")
        c.expect("   Enter replacement string : ")
        c.line("the")
        c.expect(EDITOR)
        c.line("L")
        listed = c.expect(EDITOR)
        self.assertIn(" Your message to Sam Sysop :\r\n\n 1[the meeting moves to the big room on the "
                      "3rd floor, see you all, \r\n 2[aheadlater\r\n 3[second line\r\n", listed)
        c.line("S")
        c.menu()
        self.assertRegex(self.boot.read("SAMSYSOP.CV"), "^" + HEADER +
                         "the meeting.* all, \naheadlater\nsecond line\n\\.\n$")

        c.line("R C")  # the comments are the operator's to read
        c.expect("\tSorry - Insufficient security level for SysOp function.")
        c.past_bulletin()
        c.menu()
        c.line("G")
        c.expect("[R]eturn to Corvella?  ")
        c.line("Y")
        c.expect(RULER + "\r\n 1[")
        c.line("PRIVATE-COMMENT for the operator")
        c.line("")
        c.expect(EDITOR)
        c.line("S")
        c.expect("GOODBYE-FILE come back soon")
        self.assertTrue(c.wait_closed(), "the host did not hang up after the comment")
        self.assertRegex(self.boot.read("COMMENTS.CV"), "^" + HEADER + "PRIVATE-COMMENT for the operator\n\\.\n$")
        log = self.boot.wait_log("Off normally")
        self.assertNotIn("PRIVATE-COMMENT", log)
        self.assertNotIn("meeting", log)

        c = self.dial()
        c.answered()
        c.log_on("Sam Sysop sysop")
        c.past_bulletin()
        notices = c.expect("Press <ENTER> to Continue...")
        self.assertIn("\t\t>>> You have Personal mail waiting! <<<", notices)
        self.assertIn("\t\t   There are SysOp Comments to read", notices)
        c.line("")
        c.menu()
        c.line("R P")
        shown = c.expect("Press <ENTER> to Continue...")
        self.assertRegex(shown, "FROM: Guest Caller on .*\r\n\r\n\r\nthe meeting moves")
        self.assertIn("\r\naheadlater\r\nsecond line\r\n", shown)
        c.line("")
        c.menu()
        c.line("R C")
        self.assertIn("PRIVATE-COMMENT for the operator\r\n", c.expect("Press <ENTER> to Continue..."))
        c.line("")
        c.menu()
        self.log_off(c)


if __name__ == "__main__":
    harness.main()
