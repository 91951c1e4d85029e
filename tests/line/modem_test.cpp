/*
 * Runs the modem routines against a simulated serial line and clock, and checks the bytes sent,
 * their timing, the text read back and the screen output. The fixture wraps the platform's wait
 * hook: a wait first runs the inner hook, then collects the bytes sent, stamps them with the
 * clock, answers finished commands from a script and may raise the stop signal. Bytes sent after
 * the last wait do not pass through the hook, so tests add line.takeSent() to allSent where that
 * matters. Table tests reuse one fixture across their rows, so a row resets the state it depends
 * on.
 */
#include "line/modem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "line/call.h"
#include "screen/console.h"
#include "serial/serial.h"
#include "support/call_setup.h"
#include "support/fake_line.h"
#include "support/fake_platform.h"

namespace {

// The screen row as text, without trailing blanks.
std::string screenRow(const Screen& screen, int row) {
  std::string s;
  // Rows count from 1 for the caller and from 0 in the cell array.
  for (int c = 0; c < screenColumns; ++c) s.push_back(char(screen.video.cells[row - 1][c].character));
  // On a blank row find_last_not_of returns npos; adding 1 wraps it to 0, so the result is an
  // empty string.
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

// What the console shows for a text without line ends (tabs every 8 columns).
std::string expandTabs(const std::string& text) {
  std::string out;
  for (char c : text) {
    // The do loop gives at least one blank even when the text already stands on a tab stop: "Reset
    // attempt #1" is 16 characters long, so its tab fills columns 16 to 23.
    if (c == '\t')
      do out.push_back(' '); while (out.size() % 8 != 0);
    else
      out.push_back(c);
  }
  return out;
}

// Puts the configured and the connected speed at the same 9600 and blanks the console, so that a
// changed speed or a written row must come from the routine under test.
struct CallReset : CallSetup {
  CallReset() {
    config.baudRate = 9600;
    call.connectSpeed = 9600;
    consoleReset(screen);
  }
};

class ModemTest : public ::testing::Test, public CallReset {
 protected:
  ModemTest() {
    call.port = line.port;
    // Record when each byte the host queued reached the line.
    auto inner = fake.onWait;
    // The inner hook runs first because it may move the clock; bytes are therefore stamped with
    // the time at the end of the wait that found them. Both hooks share the fixture's members
    // through this, so the lambda must not outlive the fixture.
    fake.onWait = [this, inner](int64_t untilMs) {
      bool changed = inner(untilMs);
      std::string sent = line.takeSent();
      if (!sent.empty()) {
        timeline.push_back({fake.now, sent});
        allSent += sent;
        // Answering from inside the wait puts the reply on the line only after the command has
        // reached it, as with a real modem.
        answerCommands(sent);
      }
      if (dropCarrierAtMs >= 0 && fake.now >= dropCarrierAtMs) line.carrier = false;
      // The stop signal arrives at its time and wakes the wait that spans it.
      if (stopAtMs >= 0 && !fake.stop && untilMs >= stopAtMs) {
        // The clock is moved up to the stop time when the inner wait ended earlier, which lets a
        // test compare fake.now with stopAtMs exactly. The check on fake.stop makes the signal
        // fire once until a test clears it.
        if (fake.now < stopAtMs) fake.now = stopAtMs;
        fake.stop = 1;
        return true;
      }
      return changed;
    };
  }

  // A modem that answers each command (ended by CR) with the next scripted reply.
  void answerCommands(const std::string& sent) {
    for (char c : sent) {
      // Only a CR completes a command, so one sent character by character over several waits still
      // counts once, and "+++" gets no answer.
      if (c != '\r') continue;
      ++commandsSeen;
      // With the script used up the command is still counted, but the modem stays silent. An empty
      // entry is silence too, yet it uses up one turn, so {"", ok} answers the second command.
      if (replies.empty()) continue;
      std::string reply = replies.front();
      replies.pop_front();
      if (!reply.empty()) line.deliver(reply);
    }
  }

  // The first time at which byte c reached the line, or -1.
  int64_t firstSentAt(char c, int occurrence = 1) const {
    // The countdown runs only on matching bytes, so firstSentAt('+', 3) finds the third plus.
    // Bytes collected by the same wait share one time, which is how a test tells a command sent in
    // one piece from a slow one.
    for (const auto& t : timeline)
      for (char s : t.bytes)
        if (s == c && --occurrence == 0) return t.atMs;
    return -1;
  }

  // The bytes one wait collected, with the clock reading after that wait.
  struct Sent {
    int64_t atMs;
    std::string bytes;
  };

  FakePlatform fake;
  // Must stay below fake, which its initializer uses; members are constructed in the order of
  // declaration.
  FakeLine line{fake};
  std::vector<Sent> timeline;
  std::string allSent;
  std::deque<std::string> replies;
  int commandsSeen = 0;
  int64_t dropCarrierAtMs = -1;
  // A clock time, not a delay; a negative value means that no stop signal comes.
  int64_t stopAtMs = -1;
};

// One reply and the settings it meets. lineProgrammed tells whether the port must have been set
// again, which a speed equal to the old one does not call for.
struct ConnectCase {
  const char* what;
  const char* reply;
  int32_t baudRate;
  int16_t baudLocked;
  int32_t connectSpeed;  // expected afterwards (starts at baudRate)
  bool lineProgrammed;
};

TEST_F(ModemTest, ConnectSpeedFollowsTheReplyTable) {
  // The reply is matched by substring from the highest speed down: "CONNECT 12000" holds "CONNECT
  // 1200" and gives 1200. A bare "CONNECT" means 300 only when nothing follows it. A reply that
  // matches nothing leaves the speed that was passed in, as does a locked speed.
  const ConnectCase cases[] = {
      {"speed with additions", "CONNECT 2400/ARQ", 9600, 0, 2400, true},
      {"same speed as configured: port left alone", "CONNECT 2400", 2400, 0, 2400, false},
      {"CONNECT alone", "CONNECT", 9600, 0, 300, true},
      {"CONNECT with anything after it is not 300", "CONNECT FAST", 9600, 0, 9600, false},
      {"unknown speed", "CONNECT 57600", 9600, 0, 9600, false},
      {"12000 contains 1200", "CONNECT 12000", 9600, 0, 1200, true},
      {"highest first", "CONNECT 38400", 2400, 0, 38400, true},
      {"14400 before 4800", "CONNECT 14400/V42", 2400, 0, 14400, true},
      {"case matters", "connect 2400", 9600, 0, 9600, false},
      {"not a connect reply", "NO CARRIER", 9600, 0, 9600, false},
      {"locked speed ignores the reply", "CONNECT 2400", 9600, 1, 9600, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config.baudRate = c.baudRate;
    call.connectSpeed = c.baudRate;
    config.baudLocked = c.baudLocked;
    std::strcpy(call.response, c.reply);
    // serialSetLine raises the modem-control lines: a cleared register shows whether it ran.
    serialSetModemControl(line.port, 0);
    call.connectSpeed = modemConnectSpeed(callModem(call), call.connectSpeed);
    EXPECT_EQ(call.connectSpeed, c.connectSpeed);
    // The register was cleared before the call, so a nonzero value can only come from setting the
    // line. With 2400 configured and 2400 in the reply it must still be zero.
    EXPECT_EQ(line.modemControl() != 0, c.lineProgrammed);
  }
}

// A locked speed still shows the modem's reply, but the second row names the locked speed in place
// of one taken from the reply.
TEST_F(ModemTest, ConnectSpeedDebugLines) {
  config.debugMode = 1;
  config.baudLocked = 1;
  std::strcpy(call.response, "CONNECT 2400");
  call.connectSpeed = modemConnectSpeed(callModem(call), call.connectSpeed);
  EXPECT_EQ(screenRow(screen, 1), "Modem Connect Response :CONNECT 2400");
  EXPECT_EQ(screenRow(screen, 2), "Baud rate locked at 9600");

  // The same call again with debugging off: the screen is blanked first, so text in row 1 would
  // have to be new.
  consoleReset(screen);
  config.debugMode = 0;
  call.connectSpeed = modemConnectSpeed(callModem(call), call.connectSpeed);
  EXPECT_EQ(screenRow(screen, 1), "");
}

// Input times count from the start of the case. response is what the reader must return and
// leftInRing what it must leave unread for the next reader.
struct ReadCase {
  const char* what;
  std::vector<std::pair<int64_t, std::string>> input;  // (ms, bytes)
  int32_t firstWaitMs;
  std::string response;
  std::string leftInRing;
};

TEST_F(ModemTest, ReadResponseJoinsLinesAndStops) {
  const std::string longReply(200, 'x');
  // Line ends are dropped and the lines joined, so an echoed "ATZ" and "OK" become "ATZOK". The
  // long wait covers only the first byte, line ends included; after that 100 ms without input end
  // the reading, so "RING" is taken at 90 ms but not at 500 ms. Of 200 characters, 127 are
  // returned and 73 stay in the ring.
  const ReadCase cases[] = {
      {"echo and result joined", {{0, "ATZ\r\r\nOK\r\n"}}, 5000, "ATZOK", ""},
      {"a late first byte within the first wait", {{4900, "OK\r\n"}}, 5000, "OK", ""},
      {"a byte after the first wait is not taken", {{5100, "OK"}}, 5000, "", "OK"},
      {"only 100 ms after a line end", {{0, "OK\r\n"}, {500, "RING"}}, 5000, "OK", "RING"},
      {"line ends first keep the long wait short", {{0, "\r\n"}, {90, "RING"}}, 5000, "RING", ""},
      {"cut at 127 characters", {{0, longReply}}, 5000, std::string(127, 'x'), std::string(73, 'x')},
      {"silence", {}, 1000, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts the case on a whole second well past the previous one: a clock at 30000 gives (30 +
    // 20) * 1000 = 50000, so input times of two cases cannot overlap.
    const int64_t base = (fake.now / 1000 + 20) * 1000;
    fake.now = base;
    for (const auto& in : c.input) line.deliverAt(base + in.first, in.second);
    // Old text in the buffer shows that a silent line must leave an empty string and not the
    // previous reply.
    std::strcpy(call.response, "stale");
    modemReadResponse(call.port, call.response, c.firstWaitMs);
    EXPECT_EQ(std::string(call.response), c.response);
    // Whatever was not taken stays in the ring.
    fake.now = base + 10000;
    // The latest byte of any case is due at base + 5100, so at base + 10000 all input is due. The
    // empty delivery adds no byte of its own.
    line.deliver("");
    std::string rest;
    // serialGet returns a negative value once the ring is empty, which ends the loop.
    for (int b; (b = serialGet(line.port)) >= 0;) rest.push_back(char(b));
    EXPECT_EQ(rest, c.leftInRing);
  }
}

TEST_F(ModemTest, ReadResponseSilenceTakesTheFirstWait) {
  fake.now = 10000;
  modemReadResponse(call.port, call.response, 5000);
  EXPECT_EQ(call.response[0], 0);
  // From 10000 the wait of 5000 ms may not end before 15000, and the upper bound shows that no
  // second wait follows the silence.
  EXPECT_GE(fake.now, 15000);
  EXPECT_LE(fake.now, 15100);
}

TEST_F(ModemTest, SendSlowPausesAfterEachCharacter) {
  fake.now = 1000;
  modemSendSlow(call.port, "AT\r");
  EXPECT_EQ(allSent, "AT\r");
  EXPECT_GE(firstSentAt('T') - firstSentAt('A'), 50);
  EXPECT_GE(firstSentAt('\r') - firstSentAt('T'), 50);
  // Three characters with a pause of 50 ms after each make at least 150 ms, so the last character
  // is followed by a pause as well.
  EXPECT_GE(fake.now - 1000, 150);
  EXPECT_LE(fake.now - 1000, 250);

  // Only the collected text is cleared, not the timeline; the check for the empty string looks at
  // bytes alone.
  allSent.clear();
  modemSendSlow(call.port, "");
  EXPECT_EQ(allSent + line.takeSent(), "");
}

TEST_F(ModemTest, EscapeSendsThreePlusBetweenGuardTimes) {
  fake.now = 3000;
  modemEscape(call.port);
  EXPECT_EQ(allSent + line.takeSent(), "+++");
  // The guard time before the first plus counts from the call at 3000, so the plus may not appear
  // before 4000.
  EXPECT_GE(firstSentAt('+', 1) - 3000, 1000);
  // Two seconds of silence after the last "+".
  EXPECT_GE(fake.now - firstSentAt('+', 3), 2000);
}

struct DtrCase {
  const char* what;
  int16_t isdnMode;
  int controlAfter;
};

// Both modes take about four seconds in all. With a modem DTR returns after the first two and the
// rest is settling time; in ISDN mode the control register keeps the value that stands for DTR
// off.
TEST_F(ModemTest, DtrHangupHoldsDtrOffForTwoSeconds) {
  const DtrCase cases[] = {
      {"modem: DTR back on", 0, modemControlNormal},
      {"ISDN: DTR stays off", 1, modemControlIsdn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    config.isdnMode = c.isdnMode;
    serialSetModemControl(line.port, modemControlNormal);
    // Note when DTR came back: the control register as seen at each wait.
    int64_t dtrOffUntil = -1;
    auto inner = fake.onWait;
    // This hook goes around the fixture's own for one row and refers to local variables, so it has
    // to be taken off again before the row ends. Otherwise later waits would use dead variables,
    // and hooks would pile up row by row.
    fake.onWait = [&](int64_t untilMs) {
      // The register is read before the inner hook moves the clock, so the time noted is the start
      // of the first wait with DTR on. If DTR never returns, the value stays -1.
      if (dtrOffUntil < 0 && line.modemControl() != modemControlIsdn) dtrOffUntil = fake.now;
      return inner(untilMs);
    };
    const int64_t start = fake.now = 7300;
    EXPECT_EQ(line.modemControl(), modemControlNormal);
    modemHangup(callModem(call));
    fake.onWait = inner;
    EXPECT_EQ(line.modemControl(), c.controlAfter);
    if (c.isdnMode == 0) {
      EXPECT_GE(dtrOffUntil - start, 2000);
      EXPECT_LE(dtrOffUntil - start, 2100);
    } else {
      EXPECT_EQ(dtrOffUntil, -1);
    }
    EXPECT_GE(fake.now - start, 4000);
    EXPECT_LE(fake.now - start, 4200);
    // This way of hanging up works through the control lines alone and sends no bytes.
    EXPECT_EQ(allSent + line.takeSent(), "");
  }
}

struct CommandHangupCase {
  const char* what;
  const char* response;
  std::string sent;
};

// An empty response means that the modem has said nothing, so the whole escape and command are
// sent a second time; any text there makes one round enough.
TEST_F(ModemTest, CommandHangupRepeatsWhenTheModemSaidNothing) {
  const CommandHangupCase cases[] = {
      {"reply read after the call", "NO CARRIER", "+++ATH0\r"},
      {"nothing read: once more", "", "+++ATH0\r+++ATH0\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    allSent.clear();
    // Without this firstSentAt would find the plus signs of the previous row and the time
    // differences would be wrong.
    timeline.clear();
    config.hangupDefined = 1;
    std::strcpy(config.hangupCommand, "ATH0\r");
    std::strcpy(call.response, c.response);
    const int64_t start = fake.now;
    modemHangup(callModem(call));
    EXPECT_EQ(allSent + line.takeSent(), c.sent);
    // The command follows the escape's two seconds of silence.
    EXPECT_GE(firstSentAt('A') - firstSentAt('+', 3), 2000);
    EXPECT_GE(firstSentAt('+') - start, 1000);
    // The hang-up leaves the modem's reply in the ring for the caller to purge.
    EXPECT_EQ(std::string(call.response), c.response);
  }
}

using Sequence = int (*)(const ModemLine& modem, char* errorText);

// One run of a sequence with its scripted answers. commands may exceed the number of replies,
// because commands beyond the script meet silence.
struct SequenceCase {
  const char* what;
  Sequence run;
  const char* resetCommand;
  int16_t isdnMode;
  int16_t debugMode;
  std::vector<std::string> replies;  // one per command, "" for silence
  int result;
  int commands;                       // commands sent
  const char* errorText;
  std::vector<std::string> debugLines;
};

TEST_F(ModemTest, CommandSequences) {
  const std::string ok = "\r\nOK\r\n";
  const std::string err = "\r\nERROR\r\n";
  // Reset and restart give up after 3 commands, init after 6: three fast attempts, then slow ones
  // counted from #S1. In the row with replies "", ERROR, "", OK the fourth command is thus the
  // first slow one. An empty reset command counts as success with nothing sent, and ISDN mode
  // skips init and restart but not reset.
  const SequenceCase cases[] = {
      {"reset answered at once", modemResetSequence, "ATZ\r", 0, 1, {ok}, 0, 1, "",
       {"Reset attempt #1\tResponse:OK"}},
      {"reset echoed and answered", modemResetSequence, "ATZ\r", 0, 1, {"ATZ\r" + ok}, 0, 1, "",
       {"Reset attempt #1\tResponse:ATZOK"}},
      {"reset never accepted", modemResetSequence, "ATZ\r", 0, 1, {err, "", err}, -1, 3,
       "Error in modem reset command string\n",
       {"Reset attempt #1\tResponse:ERROR", "Reset attempt #2\tResponse:",
        "Reset attempt #3\tResponse:ERROR"}},
      {"no reset command", modemResetSequence, "", 0, 1, {}, 0, 0, "", {}},
      {"reset in ISDN mode still runs", modemResetSequence, "ATZ\r", 1, 0, {ok}, 0, 1, "", {}},
      {"init OK on the first slow attempt", modemInitSequence, "", 0, 1, {"", err, "", ok}, 0, 4, "",
       {"Init. attempt #1\tResponse:", "Init. attempt #2\tResponse:ERROR", "Init. attempt #3\tResponse:",
        "Init. attempt #S1\tResponse:OK"}},
      {"init never accepted", modemInitSequence, "", 0, 0, {}, -1, 6,
       "Error in modem init command string\n", {}},
      {"no init in ISDN mode", modemInitSequence, "", 1, 1, {}, 0, 0, "", {}},
      {"restart on the second attempt", modemRestartSequence, "", 0, 1, {"", ok}, 0, 2, "",
       {"Restart attempt #1\tResponse:", "Restart attempt #2\tResponse:OK"}},
      {"modem would not restart", modemRestartSequence, "", 0, 0, {err, err, err}, -1, 3,
       "Modem would not restart\n", {}},
      {"no restart in ISDN mode", modemRestartSequence, "", 1, 0, {}, 0, 0, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    consoleReset(screen);
    allSent.clear();
    commandsSeen = 0;
    // Assigning replaces the script, so answers the previous row did not use cannot reach this
    // one.
    replies.assign(c.replies.begin(), c.replies.end());
    std::strcpy(config.resetCommand, c.resetCommand);
    std::strcpy(config.initCommand, "ATE0V1\r");
    std::strcpy(errorText, "");
    config.isdnMode = c.isdnMode;
    config.debugMode = c.debugMode;
    EXPECT_EQ(c.run(callModem(call), errorText), c.result);
    EXPECT_EQ(commandsSeen, c.commands);
    EXPECT_EQ(std::string(errorText), c.errorText);
    for (size_t i = 0; i < c.debugLines.size(); ++i)
      EXPECT_EQ(screenRow(screen, int(i) + 1), expandTabs(c.debugLines[i]));
    // The row below the expected text must be blank, which catches an extra debug line, and any
    // debug line at all when debugging is off.
    EXPECT_EQ(screenRow(screen, int(c.debugLines.size()) + 1), "");
  }
}

TEST_F(ModemTest, InitSlowAttemptsSendCharacterByCharacter) {
  std::strcpy(config.initCommand, "ATE0\r");
  replies = {"", "", "", "\r\nOK\r\n"};
  EXPECT_EQ(modemInitSequence(callModem(call), errorText), 0);
  EXPECT_EQ(allSent, "ATE0\rATE0\rATE0\rATE0\r");
  // The fourth command's characters go out 50 ms apart.
  int64_t a = firstSentAt('A', 4), t = firstSentAt('T', 4), e = firstSentAt('E', 4);
  EXPECT_GE(t - a, 50);
  EXPECT_GE(e - t, 50);
  // The fast attempts go out in one piece.
  EXPECT_EQ(firstSentAt('A', 1), firstSentAt('\r', 1));
}

// A modem that never answers: a stop signal ends any sequence within its wait, without an error
// (the program is ending, not failing).
TEST_F(ModemTest, StopSignalCutsTheSequencesShort) {
  struct Case {
    const char* what;
    int (*run)(const ModemLine& modem, char* errorText);
    int64_t stopAfterMs;
    int commands;  // that reached the line
  };
  // Stop times count from the start of the run. At 7200 ms the first init command has gone
  // unanswered and the second is on the line. At 18100 ms the fourth is going out by characters,
  // but its CR has not been sent, so the count is still 3.
  const Case cases[] = {
      {"reset, waiting for the reply", modemResetSequence, 2500, 1},
      {"init, second fast attempt", modemInitSequence, 7200, 2},
      {"init, inside a slow attempt's characters", modemInitSequence, 18100, 3},
      {"restart, settling", modemRestartSequence, 500, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::strcpy(config.resetCommand, "ATZ\r");
    std::strcpy(config.initCommand, "ATE0V1\r");
    std::strcpy(errorText, "");
    commandsSeen = 0;
    // Clearing the flag arms the hook again, as it raises the signal only while the flag is zero.
    fake.stop = 0;
    stopAtMs = fake.now + c.stopAfterMs;
    EXPECT_EQ(c.run(callModem(call), errorText), 0);
    // Equality shows that the sequence starts no further wait once the signal has come.
    EXPECT_EQ(fake.now, stopAtMs);
    EXPECT_EQ(commandsSeen, c.commands);
    EXPECT_STREQ(errorText, "");
  }
}

}  // namespace
