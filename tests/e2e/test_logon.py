"""Refused logons: what the log keeps of them, and that the host answers the next call."""

import re

import harness
from test_call import STAMP


class RefusedLogons(harness.HostTest):

    def test_unknown_name_then_wrong_password_then_a_good_call(self):
        self.start_host()

        c = self.dial()
        c.answered()
        c.log_on("Nobody Here secret")
        c.expect("\r\n\r\n\tSorry - you are not registered here!\r\n\r\n")
        self.assertTrue(c.wait_closed(), "no hang-up after the refusal")
        self.assertNotIn("Enter Password", c.drain(quiet=0.1))

        c = self.dial()
        c.answered()
        c.log_on("sam")
        c.expect("    Enter Last Name  : ")
        c.line("sysop")
        c.expect("    Enter Password : ")
        c.line("wrongpw")
        c.expect("\r\n\r\n\t\tInvalid Logon!!\r\n\r\n")
        self.assertTrue(c.wait_closed(), "no hang-up after the wrong password")

        c = self.call_and_log_on("SAM SYSOP SYSOP")
        self.log_off(c)

        log = self.boot.wait_log("Off normally")
        self.assertNotIn("wrongpw", log.lower())
        # Newest call first, each call after an empty line.
        self.assertRegex(log, r"\A\nSAM SYSOP on at 38400 on " + STAMP + r"\n"
                              r"\tOff normally on " + STAMP + r"\n"
                              r"\nSAM SYSOP on at 38400 on " + STAMP + r"\n"
                              r"\tPassword failure!\n"
                              r"\nNOBODY HERE on at 38400 on " + STAMP + r"\n"
                              r"\tNo such user account!\n\Z")


if __name__ == "__main__":
    harness.main()
