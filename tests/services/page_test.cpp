/*
 * Checks how pageOperator rings for the operator and what ends the ringing: the time running out,
 * a key from the caller, or F1 from the operator, which opens the chat. Bells are counted in the
 * text sent to the fake line, and times are read from the simulated clock, so the 30 seconds of
 * ringing need no real waiting.
 */
#include "services/page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "screen/console.h"
#include "screen/window.h"
#include "serial/serial.h"
#include "support/call_setup.h"
#include "support/fake_line.h"
#include "support/fake_platform.h"

namespace {

class PageTest : public ::testing::Test, public CallSetup {
 protected:
  void SetUp() override {
    callOnBootDrive();
    prepareTables(config, 0, errorText);
    consoleReset(screen);
    videoInit(screen);
    call.port = line_.port;
    call.chatMode = 1;
    call.currentUser = 0;
    config.userCount = 1;
    std::strcpy(config.accounts[0].firstName, "Guest");
    std::strcpy(config.accounts[0].lastName, "Caller");
  }
  static long bells(const std::string& s) { return long(std::count(s.begin(), s.end(), '\a')); }

  FakePlatform platform_;
  // The line is built on platform_, which therefore has to be declared before it.
  FakeLine line_{platform_};
};

TEST_F(PageTest, RingsFifteenTimesTwoSecondsApart) {
  platform_.typeKeys("a");  // a key other than F1 is swallowed
  pageOperator(call);
  std::string sent = line_.takeSent();
  EXPECT_NE(sent.find("\tPaging operator for 30 seconds. Press any key to cancel."), std::string::npos);
  EXPECT_EQ(sent.find("is Paging"), std::string::npos);  // that line is the operator's only
  // Fifteen bells at 2 seconds each fill the 30 seconds announced, and the clock checks below
  // allow less than a second more.
  EXPECT_EQ(bells(sent), 15);
  EXPECT_GE(platform_.now, 30000);
  EXPECT_LT(platform_.now, 31000);
  EXPECT_TRUE(platform_.keys.empty());
  EXPECT_EQ(sent.find("Press <ENTER>"), std::string::npos);
}

TEST_F(PageTest, CallersKeyStopsTheRingingAndIsUsedUp) {
  line_.deliverAt(5000, "x");
  pageOperator(call);
  EXPECT_EQ(bells(line_.takeSent()), 3);  // at 0, 2 and 4 seconds
  EXPECT_LT(platform_.now, 6000);
  // The key that stopped the ringing must not remain in the port, where the next prompt would read
  // it.
  EXPECT_EQ(serialGet(call.port), -1);
}

TEST_F(PageTest, NobodyToPage) {
  struct Case {
    const char* name;
    int16_t localLogon;
    int16_t chatMode;
    int16_t expertMode;
    const char* sent;
  };
  const Case cases[] = {
      {"local logon", 1, 1, 0, ""},
      {"chat mode off, expert", 0, 0, 1, "\r\n\tSorry! Operator is unavailable.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call.localLogon = c.localLogon;
    call.chatMode = c.chatMode;
    call.expertMode = c.expertMode;
    int64_t before = platform_.now;
    pageOperator(call);
    EXPECT_EQ(line_.takeSent(), c.sent);
    // An unmoved clock shows that neither case rings or waits, not even for a moment.
    EXPECT_EQ(platform_.now, before);
  }
}

TEST_F(PageTest, F1EndsTheRingingForTheChat) {
  // The keys are queued in the order they are needed: the first F1 answers the page after one
  // bell, the second closes the chat.
  platform_.pressExtended(59);
  platform_.typeKeys("hi");     // the operator types in the chat
  platform_.pressExtended(59);  // and ends it
  pageOperator(call);
  std::string sent = line_.takeSent();
  EXPECT_EQ(bells(sent), 1);
  EXPECT_NE(sent.find("\r\n\r\n        SysOp Chat Active\r\n\r\nhi\r\n\r\n        SysOp Chat Ended\r\n\r\n"),
            std::string::npos)
      << sent;
  EXPECT_FALSE(screen.video.cursorVisible);
}

}  // namespace
