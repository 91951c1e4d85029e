#include "serial/serial.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/deadline.h"
#include "serial/line_device.h"
#include "support/fake_line.h"
#include "support/fake_platform.h"

namespace {

class SerialRings : public ::testing::Test {
 protected:
  FakePlatform platform;
  FakeLine line{platform};
  SerialPort* port = line.port;
};

constexpr int ringCapacity = serialRingBytes - 1;

TEST_F(SerialRings, FullReceiveRingDropsTheRest) {
  for (int i = 0; i < ringCapacity; ++i) ASSERT_EQ(serialRxPush(port, uint8_t(i)), 0) << i;
  EXPECT_EQ(serialRxPush(port, 0xAA), -1);
  EXPECT_EQ(serialRxRoom(port), 0);
  EXPECT_EQ(serialGet(port), 0);
  // Taking one byte makes room for exactly one more.
  EXPECT_EQ(serialRxPush(port, 0xBB), 0);
  EXPECT_EQ(serialRxPush(port, 0xCC), -1);
  for (int i = 1; i < ringCapacity; ++i) ASSERT_EQ(serialGet(port), i % 256) << i;
  EXPECT_EQ(serialGet(port), 0xBB);
  EXPECT_EQ(serialGet(port), -1);
}

TEST_F(SerialRings, FullTransmitRingRefusesAndGoesToTheLineByItself) {
  for (int i = 0; i < ringCapacity; ++i) ASSERT_EQ(serialPut(uint8_t(i), port), 0) << i;
  EXPECT_EQ(serialPut(0xAA, port), -1);
  // No wait came: the full ring was pushed all the same.
  EXPECT_EQ(serialTxPop(port), 0);
  EXPECT_EQ(serialPut(0xBB, port), 0);
  EXPECT_EQ(serialPut(0xCC, port), -1);
  std::string sent = line.takeSent();
  ASSERT_EQ(sent.size(), size_t(ringCapacity));
  EXPECT_EQ(uint8_t(sent[0]), 1);
  EXPECT_EQ(uint8_t(sent.back()), 0xBB);
}

TEST_F(SerialRings, QueuedBytesGoToTheLineWhenTheHostWaits) {
  for (char c : std::string("block")) ASSERT_EQ(serialPut(uint8_t(c), port), 0);
  EXPECT_EQ(serialTxPop(port), -1);  // gathered while the host produces
  platform.onWait = nullptr;         // only the wait itself, no fake line pass
  platform.waitUntil(platform.now + 10);
  std::string sent;
  for (int b; (b = serialTxPop(port)) >= 0;) sent.push_back(char(b));
  EXPECT_EQ(sent, "block");
  serialPut('!', port);
  serialPush(port);
  EXPECT_EQ(serialTxPop(port), '!');
}

TEST_F(SerialRings, BytesSurviveManyWrapsInOrder) {
  std::string expect, got;
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 700; ++i) {
      uint8_t b = uint8_t(round * 7 + i);
      ASSERT_EQ(serialRxPush(port, b), 0);
      expect.push_back(char(b));
    }
    for (int b; (b = serialGet(port)) >= 0;) got.push_back(char(b));
  }
  EXPECT_EQ(got, expect);
}

TEST_F(SerialRings, GetTimedWaitsForScriptedInputWithoutSpinning) {
  platform.now = 5000;
  line.deliverAt(5300, "A");
  EXPECT_EQ(serialGetTimed(port, 1000), 'A');
  EXPECT_EQ(platform.now, 5300);
  long waitsBefore = platform.waits;
  EXPECT_EQ(serialGetTimed(port, 2000), -1);
  EXPECT_GE(platform.now, 7300);
  EXPECT_LE(platform.waits - waitsBefore, 2);
}

TEST_F(SerialRings, PurgeReturnsOnlyAfterAQuietSecond) {
  platform.now = 0;
  // A byte every 800 ms until 8000: the purge may not end before the last one plus a second.
  for (int64_t t = 800; t <= 8000; t += 800) line.deliverAt(t, "x");
  serialPurgeInput(port);
  EXPECT_GT(platform.now, 9000);
  EXPECT_EQ(serialGet(port), -1);
  EXPECT_EQ(line.pendingInput(), 0u);
}

TEST_F(SerialRings, SendWaitsForRoomAndLosesNothing) {
  std::string text(3000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char(i * 31);
  for (char c : text) EXPECT_EQ(serialSendWatched(port, uint8_t(c), nullptr), 0);
  EXPECT_EQ(line.takeSent(), text);
}

TEST_F(SerialRings, SendBytesWaitsForRoomAndLosesNothing) {
  // Runs of a block's length and one longer than the ring, across many wraps of it.
  std::string text(20000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char(i * 31 + i / 256);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t at = 0;
  for (int run : {1, 1029, 1029, 133, 5000, 1029}) {
    ASSERT_EQ(serialSendBytesWatched(port, bytes + at, run, nullptr), 0);
    at += size_t(run);
  }
  ASSERT_EQ(serialSendBytesWatched(port, bytes + at, int(text.size() - at), nullptr), 0);
  serialDrain(port);
  EXPECT_EQ(line.takeSent(), text);
  // A gone line refuses before anything is queued.
  EXPECT_EQ(serialSendBytesWatched(port, bytes, 100, [] { return 1; }), -1);
  serialDrain(port);
  EXPECT_EQ(line.takeSent(), "");
}

TEST_F(SerialRings, GetWaitingTakesWhatHasArrivedInOrder) {
  std::string expect, got;
  uint8_t buf[serialRingBytes];
  EXPECT_EQ(serialGetWaiting(port, buf, int(sizeof buf)), 0) << "nothing waits";
  for (int round = 0; round < 12; ++round) {
    for (int i = 0; i < 1500; ++i) {
      uint8_t b = uint8_t(round * 13 + i * 7);
      ASSERT_EQ(serialRxPush(port, b), 0);
      expect.push_back(char(b));
    }
    // Takes of several sizes, and single bytes between them, until the ring is empty.
    for (int most : {1, 1029, 300}) {
      int n = serialGetWaiting(port, buf, most);
      ASSERT_LE(n, most);
      got.append(reinterpret_cast<const char*>(buf), size_t(n));
      int b = serialGet(port);
      if (b >= 0) got.push_back(char(b));
    }
    for (int n; (n = serialGetWaiting(port, buf, int(sizeof buf))) > 0;) {
      got.append(reinterpret_cast<const char*>(buf), size_t(n));
    }
    EXPECT_EQ(serialRxRoom(port), ringCapacity);
  }
  EXPECT_EQ(got, expect);
}

TEST_F(SerialRings, DrainReturnsOnceTheLineTookEverything) {
  for (int i = 0; i < 100; ++i) serialPut('q', port);
  serialDrain(port);
  EXPECT_EQ(serialTxPop(port), -1);
  EXPECT_EQ(line.takeSent(), std::string(100, 'q'));
}

struct ControlCase {
  const char* what;
  int isdn;
  bool carrier;
  int expected;
};

TEST(SerialModemControl, SetLineWritesModemControl) {
  const ControlCase cases[] = {
      {"normal: DTR, RTS, OUT2", 0, false, 0x0B},
      {"normal during a call", 0, true, 0x0B},
      {"ISDN: DTR off until a call is answered", 1, false, 0x0A},
      {"ISDN during a call: DTR stays on, the call goes on", 1, true, 0x0B},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakePlatform platform;
    FakeLine line(platform, c.isdn == 1);
    line.carrier = c.carrier;
    serialSetLine(line.port, 2400, 'N', 8, 1);
    EXPECT_EQ(line.modemControl(), c.expected);
    EXPECT_EQ(serialModemControl(line.port), c.expected);
  }
}

TEST(SerialModemControl, AnswerRaisesDtrAndWaitsTenSecondsForCarrier) {
  FakePlatform platform;
  FakeLine line(platform, true);
  SerialPort* port = line.port;
  line.carrier = false;
  serialSetLine(port, 9600, 'N', 8, 1);
  line.carrier = false;
  platform.now = 1000;
  EXPECT_EQ(serialAnswer(port), 0);
  EXPECT_EQ(line.modemControl(), 0x0B);
  EXPECT_GE(platform.now, 11000);
  EXPECT_LE(platform.now, 12100);

  line.carrier = true;
  int64_t before = platform.now;
  EXPECT_EQ(serialAnswer(port), 1);
  EXPECT_EQ(platform.now, before);
}

TEST_F(SerialRings, LineStatusComesFromTheDevice) {
  line.carrier = false;
  line.ring = true;
  EXPECT_EQ(serialCarrier(port), 0);
  EXPECT_EQ(serialRing(port), 1);
  line.carrier = true;
  line.ring = false;
  EXPECT_EQ(serialCarrier(port), 1);
  EXPECT_EQ(serialRing(port), 0);
}

TEST_F(SerialRings, SuspendEmptiesBothRings) {
  line.deliver("abc");
  serialPut('x', port);
  serialSuspend(port);
  EXPECT_EQ(line.takeSent(), "x");  // drained first
  EXPECT_EQ(serialGet(port), -1);
  serialResume(port);
  line.deliver("d");
  EXPECT_EQ(serialGet(port), 'd');
}

// A device that takes at most `room` bytes a write and notes where the clean switches fall.
class StreamDevice : public LineDevice {
 public:
  std::string stream;
  int room = 1 << 20;
  void lineWait(int, bool, bool) override {}
  int lineRead(uint8_t*, int) override { return 0; }
  int lineWrite(const uint8_t* buf, int count) override {
    int n = count < room ? count : room;
    stream.append(reinterpret_cast<const char*>(buf), size_t(n));
    return n;
  }
  int lineStatus() override { return lineStatusDcd; }
  void lineControl(int) override {}
  void lineSpeed(int32_t, char, int, int) override {}
  int lineSuspend() override { return -1; }
  void lineResume() override {}
  void lineClean(bool clean) override { stream += clean ? "[clean]" : "[text]"; }
};

TEST(SerialClean, TheSwitchFallsBetweenTheBytesQueuedBeforeAndAfterIt) {
  auto owned = std::make_unique<StreamDevice>();
  StreamDevice* device = owned.get();
  device->room = 3;  // the device takes the text in pieces: the switch must wait for all of it
  SerialPort* port = serialOpenDevice(platform(), std::move(owned), false);
  for (char c : std::string("Begin")) serialPut(uint8_t(c), port);
  serialSetClean(port, true);
  for (char c : std::string("ÿ")) serialPut(uint8_t(c), port);
  for (int i = 0; i < 10; ++i) serialPump(port);
  EXPECT_EQ(device->stream, "Begin[clean]ÿ");
  serialSetClean(port, false);  // nothing waits: at once
  EXPECT_EQ(device->stream, "Begin[clean]ÿ[text]");
  serialClose(port);
}

TEST(FakeLineHarness, LargeInputWaitsForRoomInsteadOfBeingDropped) {
  FakePlatform platform;
  FakeLine line(platform);
  std::string big(ringCapacity + 3000, 'b');
  line.deliver(big);
  EXPECT_EQ(line.pendingInput(), 3000u);
  std::string got;
  for (int b; (b = serialGetTimed(line.port, 1000)) >= 0;) got.push_back(char(b));
  EXPECT_EQ(got, big);
}

}  // namespace
