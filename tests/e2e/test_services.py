"""The caller's services through the whole program: logon typed ahead, the T and TIME commands,
the host's own files refused, the user list, and what the activity log keeps of a call and of a
refused logon."""

import re

from harness import HostTest, main

STAMP = r"\w{3} \w{3} \d\d \d\d:\d\d:\d\d \d{4}\n"


class ServicesTest(HostTest):
    def test_call_is_logged_and_the_host_files_stay_closed(self):
        self.start_host()
        c = self.call_and_log_on("guest CALLER Guest")

        c.line("TIME")
        self.assertRegex(c.expect("Press <ENTER> to Continue..."),
                         r"\r\n\r\n\tCurrent system time is : " + STAMP)
        c.line("")
        c.menu()

        # START:C:\FILES; the boot directory one level up holds the configuration.
        for name in ("..\\CORVELLA.CFG", "../SECRET.TXT", "C:SECRET.TXT", "A|B"):
            c.line("T " + name)
            self.assertIn("\tIllegal path/filename!", c.expect("Press <ENTER> to Continue..."))
            c.line("")
            c.menu()
        c.line("C C:\\")
        self.assertIn("Directory change successful", c.expect("Press <ENTER> to Continue..."))
        c.line("")
        c.menu()
        c.line("T corvella.cfg")
        self.assertIn("\tIllegal path/filename!", c.expect("Press <ENTER> to Continue..."))
        c.line("")
        c.menu()
        c.line("T CORVELLA.WEL")
        self.assertIn("WELCOME-FILE line one\r\n", c.expect("Press <ENTER> to Continue..."))
        c.line("")
        c.menu()
        c.line("T NOPE.TXT")
        self.assertIn("\t\t\aERROR!! NOPE.TXT not found!!\r\n", c.expect("Press <ENTER> to Continue..."))
        c.line("")
        c.menu()

        c.line("V")
        listed = c.expect("Press <ENTER> to Continue...")
        self.assertIn("\t\tGuest Caller\r\n\t\tMary Member\r\n\t\tSam Sysop\r\n", listed)
        c.line("")
        c.menu()

        self.log_off(c)
        log = self.boot.wait_log(r"Off normally")
        self.assertRegex(log, r"^\nGUEST CALLER on at \d+ on " + STAMP + r"\tOff normally on " + STAMP + r"$")
        self.assertFalse(self.boot.exists("CORVELLA.TMP"))

    def test_refused_logon_is_logged_without_the_password(self):
        self.start_host()
        c = self.dial()
        c.answered()
        c.log_on("Mary Member wrongpw")
        c.expect("\t\tInvalid Logon!!\r\n\r\n")
        self.assertTrue(c.wait_closed(), "the host did not hang up after the refused logon")
        log = self.boot.wait_log(r"Password failure!")
        self.assertRegex(log, r"^\nMARY MEMBER on at \d+ on " + STAMP + r"\tPassword failure!\n$")
        self.assertNotIn("WRONGPW", log.upper())


if __name__ == "__main__":
    main()
