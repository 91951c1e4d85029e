// A fake line for unit tests of the host logic: a port on a scripted device, without an I/O
// thread. The test hands its port to the call; it hooks the FakePlatform's waits:
//   - on every wait the bytes the host queued move to the sent record, and scripted input that
//     is due moves into the receive ring (as much as fits: the rest waits for room, as bytes
//     of a real line wait in the device);
//   - when input is scripted for a time before the wait's end, the clock stops there.
// Usage:
//   FakePlatform p;  FakeLine line(p);
//   line.deliverAt(2000, "RING\r\n");
//   ... host code ...
//   EXPECT_EQ(line.takeSent(), "ATA\r");
#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "support/fake_platform.h"

struct SerialPort;

class FakeLine {
 public:
  // An ISDN line keeps DTR off until a call is answered.
  explicit FakeLine(FakePlatform& p, bool isdn = false);
  ~FakeLine();
  FakeLine(const FakeLine&) = delete;
  FakeLine& operator=(const FakeLine&) = delete;

  // Input from the line now (what fits goes into the receive ring at once).
  void deliver(const std::string& bytes);
  // Input from the line when the fake clock reaches atMs.
  void deliverAt(int64_t atMs, const std::string& bytes);
  // Everything the host queued so far, in order; the transmit ring is emptied too.
  std::string takeSent();
  // Scripted input not yet in the receive ring.
  size_t pendingInput() const;
  // The modem-control bits the host wrote last (DTR 0x01, RTS 0x02, OUT2 0x08).
  int modemControl() const { return control_; }

  bool carrier = true;  // what serialCarrier reads
  bool ring = false;    // what serialRing reads
  bool carrierExact = false;  // what serialCarrierExact reads
  SerialPort* port = nullptr;

 private:
  friend class FakeLineDevice;
  struct Chunk {
    int64_t atMs;
    std::string bytes;
  };
  bool onWait(int64_t untilMs);
  bool moveSent();
  bool deliverDue();

  FakePlatform& platform_;
  std::deque<Chunk> script_;  // in time order
  std::string sent_;
  int control_ = 0;
};
