#include "fronts/line_open.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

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
    slavePath = ptsname(master);
  }
  void TearDown() override {
    if (port) serialClose(port);
    if (master >= 0) close(master);
  }
  int master = -1;
  string slavePath;
  SerialPort* port = nullptr;
};

TEST_F(LineOpen, SerialOpenTakesATtyPathFromTheDeviceSetting) {
  LineOptions line;
  line.device = slavePath;
  line.comPort = 2;
  port = serialOpen(line);
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(write(master, "k", 1), 1);
  EXPECT_EQ(serialGetTimed(port, 3000), 'k');
}

TEST(LineDeviceChoice, BadDeviceValuesFailTheOpen) {
  const char* values[] = {"TELNET:", "TCP:127.0.0.1", "TELNET:127.0.0.1:99999", "/dev/corvella-none"};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    LineOptions line;
    line.device = v;
    EXPECT_EQ(serialOpen(line), nullptr);
  }
}

}  // namespace
