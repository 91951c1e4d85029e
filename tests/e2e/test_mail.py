"""Mail in a whole call: the notices after logon, reading personal mail, deleting it."""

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


if __name__ == "__main__":
    harness.main()
