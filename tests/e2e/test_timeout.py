"""The one slow test: a caller who types nothing at the first-name prompt is hung up on after
its 60-second time-out, and the host answers the next caller. (The two-minute time-out of the
command prompt is proven on the fake clock in the unit tests.)"""

import harness


class IdleCaller(harness.HostTest):

    def test_silent_caller_is_hung_up_after_the_logon_time_out(self):
        self.start_host()
        c = self.dial()
        c.answered()
        c.expect("Enter First Name : ")
        self.assertTrue(c.wait_closed(timeout=60 + harness.AFTER_CALL_S),
                        "still on line after the time-out")
        self.assertEqual(self.boot.log(), "")  # no names were given: nothing to log

        c = self.call_and_log_on()
        self.log_off(c)
        self.boot.wait_log("Off normally")


if __name__ == "__main__":
    harness.main()
