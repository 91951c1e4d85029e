"""A caller who hangs up at the menu of a network line without CARRIER: in the configuration: the
line's carrier is exact, so the call ends there (logged as off abnormally), the host rests instead
of reading the modem's echo of its own text as typing, and the next caller is answered."""

import os
import time

import harness

CPU_WINDOW_S = 10
# A resting host uses a few milliseconds in ten seconds; one reading its own echo used them all.
CPU_LIMIT_S = 0.1


def cpu_seconds(host):
    """User and system time the host process has used so far."""
    with open("/proc/%d/stat" % host.proc.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class UnwatchedCarrierTelnet(harness.HostTest):
    mode = "TELNET"

    def setUp(self):
        super().setUp()
        cfg = self.boot.read("CORVELLA.CFG")
        self.assertIn("CARRIER:Y\n", cfg)
        self.boot.write("CORVELLA.CFG", cfg.replace("CARRIER:Y\n", ""))

    def test_hang_up_at_the_menu_ends_the_call_and_the_host_rests(self):
        host = self.start_host()
        c = self.call_and_log_on("Mary Member member")
        before = cpu_seconds(host)
        hung_up = time.monotonic()
        c.hang_up()
        log = self.boot.wait_log("Off abnormally", timeout=harness.AFTER_CALL_S)
        self.assertIn("MARY MEMBER on at 38400", log)
        time.sleep(max(0.0, hung_up + CPU_WINDOW_S - time.monotonic()))
        used = cpu_seconds(host) - before
        self.assertLess(used, CPU_LIMIT_S, "CPU seconds in the %d s after the hang-up" % CPU_WINDOW_S)

        c = self.dial()
        c.answered()
        self.assertLess(time.monotonic() - hung_up, harness.AFTER_CALL_S + harness.ANSWER_S)
        c.log_on("Guest Caller guest")
        c.past_bulletin()
        c.menu()
        self.log_off(c)
        log = self.boot.wait_log("Off normally")
        self.assertEqual(log.count("\n\tOff"), 2)


class UnwatchedCarrierSsh(UnwatchedCarrierTelnet):
    mode = "SSH"


if __name__ == "__main__":
    harness.main()
