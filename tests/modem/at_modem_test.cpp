#include "modem/at_modem.h"

#include <gtest/gtest.h>

#include <string>

#include "serial/line_device.h"

namespace {

using std::string;

// The modem alone, driven as its I/O thread drives it, on a clock the test moves.
class AtModemTest : public ::testing::Test {
 public:
  void open(int missedRingRepeatMs = 60000, bool isdn = false) {
    AtModemOptions o;
    o.missedRingRepeatMs = missedRingRepeatMs;
    o.isdn = isdn;
    modem = std::make_unique<AtModem>(o);
    modem->setSpeed(2400);
  }
  void SetUp() override { open(); }

  // The host's bytes at the present time; what the modem then has for the host.
  string host(const string& bytes) {
    modem->fromHost(reinterpret_cast<const uint8_t*>(bytes.data()), int(bytes.size()), now, 1 << 20);
    return heard();
  }
  string caller(const string& bytes) {
    modem->fromCaller(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), now);
    return heard();
  }
  // Moves the clock as the I/O thread wakes for the modem's timers.
  string advance(int64_t ms) {
    now += ms;
    modem->tick(now);
    return heard();
  }
  string heard() {
    string h;
    h.swap(modem->toHost);
    return h;
  }
  void callAndAnswer() {
    modem->incoming(now);
    ASSERT_EQ(advance(0), "\r\nRING\r\n");
    ASSERT_EQ(host("ATA\r"), "ATA\r\r\nCONNECT 2400\r\n");
  }

  std::unique_ptr<AtModem> modem;
  int64_t now = 1000000;  // the modem's timers take 0 for none
};

struct CommandCase {
  const char* what;
  const char* command;
  const char* reply;  // what the host hears, echo included
};

TEST_F(AtModemTest, CommandModeAnswersSetUpCommands) {
  const string tooLong = "AT" + string(61, 'M') + "\r";
  const CommandCase cases[] = {
      {"plain AT", "AT\r", "AT\r\r\nOK\r\n"},
      {"reset", "ATZ\r", "ATZ\r\r\nOK\r\n"},
      {"several set-up commands", "ATX4M0L1S0=0&C1&D2\r", "ATX4M0L1S0=0&C1&D2\r\r\nOK\r\n"},
      {"lower case", "at e1 v1\r", "at e1 v1\r\r\nOK\r\n"},
      {"register read", "ATS7=45S7?\r", "ATS7=45S7?\r\r\n045\r\n\r\nOK\r\n"},
      {"answer without a call", "ATA\r", "ATA\r\r\nNO CARRIER\r\n"},
      {"dial: no outgoing line", "ATDT123\r", "ATDT123\r\r\nNO CARRIER\r\n"},
      {"too long a line", tooLong.c_str(), nullptr},
      {"echo off", "ATE0\r", "ATE0\r\r\nOK\r\n"},
      {"numeric results", "ATV0\r", "0\r"},
      {"quiet", "ATQ1\r", ""},
      {"reset (typed unechoed) brings results back", "ATZ\r", "\r\nOK\r\n"},
      {"backspace edits the line", "ATX\bZ\r", "ATX\bZ\r\r\nOK\r\n"},
      {"noise before AT is skipped", "xyATM1\r", "xyATM1\r\r\nOK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    string reply = host(c.command);
    if (c.reply) EXPECT_EQ(reply, c.reply);
    else EXPECT_EQ(reply.substr(reply.size() - 9), "\r\nERROR\r\n");
  }
}

// A ring every 6 s with RI on for 2 of them, until answered.
TEST_F(AtModemTest, RingsOnTheClockUntilAnswered) {
  modem->incoming(now);
  EXPECT_EQ(advance(0), "\r\nRING\r\n");
  EXPECT_EQ(modem->status(), lineStatusRi);
  EXPECT_EQ(modem->nextDueMs(), now + 2000);
  EXPECT_EQ(advance(2000), "");
  EXPECT_EQ(modem->status(), 0);
  EXPECT_EQ(advance(3999), "");
  EXPECT_EQ(advance(1), "\r\nRING\r\n");
  EXPECT_EQ(host("ATA\r"), "ATA\r\r\nCONNECT 2400\r\n");
  EXPECT_EQ(modem->status(), lineStatusDcd);
  EXPECT_EQ(modem->nextDueMs(), 0);
  EXPECT_EQ(caller("JOHN\r"), "JOHN\r");
  host("Welcome");
  EXPECT_EQ(modem->toCaller, "Welcome");
}

// A host busy with its modem may take a RING into its replies: it comes again once the host has
// been quiet for a while, once; a quiet host keeps the cadence.
TEST_F(AtModemTest, RingMissedByABusyHostComesAgainOnceItIsQuiet) {
  open(2000);
  modem->incoming(now);
  ASSERT_EQ(advance(0), "\r\nRING\r\n");
  host("A");
  advance(5);
  EXPECT_EQ(host("T\r"), "T\r\r\nOK\r\n");
  EXPECT_EQ(advance(1995), "") << "two seconds after the first byte";
  EXPECT_EQ(advance(5), "\r\nRING\r\n") << "two seconds after the host's last byte";
  EXPECT_EQ(advance(3000), "") << "repeated once only";
  EXPECT_EQ(advance(3000), "\r\nRING\r\n") << "the cadence goes on from the repeat";
}

TEST_F(AtModemTest, EscapeNeedsItsGuardTimesAndOnlineReturns) {
  callAndAnswer();
  host("data");
  advance(999);
  host("+++");
  EXPECT_EQ(advance(1000), "") << "no guard time before the pluses";
  EXPECT_EQ(modem->state(), AtCallState::online);
  host("x");
  advance(1000);
  host("+++");
  EXPECT_EQ(advance(999), "");
  EXPECT_EQ(advance(1), "\r\nOK\r\n");
  EXPECT_EQ(modem->state(), AtCallState::onlineCommand);
  EXPECT_EQ(modem->status(), lineStatusDcd);
  EXPECT_EQ(host("ATM0\r"), "ATM0\r\r\nOK\r\n");
  EXPECT_EQ(host("ATO\r"), "ATO\r\r\nCONNECT 2400\r\n");
  host("more");
  EXPECT_EQ(modem->toCaller, "data+++x+++more");
}

TEST_F(AtModemTest, PlusesWithinDataOrBeyondThreeAreData) {
  callAndAnswer();
  advance(1000);
  host("a+++b");
  EXPECT_EQ(advance(2000), "");
  host("++++");
  EXPECT_EQ(advance(2000), "");
  EXPECT_EQ(modem->state(), AtCallState::online);
}

// The caller's "+++" with guard times comes back as the host's echo with the same times: data.
TEST_F(AtModemTest, HostsEchoOfTheCallersEscapeIsData) {
  callAndAnswer();
  advance(1000);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(caller("+"), "+");
    advance(i == 0 ? 0 : 50);
    host("+");
  }
  EXPECT_EQ(advance(2000), "") << "no OK: still online";
  // The host's own escape after that works.
  host("+++");
  EXPECT_EQ(advance(1000), "\r\nOK\r\n");
}

TEST_F(AtModemTest, RegisterS2Above127TurnsTheEscapeOff) {
  host("ATS2=128\r");
  callAndAnswer();
  advance(1000);
  host("+++");
  EXPECT_EQ(advance(2000), "");
  EXPECT_EQ(modem->state(), AtCallState::online);
}

TEST_F(AtModemTest, HangUpsAndTheirResults) {
  struct Case {
    const char* what;
    string (*end)(AtModemTest&);  // what the host hears of it
    const char* result;
    const char* owed;  // what the caller is still to get
  };
  const Case cases[] = {
      {"ATH after the escape",
       [](AtModemTest& t) {
         t.advance(1000);
         t.host("+++");
         t.advance(1000);
         return t.host("ATH0\r");
       },
       "ATH0\r\r\nOK\r\n", "bye+++"},
      {"DTR dropped", [](AtModemTest& t) { t.modem->dtrDropped(); return t.heard(); }, "", "bye"},
      {"caller closed", [](AtModemTest& t) { t.modem->callerGone(); return t.heard(); }, "\r\nNO CARRIER\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    callAndAnswer();
    host("bye");
    EXPECT_EQ(c.end(*this), c.result);
    // The modem's own hang-up leaves the connection to be closed after the bytes owed.
    EXPECT_EQ(modem->takeHangUp(), *c.owed != 0);
    EXPECT_EQ(modem->state(), AtCallState::idle);
    EXPECT_EQ(modem->status(), 0);
    EXPECT_EQ(modem->toCaller, c.owed);
    modem->toCaller.clear();
  }
  // A caller who leaves while it rings: no result, and the line is idle.
  modem->incoming(now);
  advance(0);
  modem->callerGone();
  EXPECT_EQ(advance(10000), "");
  EXPECT_EQ(modem->status(), 0);
}

TEST_F(AtModemTest, IsdnRingsWithoutTextsAndDtrAnswers) {
  open(60000, true);
  modem->incoming(now);
  EXPECT_EQ(advance(0), "");
  EXPECT_EQ(modem->status(), lineStatusRi);
  modem->dtrRaised(now);
  EXPECT_EQ(modem->status(), lineStatusDcd);
  EXPECT_EQ(caller("x"), "x");  // no CONNECT text before the data
}

// Data from the host stops at the caller's room; commands never do.
TEST_F(AtModemTest, HostDataTakesOnlyWhatTheCallerHasRoomFor) {
  callAndAnswer();
  const string block(100, 'b');
  EXPECT_EQ(modem->fromHost(reinterpret_cast<const uint8_t*>(block.data()), 100, now, 60), 60);
  EXPECT_EQ(modem->fromHost(reinterpret_cast<const uint8_t*>(block.data()), 100, now, 60), 0);
  EXPECT_EQ(modem->toCaller.size(), 60u);
}

}  // namespace
