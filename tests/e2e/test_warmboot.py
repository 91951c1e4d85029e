"""W: hang-up, the warm-boot line, and reloaded accounts on the next call."""

import harness


class WarmBoot(harness.HostTest):

    def test_warm_boot_reloads_accounts(self):
        self.start_host()
        # Below BOOT: level, W does nothing and the prompt comes again.
        c = self.call_and_log_on("Mary Member member")
        c.line("W")
        after = c.expect("Select : ")
        self.assertNotIn("Leave a comment", after)

        # The account list changes on disk: Mary goes, Nora comes.
        cfg = self.boot.read("CORVELLA.CFG")
        cfg = cfg.replace("USER:Mary,Member,member,5\n", "USER:Nora,Newcomer,fresh,5\n")
        self.boot.write("CORVELLA.CFG", cfg)
        self.log_off(c)
        self.boot.wait_log("Off normally")

        c = self.call_and_log_on("Sam Sysop sysop")
        c.line("W")
        c.expect("[R]eturn to Corvella?  ")
        c.line("N")
        self.assertTrue(c.wait_closed(), "no hang-up after W")
        log = self.boot.wait_log("Warm Boot executed")
        self.assertTrue(log.startswith("\nSAM SYSOP on at 38400 on "), log)
        self.assertEqual(log.count("Warm Boot executed on"), 1)

        c = self.dial()
        c.answered()
        c.log_on("Mary Member member")
        c.expect("Sorry - you are not registered here!")
        self.assertTrue(c.wait_closed())

        c = self.call_and_log_on("Nora Newcomer fresh")
        self.log_off(c)
        log = self.boot.wait_log("NORA NEWCOMER on at 38400 on [^\n]*\n\tOff normally")
        # One log-off line per call: the warm boot wrote its own and nothing more.
        self.assertEqual(log.count("\n\t"), 4)
        # A reload that worked leaves nothing to report at the end.
        host = self.hosts[0]
        host.terminate()
        self.assertNotIn("Aborted", host.output())


if __name__ == "__main__":
    harness.main()
