"""The exchange's relays between callers and their nodes (NODES:2): a download read slowly by a
TCP or a WEB caller costs the exchange no CPU while everything on the way is full (the relay
stops reading the node); a WEB caller whose node dies hears NO CARRIER and is closed."""

import os
import random
import signal
import time

import harness
import test_hostile
from test_nodes import children


class SlowTcpReader(test_hostile.SlowReader):
    mode = "TCP"
    extra_lines = test_hostile.SlowReader.extra_lines + ("NODES:2",)


class SlowWebReader(test_hostile.SlowReader):
    mode = "WEB"
    extra_lines = test_hostile.SlowReader.extra_lines + ("NODES:2",)

    def setUp(self):
        super().setUp()
        # More than the WebSocket caller's program and its buffers take in while it is read slowly.
        with open(os.path.join(self.boot.path, "FILES", "BIG.BIN"), "wb") as f:
            f.write(random.Random(6).randbytes(16 << 20))


class WebNodeDies(harness.HostTest):
    mode = "WEB"
    extra_lines = ("NODES:2",)

    def test_a_web_caller_whose_node_dies_hears_no_carrier(self):
        host = self.start_host()
        deadline = time.monotonic() + 30
        while 1 not in children(host.proc.pid):
            self.assertLess(time.monotonic(), deadline, "the nodes did not start")
            time.sleep(0.1)
        web = self.dial()
        web.answered()
        web.log_on("Guest Caller guest")
        web.past_bulletin()
        web.menu()
        os.kill(children(host.proc.pid)[1], signal.SIGKILL)  # the first free node took the call
        web.expect("\r\nNO CARRIER\r\n")
        self.assertTrue(web.wait_closed(10))


if __name__ == "__main__":
    harness.main()
