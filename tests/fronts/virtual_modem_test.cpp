#include "modem/virtual_modem.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "fronts/line_front.h"
#include "fronts/telnet_codec.h"
#include "fronts/line_open.h"
#include "fronts/node_front.h"
#include "platform/io.h"
#include "platform/seam.h"
#include "platform/socket.h"
#include "serial/line_device.h"
#include "serial/serial.h"
#include "support/fake_platform.h"
#include "support/held_resources.h"
#include "support/net_line.h"

namespace {

using std::string;

int64_t nowMs() { return netLineNowMs(); }

// The modem behind a port with its I/O thread, as the host opens its line, at speed 8N1; the
// modem's TCP port in *tcpPort. nullptr when it cannot listen.
SerialPort* openModemPort(const VirtualModemOptions& o, int32_t speed, int* tcpPort) {
  LineDevicePtr device = virtualModemOpen(platform(), o);
  if (!device) return nullptr;
  *tcpPort = virtualModemPort(device.get());
  SerialPort* port = serialOpenDevice(platform(), std::move(device), true, o.isdn);
  serialSetLine(port, speed, 'N', 8, 1);
  return port;
}

// What a child program on the suspended line reads from it: count bytes, or fewer when none
// came for 5 s.
string childReads(int fd, size_t count) {
  string in;
  while (in.size() < count) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, size_t(n));
  }
  return in;
}

// A caller on the loopback network.
class Caller : public StreamPeer {
 public:
  explicit Caller(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Caller() { hangUp(); }
  void hangUp() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  bool readUntil(const string& want, int timeoutMs = 5000) {
    return StreamPeer::readUntil(want, timeoutMs);
  }
  // Reads whatever comes within ms.
  void readFor(int ms) { readCount(std::string::npos, ms); }
  // True when the modem closed the connection within the time.
  bool closedByModem(int timeoutMs = 5000) { return closedWithin(timeoutMs); }
  bool connected = false;
};

const string iac = "\xFF";
const string willEcho = "\xFF\xFB\x01", willSga = "\xFF\xFB\x03", willBinary("\xFF\xFB\x00", 3),
             doBinary("\xFF\xFD\x00", 3);
// The terminal type (RFC 1091): the modem asks, the caller agrees or refuses, then tells.
const string doTtype = "\xFF\xFD\x18", willTtype = "\xFF\xFB\x18", wontTtype = "\xFF\xFC\x18",
             sendTtype = "\xFF\xFA\x18\x01\xFF\xF0";
string ttypeIs(const string& type) { return string("\xFF\xFA\x18\0", 4) + type + "\xFF\xF0"; }

// A port on the virtual modem with short timers, played from the host's side.
class ModemLine : public ::testing::Test {
 protected:
  void SetUp() override { openModem(false, false); }
  void TearDown() override { closeModem(); }

  void openModem(bool telnet, bool isdn, int stallTimeoutMs = 120000, int ringIntervalMs = 400,
                 int missedRingRepeatMs = 2000) {
    closeModem();
    VirtualModemOptions o;
    o.stallTimeoutMs = stallTimeoutMs;
    o.telnet = telnet;
    o.isdn = isdn;
    o.port = 0;
    o.ringIntervalMs = ringIntervalMs;
    o.missedRingRepeatMs = missedRingRepeatMs;
    o.ringOnMs = 150;
    o.guardMs = 200;
    port = openModemPort(o, 2400, &tcpPort);
    ASSERT_NE(port, nullptr);
  }
  void closeModem() {
    if (!port) return;
    serialClose(port);
    port = nullptr;
  }

  // Queues text and hands it to the line, as the host does when it then waits.
  void hostSend(const string& text) { ::hostSend(port, text); }
  // Reads from the line until `want` arrived or the time is up; all that came is kept in heard.
  bool hostHears(const string& want, int timeoutMs = 5000) {
    return ::hostHears(port, &heard, want, timeoutMs);
  }
  // Everything the host receives within ms.
  string hostHearsFor(int ms) {
    string out;
    int64_t end = nowMs() + ms;
    for (int64_t left; (left = end - nowMs()) > 0;) {
      int b = serialGetTimed(port, int32_t(left));
      if (b >= 0) out.push_back(char(b));
    }
    return out;
  }
  bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
    int64_t end = nowMs() + timeoutMs;
    while (!condition()) {
      if (nowMs() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::unique_ptr<Caller> callAndAnswer() {
    auto caller = std::make_unique<Caller>(tcpPort);
    EXPECT_TRUE(caller->connected);
    EXPECT_TRUE(hostHears("RING"));
    hostSend("ATA\r");
    EXPECT_TRUE(hostHears("CONNECT 2400\r\n"));
    heard.clear();
    return caller;
  }

  SystemLogRecorder log;  // the system log of the modem's connections
  SerialPort* port = nullptr;
  int tcpPort = 0;
  string heard;
};

struct CommandCase {
  const char* what;
  const char* command;
  const char* reply;  // what the host hears, echo included
};

TEST_F(ModemLine, CommandModeAnswersSetUpCommands) {
  const CommandCase cases[] = {
      {"plain AT", "AT\r", "AT\r\r\nOK\r\n"},
      {"reset", "ATZ\r", "ATZ\r\r\nOK\r\n"},
      {"factory profile", "AT&F\r", "AT&F\r\r\nOK\r\n"},
      {"several set-up commands", "ATX4M0L1S0=0&C1&D2\r", "ATX4M0L1S0=0&C1&D2\r\r\nOK\r\n"},
      {"lower case", "at e1 v1\r", "at e1 v1\r\r\nOK\r\n"},
      {"register read", "ATS7=45S7?\r", "ATS7=45S7?\r\r\n045\r\n\r\nOK\r\n"},
      {"answer without a call", "ATA\r", "ATA\r\r\nNO CARRIER\r\n"},
      {"online without a call", "ATO\r", "ATO\r\r\nNO CARRIER\r\n"},
      {"echo off", "ATE0\r", "ATE0\r\r\nOK\r\n"},
      {"no echo now", "AT\r", "\r\nOK\r\n"},
      {"numeric results", "ATV0\r", "0\r"},
      {"quiet", "ATQ1\r", ""},
      {"quiet hears nothing", "AT\r", ""},
      {"reset (typed unechoed) brings results back", "ATZ\r", "\r\nOK\r\n"},
      {"echoed again", "AT\r", "AT\r\r\nOK\r\n"},
      {"backspace edits the line", "ATX\bZ\r", "ATX\bZ\r\r\nOK\r\n"},
      {"noise before AT is skipped", "xyATM1\r", "xyATM1\r\r\nOK\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    hostSend(c.command);
    EXPECT_EQ(hostHearsFor(150), c.reply);
  }
}

TEST_F(ModemLine, CallRingsWithRiUntilAnsweredThenCarriesData) {
  Caller caller(tcpPort);
  ASSERT_TRUE(caller.connected);
  ASSERT_TRUE(hostHears("\r\nRING\r\n"));
  EXPECT_TRUE(waitFor([&] { return serialRing(port) == 1; }));
  EXPECT_TRUE(waitFor([&] { return serialRing(port) == 0; }));
  EXPECT_EQ(serialCarrier(port), 0);
  heard.clear();
  ASSERT_TRUE(hostHears("\r\nRING\r\n"));  // it keeps ringing
  hostSend("ATA\r");
  ASSERT_TRUE(hostHears("\r\nCONNECT 2400\r\n"));
  EXPECT_EQ(serialCarrier(port), 1);
  EXPECT_EQ(serialRing(port), 0);

  hostSend("Welcome\r\n");
  EXPECT_TRUE(caller.readUntil("Welcome\r\n"));
  heard.clear();
  caller.send("JOHN\r");
  EXPECT_TRUE(hostHears("JOHN\r"));
}

TEST_F(ModemLine, ConnectReportsTheProgrammedSpeed) {
  serialSetLine(port, 14400, 'N', 8, 1);
  Caller caller(tcpPort);
  ASSERT_TRUE(hostHears("RING"));
  hostSend("ATA\r");
  EXPECT_TRUE(hostHears("CONNECT 14400\r\n"));
}

TEST_F(ModemLine, CallerWhoHangsUpWhileRingingIsGone) {
  {
    Caller caller(tcpPort);
    ASSERT_TRUE(hostHears("RING\r\n"));
  }
  EXPECT_TRUE(waitFor([&] { return serialRing(port) == 0; }));
  // No more rings, no result: a phone that stops ringing says nothing.
  heard.clear();
  EXPECT_EQ(hostHearsFor(900), "");
  hostSend("ATA\r");
  EXPECT_TRUE(hostHears("NO CARRIER"));
  EXPECT_TRUE(log.lines.waitFor({"TCP connection from 127.0.0.1 port ", ": closed by the caller"}));
  // The line is free for the next caller.
  auto next = callAndAnswer();
  next->send("hi");
  EXPECT_TRUE(hostHears("hi"));
}

TEST_F(ModemLine, EscapeWithGuardTimesGivesCommandModeAndOnlineReturns) {
  auto caller = callAndAnswer();
  hostSend("data");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  hostSend("+++");
  EXPECT_TRUE(hostHears("\r\nOK\r\n", 2000));
  EXPECT_EQ(serialCarrier(port), 1);
  // Commands now go to the modem, not to the caller.
  hostSend("ATM0\r");
  EXPECT_TRUE(hostHears("ATM0\r\r\nOK\r\n"));
  hostSend("ATO\r");
  EXPECT_TRUE(hostHears("CONNECT 2400"));
  hostSend("more");
  EXPECT_TRUE(caller->readUntil("data+++more"));
  EXPECT_EQ(caller->got.find("ATM0"), string::npos);
}

TEST_F(ModemLine, PlusesWithoutGuardTimesAreData) {
  auto caller = callAndAnswer();
  hostSend("a+++b");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  hostSend("c++++");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(hostHearsFor(100), "");
  hostSend("d");
  EXPECT_TRUE(caller->readUntil("a+++bc++++d"));
}

// A caller who types "+++" between guard times gets it echoed by the host, with the same guard
// times; the echo stays data, and the host's own escape works as before.
TEST_F(ModemLine, HostsEchoOfTheCallersEscapeIsData) {
  auto caller = callAndAnswer();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < 3; ++i) {
    caller->send("+");
    ASSERT_TRUE(hostHears(string(size_t(i + 1), '+')));
    hostSend("+");  // the host's line input echoes each character as it takes it
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(hostHearsFor(100), "") << "no OK: still online";
  hostSend("ATH0\r");
  EXPECT_TRUE(caller->readUntil("+++ATH0\r"));
  caller->send("x");
  EXPECT_TRUE(hostHears("+++x"));

  heard.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  hostSend("+++");
  EXPECT_TRUE(hostHears("\r\nOK\r\n", 2000));
}

TEST_F(ModemLine, RegisterS2Above127TurnsTheEscapeOff) {
  hostSend("ATS2=128\r");
  ASSERT_TRUE(hostHears("OK"));
  auto caller = callAndAnswer();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  hostSend("+++");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(hostHearsFor(100), "");
  hostSend("ATH0\r");
  EXPECT_TRUE(caller->readUntil("+++ATH0\r"));
}

TEST_F(ModemLine, HangUpByAthOrDtrClosesTheCall) {
  for (int byDtr = 0; byDtr < 2; ++byDtr) {
    SCOPED_TRACE(byDtr ? "DTR off" : "ATH");
    auto caller = callAndAnswer();
    hostSend("bye\r\n");
    if (byDtr) {
      serialDrain(port);
      serialSetModemControl(port, modemControlIsdn);  // DTR off
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      hostSend("+++");
      ASSERT_TRUE(hostHears("OK", 2000));
      heard.clear();
      hostSend("ATH0\r");
      EXPECT_TRUE(hostHears("ATH0\r\r\nOK\r\n"));
    }
    EXPECT_TRUE(caller->closedByModem());
    EXPECT_NE(caller->got.find("bye\r\n"), string::npos) << "bytes sent before the hang-up arrive";
    EXPECT_TRUE(waitFor([&] { return serialCarrier(port) == 0; }));
    serialSetModemControl(port, modemControlNormal);
    heard.clear();
  }
}

TEST_F(ModemLine, CallerClosingGivesNoCarrier) {
  // The carrier is the connection: the host may trust it whatever CARRIER: says.
  for (bool telnet : {false, true}) {
    SCOPED_TRACE(telnet ? "TELNET" : "TCP");
    openModem(telnet, false);
    EXPECT_EQ(serialCarrierExact(port), 1);
    auto caller = callAndAnswer();
    caller->hangUp();
    EXPECT_TRUE(hostHears("\r\nNO CARRIER\r\n"));
    EXPECT_EQ(serialCarrier(port), 0);
  }
}

TEST_F(ModemLine, FurtherCallersHearBusy) {
  Caller first(tcpPort);
  ASSERT_TRUE(hostHears("RING"));
  {
    Caller second(tcpPort), third(tcpPort);
    EXPECT_TRUE(second.closedByModem());
    EXPECT_TRUE(third.closedByModem());
    EXPECT_EQ(second.got, "BUSY\r\n");
    EXPECT_EQ(third.got, "BUSY\r\n");
  }
  hostSend("ATA\r");
  ASSERT_TRUE(hostHears("CONNECT"));
  Caller during(tcpPort);
  EXPECT_TRUE(during.closedByModem());
  EXPECT_EQ(during.got, "BUSY\r\n");
  first.send("still here");
  EXPECT_TRUE(hostHears("still here"));
  // One line each: the first caller rang and was answered, the other three were busy.
  std::vector<string> lines = log.lines.lines();
  ASSERT_EQ(lines.size(), 5u);
  const char* outcomes[] = {": rang", ": BUSY", ": BUSY", ": answered", ": BUSY"};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].rfind("TCP connection from 127.0.0.1 port ", 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find(outcomes[i]), string::npos) << lines[i];
  }
}

TEST_F(ModemLine, BulkDataBothWaysArrivesWhole) {
  auto caller = callAndAnswer();
  string block(300000, '\0');
  std::mt19937 random(7);
  for (char& c : block) c = char(random());
  // Toward the host: far more than the ring holds, at TCP speed; nothing may be lost.
  std::thread feeder([&] { caller->send(block); });
  string got;
  while (got.size() < block.size()) {
    int b = serialGetTimed(port, 3000);
    if (b < 0) break;
    got.push_back(char(b));
  }
  feeder.join();
  EXPECT_TRUE(got == block) << "received " << got.size();
  // Toward the caller.
  std::thread sender([&] { hostSend(block); });
  caller->got.clear();
  int64_t end = nowMs() + 10000;
  while (caller->got.size() < block.size() && nowMs() < end) caller->readFor(100);
  sender.join();
  EXPECT_TRUE(caller->got == block) << "sent " << caller->got.size();
}

TEST_F(ModemLine, ACallerWhoStopsReadingIsHungUpAndTheHostGoesOn) {
  openModem(false, false, 1500);
  auto caller = callAndAnswer();
  // The caller never reads: once the buffers on the way are full nothing more is taken.
  std::atomic<bool> sent{false};
  std::thread host([&] {
    hostSend(string(8 << 20, 'x'));
    sent = true;
  });
  host.join();  // returns only because the modem gave up on the caller
  EXPECT_TRUE(sent);
  EXPECT_TRUE(hostHears("NO CARRIER", 10000));
  EXPECT_EQ(serialCarrier(port), 0);
}

TEST_F(ModemLine, SuspendHandsTheCallToAChildAndResumeTakesItBack) {
  auto caller = callAndAnswer();
  serialSuspend(port);
  int fd = serialLineFd(port);
  ASSERT_GE(fd, 0);
  const char out[] = "from child\xFF";
  ASSERT_EQ(write(fd, out, sizeof out - 1), ssize_t(sizeof out - 1));
  EXPECT_TRUE(caller->readUntil("from child\xFF"));
  caller->send("to child");
  EXPECT_EQ(childReads(fd, 8), "to child");
  // The child's last words still reach the caller after it ended.
  ASSERT_EQ(write(fd, "last", 4), 4);
  serialResume(port);
  EXPECT_EQ(serialLineFd(port), -1);
  EXPECT_TRUE(caller->readUntil("last"));
  hostSend("host again");
  EXPECT_TRUE(caller->readUntil("host again"));
  caller->send("back");
  EXPECT_TRUE(hostHears("back"));
}

TEST_F(ModemLine, CallerGoneWhileSuspendedEndsTheChildsInput) {
  auto caller = callAndAnswer();
  serialSuspend(port);
  int fd = serialLineFd(port);
  caller->hangUp();
  pollfd p{fd, POLLIN, 0};
  ASSERT_GT(poll(&p, 1, 5000), 0);
  char buf[64];
  string rest;
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) rest.append(buf, size_t(n));
  EXPECT_NE(rest.find("NO CARRIER"), string::npos);
  serialResume(port);
  EXPECT_EQ(serialCarrier(port), 0);
  auto next = callAndAnswer();
  next->send("ok");
  EXPECT_TRUE(hostHears("ok"));
}

TEST_F(ModemLine, RawTcpPassesEveryByteUnchanged) {
  auto caller = callAndAnswer();
  string all;
  for (int i = 0; i < 256; ++i) all.push_back(char(i));
  caller->send(all + "\r\n\r" + string(1, '\0'));
  EXPECT_TRUE(hostHears(all + "\r\n\r" + string(1, '\0')));
  hostSend(all);
  EXPECT_TRUE(caller->readUntil(all));
  EXPECT_EQ(caller->got, all);
}

TEST_F(ModemLine, ManyCallsInARowLeakNothing) {
  int fdsBefore = heldDescriptors();
  int threadsBefore = heldThreads();
  for (int i = 0; i < 1000; ++i) {
    Caller c(tcpPort);
    ASSERT_TRUE(c.connected) << i;
  }
  // Some of them rang; the line is free again once the last one has gone.
  EXPECT_TRUE(waitFor([&] { return serialRing(port) == 0; }));
  serialPurgeInput(port);
  auto caller = callAndAnswer();
  caller->send("after");
  EXPECT_TRUE(hostHears("after"));
  caller->hangUp();
  EXPECT_TRUE(hostHears("NO CARRIER"));
  EXPECT_EQ(heldDescriptors(), fdsBefore);
  // A joined thread leaves the task list a moment after the join returns.
  EXPECT_TRUE(waitFor([&] { return heldThreads() == threadsBefore; }))
      << heldThreads() << " threads, " << threadsBefore << " before";
}

TEST(ModemLineIsdn, RaisingDtrAnswersWithoutResultTexts) {
  VirtualModemOptions o;
  o.telnet = false;
  o.isdn = true;
  o.port = 0;
  o.ringIntervalMs = 400;
  o.ringOnMs = 300;
  int tcpPort = 0;
  SerialPort* port = openModemPort(o, 9600, &tcpPort);
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(serialModemControl(port), 0x0A);
  Caller caller(tcpPort);
  int64_t end = nowMs() + 5000;
  while (!serialRing(port) && nowMs() < end) serialGetTimed(port, 20);
  ASSERT_EQ(serialRing(port), 1);
  EXPECT_EQ(serialAnswer(port), 1);
  EXPECT_EQ(serialModemControl(port), 0x0B);
  // Setting the speed again during the call keeps it up.
  serialSetLine(port, 9600, 'N', 8, 1);
  caller.send("x");
  EXPECT_EQ(serialGetTimed(port, 3000), 'x');  // no RING or CONNECT text before the data
  EXPECT_EQ(serialCarrier(port), 1);
  serialSetModemControl(port, 0x0A);
  EXPECT_TRUE(caller.closedByModem());
  serialClose(port);
}

// The modem's timers read the platform's clock: on a fake clock a ring or a guard time ends only
// when the test moves it. The host's side runs in real time, without the fake platform's waits
// (they move the clock).
class ModemClock : public ::testing::Test {
 protected:
  void open(int missedRingRepeatMs) {
    clock.now = 1000000;  // the modem's timers take 0 for none
    VirtualModemOptions o;
    o.telnet = false;
    o.port = 0;
    o.missedRingRepeatMs = missedRingRepeatMs;
    port = openModemPort(o, 2400, &tcpPort);
    ASSERT_NE(port, nullptr);
  }
  // Closed before the clock goes: the I/O thread reads the clock.
  void TearDown() override {
    if (port) serialClose(port);
  }
  bool hearsWithin(const string& want, int ms) {
    for (int64_t end = nowMs() + ms; heard.find(want) == string::npos;) {
      if (nowMs() > end) return false;
      int b = serialGet(port);
      if (b >= 0) heard.push_back(char(b));
      else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void send(const string& text) {
    for (char c : text) serialPut(uint8_t(c), port);
    serialPush(port);
    serialSetModemControl(port, serialModemControl(port));  // wakes the I/O thread
  }
  // Moves the clock and lets the modem's thread look at it.
  void advance(int64_t ms) {
    clock.now += ms;
    send("");
  }

  FakePlatform clock;
  SerialPort* port = nullptr;
  int tcpPort = 0;
  string heard;
};

// At the modem's own settings: a ring every 6 s, a guard time of 1 s.
TEST_F(ModemClock, RingAndGuardTimesRunOnThePlatformClock) {
  open(60000);  // only the ring interval rings again
  Caller caller(tcpPort);
  ASSERT_TRUE(caller.connected);
  ASSERT_TRUE(hearsWithin("RING\r\n", 5000));  // the first ring at once
  heard.clear();
  advance(5900);
  EXPECT_FALSE(hearsWithin("RING", 300));
  advance(100);
  EXPECT_TRUE(hearsWithin("RING\r\n", 5000));
  send("ATA\r");
  ASSERT_TRUE(hearsWithin("CONNECT 2400\r\n", 5000));
  heard.clear();
  advance(1000);  // quiet for the guard time before the pluses
  send("+++");
  EXPECT_FALSE(hearsWithin("OK", 300));
  advance(1000);  // and after them
  EXPECT_TRUE(hearsWithin("\r\nOK\r\n", 5000));
}

// A host busy with its modem (start-up, the restart after a call) may take a RING into its
// replies: the ring comes again once the host has been quiet for a while, once, not a whole ring
// interval later; a quiet host keeps the cadence.
TEST_F(ModemClock, RingMissedByABusyHostComesAgainOnceItIsQuiet) {
  open(2000);
  Caller caller(tcpPort);
  ASSERT_TRUE(caller.connected);
  ASSERT_TRUE(hearsWithin("RING\r\n", 5000));
  // A command whose bytes reach the modem a few milliseconds apart.
  send("A");
  ASSERT_TRUE(hearsWithin("A", 5000));  // its echo: the modem has taken it
  advance(5);
  send("T\r");
  ASSERT_TRUE(hearsWithin("OK\r\n", 5000));
  heard.clear();
  advance(1995);  // two seconds after the first byte
  EXPECT_FALSE(hearsWithin("RING", 200));
  advance(5);
  EXPECT_TRUE(hearsWithin("RING\r\n", 5000)) << "two seconds after the host's last byte";
  heard.clear();
  advance(3000);
  EXPECT_FALSE(hearsWithin("RING", 200)) << "repeated once only";
  advance(3000);
  EXPECT_TRUE(hearsWithin("RING\r\n", 5000)) << "the cadence goes on from the repeat";
  send("ATA\r");
  EXPECT_TRUE(hearsWithin("CONNECT 2400\r\n", 5000));
}

// The same modem speaking telnet.
class TelnetLine : public ModemLine {
 protected:
  void SetUp() override { openModem(true, false); }
  // Calls, answers and reads the modem's opening offers.
  std::unique_ptr<Caller> telnetCall() {
    auto caller = callAndAnswer();
    EXPECT_TRUE(caller->readUntil(doTtype));
    caller->got.clear();
    return caller;
  }
};

TEST_F(TelnetLine, OffersEchoSuppressGoAheadAndBinary) {
  Caller caller(tcpPort);
  ASSERT_TRUE(caller.readUntil(doBinary));
  EXPECT_NE(caller.got.find(willEcho), string::npos);
  EXPECT_NE(caller.got.find(willSga), string::npos);
  EXPECT_NE(caller.got.find(willBinary), string::npos);
}

struct TelnetInputCase {
  const char* what;
  string fromCaller;
  string toHost;
};

TEST_F(TelnetLine, CommandsAreRemovedAndTextLineEndsBecomeOneCr) {
  auto caller = telnetCall();
  const TelnetInputCase cases[] = {
      {"doubled IAC is one 0xFF", "a\xFF\xFF" "b", "a\xFF" "b"},
      {"negotiation inside data", "c\xFF\xFD\x03" "d", "cd"},
      {"NOP and AYT removed", "e\xFF\xF1\xFF\xF6" "f", "ef"},
      {"subnegotiation removed", "g\xFF\xFA\x18\x01\xFF\xF0h", "gh"},
      {"CR LF from a text-mode caller", "i\r\nj", "i\rj"},
      {"CR NUL from a text-mode caller", string("k\r\0l", 4), "k\rl"},
      {"lone CR", "m\rn", "m\rn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    heard.clear();
    caller->send(c.fromCaller + "|");
    ASSERT_TRUE(hostHears("|"));
    EXPECT_EQ(heard, c.toHost + "|");
  }
}

TEST_F(TelnetLine, SplitCommandsAcrossReadsAreStillRemoved) {
  auto caller = telnetCall();
  const string pieces[] = {"A\xFF", "\xFD", "\x03" "B\xFF", "\xFF" "C\r", "\n" "D\xFF\xFA\x18", "\x01\xFF",
                           "\xF0" "E|"};
  for (const string& p : pieces) {
    caller->send(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  ASSERT_TRUE(hostHears("|"));
  EXPECT_EQ(heard, "AB\xFF" "C\rDE|");
}

TEST_F(TelnetLine, BinaryCallerKeepsCrLfAndIacIsDoubledTowardTheCaller) {
  auto caller = telnetCall();
  caller->send(willBinary + "\r\n\r" + string(1, '\0') + "|");
  ASSERT_TRUE(hostHears("|"));
  EXPECT_EQ(heard, string("\r\n\r\0|", 5));
  hostSend("x\xFFy");
  EXPECT_TRUE(caller->readUntil("x\xFF\xFFy"));
}

TEST_F(TelnetLine, OptionsAreAnsweredOncePerChangeOfState) {
  auto caller = telnetCall();
  // The host reads the line while it waits: it waits for the caller's next key meanwhile.
  auto answers = [&] {
    EXPECT_EQ(hostHearsFor(300), "");
    caller->readFor(50);
  };
  // Agreeing to what the modem offered, again and again: no answers at all.
  string agree;
  for (int i = 0; i < 20; ++i) agree += "\xFF\xFD\x01\xFF\xFD\x03";
  caller->send(agree);
  answers();
  EXPECT_EQ(caller->got, "");
  // Turning echo off is answered once; asking for it again is answered once.
  caller->send("\xFF\xFE\x01");
  answers();
  EXPECT_EQ(caller->got, "\xFF\xFC\x01");
  caller->got.clear();
  caller->send("\xFF\xFD\x01\xFF\xFD\x01");
  answers();
  EXPECT_EQ(caller->got, willEcho);
  // An option it does not have is refused once.
  caller->got.clear();
  caller->send("\xFF\xFD\x1F\xFF\xFD\x1F");
  answers();
  EXPECT_EQ(caller->got.substr(0, 3), "\xFF\xFC\x1F");
  caller->got.clear();
  caller->send("z");
  EXPECT_TRUE(hostHears("z"));
}

TEST_F(TelnetLine, GarbageFloodsAndBrokenSequencesLeaveTheLineWorking) {
  int fdsBefore = heldDescriptors();
  std::mt19937 random(1234);
  struct Flood {
    const char* what;
    string bytes;
  };
  string randomBytes(200000, '\0');
  for (char& c : randomBytes) c = char(random());
  string iacs(100000, '\xFF');
  string negotiations;
  for (int i = 0; i < 20000; ++i) negotiations += string("\xFF") + char(0xFB + i % 4) + char(i % 40);
  const Flood floods[] = {
      {"random bytes", randomBytes},
      {"a flood of IAC", iacs},
      {"a flood of negotiations", negotiations},
      {"closed inside a subnegotiation", "\xFF\xFA\x18" + string(5000, 'q')},
      {"closed after IAC", "\xFF"},
  };
  for (const auto& f : floods) {
    SCOPED_TRACE(f.what);
    auto caller = telnetCall();
    std::thread feeder([&] { caller->send(f.bytes); });
    // The host keeps reading whatever comes through.
    int64_t end = nowMs() + 3000;
    while (nowMs() < end && serialGetTimed(port, 200) >= 0) {
    }
    feeder.join();
    caller->hangUp();
    EXPECT_TRUE(hostHears("NO CARRIER"));
    serialPurgeInput(port);
    heard.clear();
  }
  auto caller = telnetCall();
  caller->send("fine");
  EXPECT_TRUE(hostHears("fine"));
  caller->hangUp();
  EXPECT_TRUE(hostHears("NO CARRIER"));
  EXPECT_EQ(heldDescriptors(), fdsBefore);
}

// The telnet caller's terminal type decides its characters once: a UTF-8 one gets the host's
// CP437 as UTF-8 and its keys back as CP437, every other (and one who never tells) the bytes as
// they are.
TEST(TelnetTerminalType, IsAskedOnceAndTheFirstAnswerChoosesTheCharacters) {
  const string e = "\xC3\xA9|", cp = "\x82|";  // é in UTF-8 and in CP437
  struct Case {
    const char* what;
    std::vector<string> pieces;
    string hostGets;
    string callerGets;  // the host's echo
  };
  const Case cases[] = {
      {"xterm: translated both ways", {willTtype, ttypeIs("xterm"), e}, cp, e},
      {"the type and a character cut across reads",
       {willTtype, "\xFF\xFA\x18", string("\0xte", 4), "rm\xFF\xF0\xC3", "\xA9|"}, cp, e},
      {"ansi-bbs: untouched", {willTtype, ttypeIs("ansi-bbs"), cp}, cp, cp},
      {"refused: untouched", {wontTtype, cp}, cp, cp},
      {"never told: untouched", {cp}, cp, cp},
      {"only the first answer counts", {willTtype, ttypeIs("ansi"), ttypeIs("xterm"), cp}, cp, cp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    string hostGot, callerGot;
    virtualModemExchange(platform(), frontTelnetCall(platform(), UniqueFd(), FrontPeer()), c.pieces, &hostGot, &callerGot);
    EXPECT_EQ(hostGot, c.hostGets);
    EXPECT_NE(callerGot.find(doTtype), string::npos);
    bool agreed = c.pieces[0] == willTtype;
    EXPECT_EQ(callerGot.find(sendTtype) != string::npos, agreed);
    EXPECT_EQ(callerGot.find(sendTtype, callerGot.find(sendTtype) + 1), string::npos) << "asked once";
    ASSERT_GE(callerGot.size(), c.callerGets.size());
    EXPECT_EQ(callerGot.substr(callerGot.size() - c.callerGets.size()), c.callerGets);
  }
}

// A UTF-8 caller's call: translated text, then untouched bytes from the exact place where a
// transfer engine takes the line and while a child program has it, and translated again after.
TEST_F(TelnetLine, TransfersAndChildProgramsOnAUtf8CallPassEveryByteUntouched) {
  auto caller = telnetCall();
  caller->send(willTtype);
  EXPECT_EQ(hostHearsFor(300), "");  // (the host reads the line while it waits for keys)
  ASSERT_TRUE(caller->readUntil(sendTtype));
  caller->send(ttypeIs("xterm-256color") + "\xE2\x95\x94|");
  ASSERT_TRUE(hostHears("\xC9|"));
  EXPECT_TRUE(log.lines.waitFor({"TELNET connection from 127.0.0.1 port ", ": terminal type told, UTF-8"}));
  const string box = "\xC9\xCD\xBB", boxUtf8 = "\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97";
  caller->got.clear();
  // Text and the transfer's first bytes queued together, the switch between them.
  for (char c : box) serialPut(uint8_t(c), port);
  serialSetClean(port, true);
  for (char c : box + "|") serialPut(uint8_t(c), port);
  serialPush(port);
  ASSERT_TRUE(caller->readUntil("|"));
  EXPECT_EQ(caller->got, boxUtf8 + box + "|");
  heard.clear();
  caller->send("\xE2\x95\x94|");
  ASSERT_TRUE(hostHears("|"));
  EXPECT_EQ(heard, "\xE2\x95\x94|");
  serialSetClean(port, false);

  serialSuspend(port);
  int fd = serialLineFd(port);
  ASSERT_GE(fd, 0);
  caller->got.clear();
  ASSERT_EQ(write(fd, box.data(), box.size()), ssize_t(box.size()));
  EXPECT_TRUE(caller->readUntil(box));
  EXPECT_EQ(caller->got, box);
  caller->send("\xE2\x95\x94");
  EXPECT_EQ(childReads(fd, 3), "\xE2\x95\x94");
  serialResume(port);

  caller->got.clear();
  hostSend(box + "|");
  ASSERT_TRUE(caller->readUntil("|"));
  EXPECT_EQ(caller->got, boxUtf8 + "|");
  heard.clear();
  caller->send("\xE2\x95\x94|");
  ASSERT_TRUE(hostHears("|"));
  EXPECT_EQ(heard, "\xC9|");
}

// A subnegotiation that never closes holds at most 512 bytes of the caller's: what follows them
// is data again. One that closes in time is removed whole, however it is cut into reads, and
// none switches the caller's input to compression.
TEST(TelnetSubnegotiation, IsRemovedWholeOrGivenUpAfter512Bytes) {
  const string sb = "\xFF\xFA\x18", se = "\xFF\xF0";
  const string q512(512, 'q');
  struct Case {
    const char* what;
    string fromCaller;
    string toHost;
  };
  const Case cases[] = {
      {"512 bytes and closed: removed", "a" + sb + q512 + se + "b", "ab"},
      {"escaped IACs count once and are never data", "a" + sb + string(600, '\xFF') + se + "b", "ab"},
      {"one byte too many: given up there", "a" + sb + q512 + "xyz" + se + "b", "axyzb"},
      {"never closed: the caller's text comes through", "a" + sb + q512 + "hello\r", "ahello\r"},
      {"commands after the point are still removed", "a" + sb + q512 + "h\xFF\xFD\x03i\xFF\xFF", "ahi\xFF"},
      {"an IAC command inside ends it as a protocol error", "a" + sb + "qq\xFF\xFB\x03" "b", "ab"},
      {"a later subnegotiation is removed again", "a" + sb + q512 + "b" + sb + "tt" + se + "c", "abc"},
      {"a start of compression is dropped: the caller's bytes stay as sent",
       "a\xFF\xFA\x56\xFF\xF0" "bcd\xFF\xFA\x55\xFF\xF0" "e", "abcde"},
  };
  for (const auto& c : cases) {
    for (size_t pieceSize : {c.fromCaller.size(), size_t(1), size_t(7), size_t(511)}) {
      SCOPED_TRACE(string(c.what) + ", in pieces of " + std::to_string(pieceSize));
      std::vector<string> pieces;
      for (size_t at = 0; at < c.fromCaller.size(); at += pieceSize) pieces.push_back(c.fromCaller.substr(at, pieceSize));
      string hostGot, callerGot;
      virtualModemExchange(platform(), frontTelnetCall(platform(), UniqueFd(), FrontPeer()), pieces, &hostGot, &callerGot);
      EXPECT_EQ(hostGot, c.toHost);
    }
  }
}

// A subnegotiation that is not ended within 2 s is given up as well: a client that began one
// and never closed it does not lose the logon it types later.
TEST(TelnetSubnegotiation, IsGivenUpAfterTwoSecondsWithoutItsEnd) {
  struct Piece {
    int64_t atMs;
    string bytes;
  };
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    string toHost;
  };
  const string open = "\xFF\xFA\x18\x00xterm";  // IAC SB TTYPE IS "xterm", no IAC SE
  const Case cases[] = {
      {"typed later: data", {{0, "a" + open}, {2000, "Guest Caller\r"}}, "aGuest Caller\r"},
      {"within the time: still the subnegotiation", {{0, "a" + open}, {1999, "more"}, {2100, "b"}}, "ab"},
      {"ended in time over several reads", {{0, "a" + open}, {1500, "xx"}, {1999, "\xFF\xF0" "b"}}, "ab"},
      {"an IAC left open", {{0, "a\xFF\xFA"}, {5000, "hello"}}, "ahello"},
      {"the time counts from each one's start", {{0, open + "\xFF\xF0"}, {1500, open}, {3000, "c"}, {3600, "d"}}, "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TelnetCodec codec;
    string data, wire;
    for (const Piece& p : c.pieces)
      codec.decode(reinterpret_cast<const uint8_t*>(p.bytes.data()), p.bytes.size(), &data, &wire, p.atMs + 100000);
    EXPECT_EQ(data, c.toHost);
  }
}

// The modem with the one front a test plays, on a port at 2400 bits a second.
SerialPort* portOnFront(LineFrontPtr front) {
  std::vector<LineFrontPtr> fronts;
  fronts.push_back(std::move(front));
  VirtualModemOptions o;
  o.ringIntervalMs = 400;
  SerialPort* port = serialOpenDevice(platform(), virtualModemOpenFronts(platform(), o, std::move(fronts)), true);
  if (port) serialSetLine(port, 2400, 'N', 8, 1);
  return port;
}

// A node's caller whose terminal type the exchange learns after the call was answered: the
// bytes after it are translated, and the system log tells it once, as the host of one node
// does, under the node's front name.
TEST(NodeLine, ACharacterSetToldAfterTheAnswerIsLoggedOnceAndTranslates) {
  SystemLogRecorder log;
  int control[2], stream[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control), 0);
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream), 0);
  UniqueFd exchange(control[0]), theirs(stream[1]);
  StreamPeer caller;
  caller.fd = stream[0];
  SerialPort* port = portOnFront(nodeFrontOpen(UniqueFd(control[1]), 2));
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(lineSendFd(exchange.get(), theirs.get(), "?TELNET 4242 192.0.2.7"), 0);
  theirs.reset();
  string heard;
  ASSERT_TRUE(hostHears(port, &heard, "RING"));
  hostSend(port, "ATA\r");
  ASSERT_TRUE(hostHears(port, &heard, "CONNECT 2400\r\n"));
  const string prefix = "TELNET (node 2) connection from 192.0.2.7 port 4242: ";
  EXPECT_TRUE(log.lines.waitFor({prefix + "answered, terminal type not told yet"}));

  ASSERT_EQ(lineSendNote(exchange.get(), "U"), 0);
  caller.send("\xC3\xA9|");
  heard.clear();
  EXPECT_TRUE(hostHears(port, &heard, "|"));
  EXPECT_EQ(heard, "\x82|") << "the first bytes after the note are translated";
  EXPECT_TRUE(log.lines.waitFor({prefix + "terminal type told, UTF-8"}));
  caller.send("x|");
  EXPECT_TRUE(hostHears(port, &heard, "x|"));
  serialClose(port);
  int told = 0;
  for (const string& line : log.lines.lines())
    if (line.find("terminal type told") != string::npos) ++told;
  EXPECT_EQ(told, 1);
}

// A call whose protocol takes the caller's bytes off its socket while the modem writes, as an
// SSH session takes in every packet waiting when it sends: they are then in the call only, and
// the socket has nothing more to tell.
class HoldingCall : public FrontCall {
 public:
  HoldingCall(UniqueFd fd, std::mutex* lock, string* arriving)
      : FrontCall(std::move(fd), FrontPeer{"127.0.0.1", 1}), lock_(lock), arriving_(arriving) {}
  ssize_t receive(uint8_t* buf, size_t max) override {
    if (held_.empty()) {
      errno = EAGAIN;
      return -1;
    }
    size_t n = std::min(max, held_.size());
    std::memcpy(buf, held_.data(), n);
    held_.erase(0, n);
    return ssize_t(n);
  }
  ssize_t transmit(const uint8_t* bytes, size_t size) override {
    {
      std::lock_guard<std::mutex> hold(*lock_);
      held_ += *arriving_;
      arriving_->clear();
    }
    return FrontCall::transmit(bytes, size);
  }
  bool holdsInput() const override { return !held_.empty(); }

 private:
  std::mutex* lock_;
  string* arriving_;
  string held_;
};

class HoldingFront : public LineFront {
 public:
  explicit HoldingFront(int callFd) : call_(callFd), ready_(lineWakerOpen()) { lineWakerSignal(ready_.get()); }
  const char* name() const override { return "SSH"; }
  int fd() const override { return ready_.get(); }
  int port() const override { return 0; }
  std::unique_ptr<FrontCall> accept() override {
    lineWakerClear(ready_.get());
    errno = EAGAIN;
    if (!call_.valid()) return nullptr;
    return std::make_unique<HoldingCall>(std::move(call_), &lock_, &arriving_);
  }
  // Taken in with the modem's next write to the caller.
  void arrive(const string& bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    arriving_ = bytes;
  }

 private:
  UniqueFd call_;
  UniqueFd ready_;
  std::mutex lock_;
  string arriving_;
};

TEST(VirtualModem, InputThatACallHoldsBeyondItsSocketReachesTheWaitingHost) {
  SystemLogRecorder log;
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd callerSide(pair[0]);
  fcntl(pair[1], F_SETFL, O_NONBLOCK);
  auto owned = std::make_unique<HoldingFront>(pair[1]);
  HoldingFront* front = owned.get();
  SerialPort* port = portOnFront(std::move(owned));
  ASSERT_NE(port, nullptr);
  string heard;
  ASSERT_TRUE(hostHears(port, &heard, "RING"));
  hostSend(port, "ATA\r");
  ASSERT_TRUE(hostHears(port, &heard, "CONNECT 2400\r\n"));
  const string cases[] = {"an answer|", string(20000, 'a') + "more than one read takes|"};
  for (const string& arriving : cases) {
    SCOPED_TRACE(arriving.size());
    heard.clear();
    front->arrive(arriving);
    hostSend(port, "?");
    EXPECT_TRUE(hostHears(port, &heard, "|", 3000));
    EXPECT_EQ(heard, arriving);
  }
  serialClose(port);
}

TEST(ModemDevice, SerialOpenChoosesTheModemFromTheDeviceSetting) {
  // Bind a free port first, then let the host's open take it.
  VirtualModemOptions probe;
  probe.port = 0;
  LineDevicePtr taken = virtualModemOpen(platform(), probe);
  ASSERT_NE(taken, nullptr);
  int free = virtualModemPort(taken.get());
  LineOptions line;
  ASSERT_TRUE(configParseFronts("TCP:127.0.0.1:" + std::to_string(free), &line.fronts));
  EXPECT_EQ(serialOpen(platform(), line), nullptr) << "the address is in use";
  taken.reset();
  SerialPort* port = serialOpen(platform(), line);
  ASSERT_NE(port, nullptr);
  Caller caller(free);
  EXPECT_TRUE(caller.connected);
  string got;
  for (int b; got.find("RING") == string::npos && (b = serialGetTimed(port, 8000)) >= 0;) got.push_back(char(b));
  EXPECT_NE(got.find("RING"), string::npos);
  serialClose(port);
}

}  // namespace
