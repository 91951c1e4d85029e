/*
 * Plays the far end of a serial line on the fake clock. The device behind the port carries no
 * bytes; data passes through the port's rings instead, put in from the script by deliverDue and
 * taken out into the sent record by moveSent. The platform's wait hook runs both whenever the host
 * waits, so the platform must outlive the line, and a platform serves one line at a time.
 */
#include "support/fake_line.h"

#include <algorithm>

#include "serial/line_device.h"
#include "serial/serial.h"

// The device behind the fake port: it only reports the line state the test sets.
class FakeLineDevice : public LineDevice {
 public:
  explicit FakeLineDevice(FakeLine& line) : line_(line) {}
  void lineWait(int, bool, bool) override {}
  int lineRead(uint8_t*, int) override { return 0; }
  int lineWrite(const uint8_t*, int) override { return 0; }
  int lineStatus() override {
    return (line_.carrier ? lineStatusDcd : 0) | (line_.ring ? lineStatusRi : 0);
  }
  bool lineCarrierExact() override { return line_.carrierExact; }
  void lineControl(int bits) override { line_.control_ = bits; }
  void lineSpeed(int32_t, char, int, int) override {}
  int lineSuspend() override { return -1; }
  void lineResume() override {}

 private:
  FakeLine& line_;
};

FakeLine::FakeLine(FakePlatform& p, bool isdn) : platform_(p) {
  port = serialOpenDevice(platform(), std::make_unique<FakeLineDevice>(*this), false, isdn);
  platform_.onWait = [this](int64_t untilMs) { return onWait(untilMs); };
}

FakeLine::~FakeLine() {
  // The hook captures this object and uses the port, so it is removed before the port is closed.
  platform_.onWait = nullptr;
  serialClose(port);
}

void FakeLine::deliver(const std::string& bytes) {
  // Going through the script keeps the order: earlier bytes still waiting for room in the ring
  // stay ahead of these.
  deliverAt(platform_.now, bytes);
  deliverDue();
}

void FakeLine::deliverAt(int64_t atMs, const std::string& bytes) {
  // The search lands behind chunks of the same time, so equal times keep their call order: A at 5,
  // B at 9, then C at 5 gives A, C, B.
  auto at = std::upper_bound(script_.begin(), script_.end(), atMs,
                             [](int64_t t, const Chunk& c) { return t < c.atMs; });
  script_.insert(at, Chunk{atMs, bytes});
}

std::string FakeLine::takeSent() {
  moveSent();
  std::string out;
  out.swap(sent_);
  return out;
}

size_t FakeLine::pendingInput() const {
  size_t n = 0;
  for (const Chunk& c : script_) n += c.bytes.size();
  return n;
}

bool FakeLine::moveSent() {
  serialPush(port);
  bool moved = false;
  for (int b; (b = serialTxPop(port)) >= 0;) {
    sent_.push_back(char(b));
    moved = true;
  }
  return moved;
}

bool FakeLine::deliverDue() {
  bool moved = false;
  while (!script_.empty() && script_.front().atMs <= platform_.now) {
    std::string& bytes = script_.front().bytes;
    size_t taken = 0;
    while (taken < bytes.size() && serialRxPush(port, uint8_t(bytes[taken])) == 0) ++taken;
    if (taken > 0) moved = true;
    bytes.erase(0, taken);
    if (!bytes.empty()) break;  // the ring is full: the rest waits for room
    script_.pop_front();
  }
  return moved;
}

bool FakeLine::onWait(int64_t untilMs) {
  bool changed = moveSent();
  if (deliverDue()) changed = true;
  if (changed) return true;
  // Nothing now: let the clock run to the next scripted input if it comes before the wait ends.
  if (!script_.empty() && script_.front().atMs > platform_.now && script_.front().atMs < untilMs) {
    // With the clock at 0, input at 2000 and a wait until 5000, the clock stops at 2000. Input due
    // exactly at the wait's end is left for the next wait, once the platform has moved the clock
    // there.
    platform_.now = script_.front().atMs;
    deliverDue();
    return true;
  }
  return false;
}
