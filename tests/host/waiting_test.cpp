/*
 * Checks what the host does between calls: the waiting screen, its keys, the ringback wait and the
 * timed event. Keys are queued and rings scheduled on the fake clock beforehand, so waits of
 * minutes need no real time. The waiting loop returns once the stop flag is set, by Esc, a stop
 * signal or a due event, so each test that enters it must arrange one of these. The screen is
 * compared row by row, as text without its trailing blanks.
 */
#include "host/waiting.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/settings.h"
#include "host/run.h"
#include "screen/console.h"
#include "screen/window.h"
#include "support/fake_line.h"
#include "support/fake_platform.h"

namespace {

// Rows are counted from 1 here and from 0 in the cells, so row 22 reads cells[21]. Trailing blanks
// are cut, and a blank row gives an empty string.
std::string screenRow(const Screen& screen, int row) {
  std::string text;
  for (int c = 0; c < screenColumns; ++c) text += char(screen.video.cells[row - 1][c].character);
  size_t end = text.find_last_not_of(' ');
  return end == std::string::npos ? "" : text.substr(0, end + 1);
}

// The padding rounds down: "Node 2 of 3" has 11 characters, so 69 / 2 gives 34 spaces. A trailing
// space in the text counts for the width and is then cut, as screenRow does. The text must not be
// longer than 80 characters.
std::string centred(const std::string& text) {
  std::string row = std::string((80 - text.size()) / 2, ' ') + text;
  return row.substr(0, row.find_last_not_of(' ') + 1);
}

class WaitingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepareTables(host.config, 0, host.errorText);
    host.port = line_.port;
    host.config.textAttr = 0x07;
    host.chatMode = 1;
    host.config.eventHour = -1;
    consoleReset(host.screen);
    videoInit(host.screen);
  }
  HostRun host;
  FakePlatform platform_;
  FakeLine line_{platform_};
};

TEST_F(WaitingTest, NodeNumberBelowTheRestOnlyWithSeveralNodes) {
  drawWaitingScreen(host);
  EXPECT_EQ(screenRow(host.screen, 22), "");
  host.config.nodeCount = 3;
  // The number shown is the log's node number, while the total comes from the configuration.
  host.log.node = 2;
  drawWaitingScreen(host);
  EXPECT_EQ(screenRow(host.screen, 22), centred("Node 2 of 3"));
}

TEST_F(WaitingTest, WaitingScreenRows) {
  struct Row {
    int16_t ringback;
    int16_t chatMode;
    const char* ringRow;
    const char* chatRow;
  };
  // The space after <ENABLED> makes both chat texts 20 characters long, so they start in the same
  // column and one fully covers the other.
  const Row rows[] = {
      {0, 1, " Ringback Not Enabled ", "Chat Mode <ENABLED> "},
      {1, 0, " Ringback Enabled ", "Chat Mode <DISABLED>"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.ringRow);
    // Without this, text from the row before could remain and satisfy the checks.
    clearScreen(host.screen);
    host.config.ringback = r.ringback;
    host.chatMode = r.chatMode;
    drawWaitingScreen(host);
    EXPECT_NE(screenRow(host.screen, 8).find(" - V3.00"), std::string::npos) << screenRow(host.screen, 8);
    EXPECT_FALSE(screenRow(host.screen, 9).empty());
    EXPECT_EQ(screenRow(host.screen, 11), centred("Waiting for Ring"));
    EXPECT_EQ(screenRow(host.screen, 12), centred(r.ringRow));
    EXPECT_EQ(screenRow(host.screen, 14), centred(r.chatRow));
    EXPECT_EQ(screenRow(host.screen, 16), centred("Press <RETURN> once for local logon"));
    EXPECT_EQ(screenRow(host.screen, 17), centred("Press <ESC> to exit Corvella"));
    EXPECT_EQ(screenRow(host.screen, 20), centred("Press <F1> to toggle Chat Mode"));
    // The rows in between must stay blank, so a line drawn one row off is noticed.
    for (int row : {10, 13, 15, 18, 19, 21}) EXPECT_EQ(screenRow(host.screen, row), "") << row;
  }
}

TEST_F(WaitingTest, F1FlipsTheChatLineAndEscEnds) {
  struct Case {
    int presses;
    int16_t chatMode;
    const char* chatRow;
  };
  const Case cases[] = {
      {1, 0, "Chat Mode <DISABLED>"},
      {2, 1, "Chat Mode <ENABLED> "},
      {3, 0, "Chat Mode <DISABLED>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.presses);
    // The rows share one host, and the one before left the stop flag set and the chat mode
    // changed.
    host.chatMode = 1;
    host.stopFlag = 0;
    clearScreen(host.screen);
    drawWaitingScreen(host);
    for (int i = 0; i < c.presses; ++i) platform_.pressExtended(59);
    platform_.pressExtended(60);  // F2 is no key of the waiting screen
    // The letter must be read and ignored; the Esc after it ends the loop.
    platform_.typeKeys("a\x1b");
    waitForCalls(host);
    EXPECT_EQ(host.stopFlag, 1);
    EXPECT_EQ(host.chatMode, c.chatMode);
    EXPECT_EQ(screenRow(host.screen, 14), centred(c.chatRow));
    EXPECT_TRUE(platform_.keys.empty());
    EXPECT_EQ(line_.takeSent(), "");  // the modem is only listened to
  }
}

TEST_F(WaitingTest, StopSignalEndsTheLoopAsEscDoes) {
  platform_.stop = 1;
  waitForCalls(host);
  EXPECT_EQ(host.stopFlag, 1);
  EXPECT_EQ(line_.takeSent(), "");
}

// The first RING has been seen by the waiting loop at time 0 when ringbackWait starts.
class RingbackTest : public WaitingTest {
 protected:
  // The time is absolute on the fake clock, not counted from the previous ring.
  void ringAt(int64_t ms) { line_.deliverAt(ms, "\r\nRING\r\n"); }
};

TEST_F(RingbackTest, CallBackWithinAMinuteOfTheLastRingIsAnswered) {
  // Rings come at 0, 6, 12 and 18 s and the new call at 38 s. The gap of 20 s, against 6 s within
  // a call, marks a new call.
  for (int i = 1; i < 4; ++i) ringAt(i * 6000);  // four rings in all, then the caller hangs up
  ringAt(18000 + 20000);                         // and calls again 20 s after the last ring
  EXPECT_EQ(ringbackWait(host), 1);
  EXPECT_EQ(line_.takeSent(), "ATA\r");
  // The answer must come at the new ring, not before it, and within two seconds.
  EXPECT_GE(platform_.now, 38000);
  EXPECT_LT(platform_.now, 40000);
  EXPECT_EQ(screenRow(host.screen, 11), centred("Waiting for Ringback"));
}

TEST_F(RingbackTest, CallBackAfterSeventySecondsIsNotAnswered) {
  for (int i = 1; i < 4; ++i) ringAt(i * 6000);
  // The late call rings at 88 s, but the wait ends soon after 78 s, a minute after the ring at 18
  // s.
  ringAt(18000 + 70000);
  EXPECT_EQ(ringbackWait(host), 0);
  EXPECT_EQ(line_.takeSent(), "");
  // It gave up a minute after the last ring, before the late call rang.
  EXPECT_GT(platform_.now, 18000 + 60000);
  EXPECT_LT(platform_.now, 18000 + 70000);
}

TEST_F(RingbackTest, RingsOfOneCallAreNeverAnswered) {
  for (int i = 1; i <= 15; ++i) ringAt(i * 6000);
  EXPECT_EQ(ringbackWait(host), 0);
  EXPECT_EQ(line_.takeSent(), "");
  // Each ring starts the minute again: the last is at 90 s, so the wait ends just after 150 s and
  // not a minute after the first ring.
  EXPECT_GT(platform_.now, 90000 + 60000);
  EXPECT_LT(platform_.now, 90000 + 63000);
}

TEST_F(RingbackTest, GivenUpWaitRedrawsTheWaitingScreen) {
  host.config.ringback = 1;
  // With ringback on, this ring takes the waiting loop into the ringback wait, which changes row
  // 11. The checks below show that it was changed back.
  ringAt(500);
  platform_.keys.push_back(27);  // Esc, read in the pass of the ring, after the wait gave up
  waitForCalls(host);
  EXPECT_EQ(line_.takeSent(), "");
  EXPECT_EQ(screenRow(host.screen, 11), centred("Waiting for Ring"));
  EXPECT_EQ(screenRow(host.screen, 12), centred(" Ringback Enabled "));
}

TEST(EventDue, BothModes) {
  struct Case {
    const char* name;
    // Mode 0 asks whether it is the event's minute now. Mode 1 asks whether that minute has come
    // since the mark, with the mark's own minute included.
    int mode;
    int eventHHMM;  // -200: an invalid EVENT: line
    // Times are written as hours times 100 plus minutes, so 155 is 01:55 and 10 is 00:10. Leave
    // out leading zeros, which would make the number octal.
    int markHHMM;
    int nowHHMM;
    int due;
  };
  // Across midnight, a mark at 23:50 and a time of 00:30 span minutes 1430 to 1470. An event at
  // 00:10 falls at 1450 and is due; one at 01:00 falls at 1500 and is not. An event at 23:00,
  // minute 1380, lies before the mark and is not due either.
  const Case cases[] = {
      {"now is the event minute", 0, 200, 0, 200, 1},
      {"a minute early", 0, 200, 0, 159, 0},
      {"a minute late", 0, 200, 0, 201, 0},
      {"invalid event at midnight", 0, -200, 0, 0, 0},
      {"passed during a call", 1, 200, 155, 210, 1},
      {"the call started at the event", 1, 200, 200, 230, 1},
      {"not yet", 1, 300, 100, 200, 0},
      {"passed before the mark", 1, 100, 155, 210, 0},
      {"across midnight, after it", 1, 10, 2350, 30, 1},
      {"across midnight, before it", 1, 2355, 2350, 30, 1},
      {"across midnight, not reached", 1, 100, 2350, 30, 0},
      {"across midnight, passed before the mark", 1, 2300, 2350, 30, 0},
      {"invalid event", 1, -200, 0, 2359, 0},
      {"unknown mode", 2, 200, 0, 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    HostRun host;
    p.setWall(1992, 1, 2, c.nowHHMM / 100, c.nowHHMM % 100, 30);
    // An invalid event has the hour -2, which must not match even at midnight.
    host.config.eventHour = int16_t(c.eventHHMM < 0 ? -2 : c.eventHHMM / 100);
    host.config.eventMinute = int16_t(c.eventHHMM < 0 ? 0 : c.eventHHMM % 100);
    host.markHour = int16_t(c.markHHMM / 100);
    host.markMinute = int16_t(c.markHHMM % 100);
    EXPECT_EQ(eventDue(host, c.mode), c.due);
  }
}

TEST(MarkCall, RecordsHourAndMinute) {
  FakePlatform p;
  HostRun host;
  // The last second of the day shows that seconds are dropped, not rounded up into the next
  // minute.
  p.setWall(1992, 1, 2, 23, 59, 59);
  markCall(host);
  EXPECT_EQ(host.markHour, 23);
  EXPECT_EQ(host.markMinute, 59);
}

TEST_F(WaitingTest, EventEndsTheIdleLoopInItsMinute) {
  // Starts three seconds before the event, which is why the lower bound below is 3000 ms.
  platform_.setWall(1992, 1, 2, 1, 59, 57);
  host.config.eventDefined = 1;
  host.config.eventHour = 2;
  host.config.eventMinute = 0;
  waitForCalls(host);
  EXPECT_EQ(host.stopFlag, 1);
  // The first pass that sees 02:00 ends it: within about a second of 02:00:00.
  EXPECT_GE(platform_.now, 3000);
  EXPECT_LT(platform_.now, 5000);
}

}  // namespace
