"""A caller who hangs up mid-call with the carrier watched: logged as off abnormally, and the
host answers the next caller. A stop signal ends a call the same way."""

import harness


class CallerHangsUp(harness.HostTest):

    def test_hang_up_at_the_prompt_then_next_caller(self):
        self.start_host()
        c = self.call_and_log_on("Mary Member member")
        c.hang_up()
        log = self.boot.wait_log("Off abnormally")
        self.assertIn("MARY MEMBER on at 38400", log)
        self.assertNotIn("Fell asleep", log)

        c = self.call_and_log_on("Guest Caller guest")
        self.log_off(c)
        log = self.boot.wait_log("Off normally")
        self.assertLess(log.index("GUEST CALLER"), log.index("MARY MEMBER"))
        self.assertEqual(log.count("\n\tOff"), 2)

    def test_hang_up_inside_a_command_pause(self):
        self.start_host()
        c = self.call_and_log_on("Guest Caller guest")
        c.line("H")
        c.expect("Press <ENTER> to Continue...")
        c.hang_up()
        self.boot.wait_log("Off abnormally")


    def test_sigterm_during_a_call_ends_it_as_a_lost_carrier(self):
        host = self.start_host()
        c = self.call_and_log_on("Guest Caller guest")
        self.assertEqual(host.terminate(), 0)
        self.assertTrue(c.wait_closed(timeout=5))
        log = self.boot.log()
        self.assertRegex(log, r"\A\nGUEST CALLER on at 38400 on [^\n]+\n\tOff abnormally on [^\n]+\n\Z")
        self.assertNotIn("Aborted", host.output())
        self.assertFalse(self.boot.exists("CORVELLA.TMP"))


if __name__ == "__main__":
    harness.main()
