/*
 * Opens a line through serialOpen by both kinds of setting, a tty path and a list of fronts, and
 * checks that a byte arrives over a pty or that the Status names the part that failed.
 */
#include "fronts/line_open.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "config/config.h"
#include "serial/serial.h"

namespace {

using std::string;

// A pty whose slave the DEVICE: setting names.
class LineOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a static buffer that a later call may overwrite, so the name is kept as a
    // string.
    slavePath = ptsname(master);
  }
  void TearDown() override {
    // TearDown also runs when an ASSERT in SetUp fails, hence both guards.
    if (port) serialClose(port);
    if (master >= 0) close(master);
  }
  int master = -1;
  string slavePath;
  SerialPort* port = nullptr;
};

TEST_F(LineOpen, SerialOpenTakesATtyPathFromTheDeviceSetting) {
  LineOptions line;
  line.tty = slavePath;
  line.comPort = 2;
  port = serialOpen(platform(), line);
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(write(master, "k", 1), 1);
  EXPECT_EQ(serialGetTimed(port, 3000), 'k');
}

// A tty path that is none, and a front whose address does not bind, fail the open, and say
// which and why.
TEST(LineDeviceChoice, ALineThatCannotBeOpenedFailsTheOpenAndSaysWhy) {
  LineOptions tty;
  tty.tty = "/dev/corvella-none";
  Status status;
  EXPECT_EQ(serialOpen(platform(), tty, &status), nullptr);
  EXPECT_EQ(status.code(), StatusCode::notFound);
  EXPECT_EQ(status.text(), "/dev/corvella-none: No such file or directory");
  LineOptions front;
  ASSERT_TRUE(configParseFronts("TCP:127.0.0.1:0,telnet:192.0.2.1:0", &front.fronts));
  EXPECT_EQ(serialOpen(platform(), front, &status), nullptr);
  EXPECT_EQ(status.text(), "telnet:192.0.2.1:0: Cannot assign requested address");
  EXPECT_EQ(status.sysErrno(), EADDRNOTAVAIL);
}

}  // namespace
