/*
 * Checks against a fake clock when a deadline passes and that a delay waits for it.
 */
#include "platform/deadline.h"

#include <gtest/gtest.h>

#include "support/fake_platform.h"

namespace {

struct DeadlineCase {
  const char* what;
  int64_t startAt;    // monotonic ms when the deadline starts
  int32_t duration;
  int64_t lastLive;   // the last ms at which it has not yet passed
};

TEST(Deadline, RoundingAndCarry) {
  // Time is kept in seconds and milliseconds: 10900 + 80 gives 980 ms, which rounds up to 11000,
  // while 10990 + 20 simply carries to 11010.
  const DeadlineCase cases[] = {
      {"980 is in the last 50 ms: next second, ms 0", 10900, 80, 11000},
      {"990 + 20 carries into the next second", 10990, 20, 11010},
      {"2500 ms at ms 700", 10700, 2500, 13200},
      {"one hour", 5000, 3600000, 3605000},
      {"zero", 5123, 0, 5123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform fake;
    fake.now = c.startAt;
    deadlineStart(c.duration);
    EXPECT_EQ(deadlineExpired(), 0);
    fake.now = c.lastLive;
    EXPECT_EQ(deadlineExpired(), 0);
    fake.now = c.lastLive + 1;
    EXPECT_EQ(deadlineExpired(), 1);
  }
}

TEST(Deadline, DelayBlocksUntilPassedWithoutSpinning) {
  FakePlatform fake;
  fake.now = 1000;
  delayMs(2500);
  // 3500 is still live, so the delay ends one millisecond later.
  EXPECT_EQ(fake.now, 3501);
  EXPECT_LE(fake.waits, 2);
}

}  // namespace
