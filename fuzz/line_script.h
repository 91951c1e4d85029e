// A scripted line and keyboard for the line-input targets, on the fakes of the unit tests.
// The script is pairs of kind and value, at a fake clock:
//   kind 0-3 a byte from the line;  4 a key;  5 an extended key;  6 the clock runs value x 100 ms;
//   7 the carrier drops (value odd) or comes back.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "serial/serial.h"
#include "support/fake_line.h"
#include "support/fake_platform.h"

class LineScript {
 public:
  LineScript(const uint8_t* data, size_t size) : line(platform) {
    int64_t at = 0;
    for (size_t i = 0; i + 1 < size; i += 2) {
      int kind = data[i] % 8;
      uint8_t value = data[i + 1];
      if (kind < 4) line.deliverAt(at, std::string(1, char(value)));
      else if (kind == 6) at += 100 * int64_t(value);
      else events_.push_back({at, kind, value});
    }
    auto lineWait = platform.onWait;
    platform.onWait = [this, lineWait](int64_t untilMs) {
      if (lineWait(untilMs)) return true;
      if (deliverEvents()) return true;
      if (!events_.empty() && events_.front().atMs < untilMs) {
        platform.now = events_.front().atMs;
        deliverEvents();
        return true;
      }
      return false;
    };
  }

  // Keys and carrier changes that are due; true when there were any.
  bool deliverEvents() {
    bool changed = false;
    while (!events_.empty() && events_.front().atMs <= platform.now) {
      const Event& e = events_.front();
      // (a 0 from the keyboard always comes with its scan code)
      if (e.kind == 4 && e.value != 0) platform.keys.push_back(e.value);
      if (e.kind == 5) {
        platform.keys.push_back(0);
        platform.keys.push_back(e.value);
      }
      if (e.kind == 7) line.carrier = (e.value & 1) == 0;
      events_.pop_front();
      changed = true;
    }
    return changed;
  }

  // What has not been taken yet: line bytes to come or in the receive ring, keys, events.
  size_t unread() const {
    return line.pendingInput() + size_t(serialRingBytes - 1 - serialRxRoom(line.port)) +
           platform.keys.size() + events_.size();
  }

  FakePlatform platform;
  FakeLine line;

 private:
  struct Event {
    int64_t atMs;
    int kind;  // 4 key, 5 extended key, 7 carrier
    uint8_t value;
  };
  std::deque<Event> events_;
};
