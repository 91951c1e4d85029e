// The line input with a scripted line and keyboard. Byte 0: the field length (1 to 84);
// byte 1: the echo mode (0 to 2); byte 2: bit 0 carrier watched, bit 1 local logon, bit 2 a
// short idle time-out. Then pairs of kind and value, at a fake clock:
//   kind 0-3 a byte from the line;  4 a key;  5 an extended key;  6 the clock runs value x 100 ms;
//   7 the carrier drops (value odd) or comes back.
// Lines are read until the script has run out; each holds printable characters only, no more
// than the field.
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>

#include "config/settings.h"
#include "fuzz_check.h"
#include "line/dualconsole.h"
#include "screen/console.h"
#include "serial/serial.h"
#include "support/fake_line.h"
#include "support/fake_platform.h"

namespace {

struct Event {
  int64_t atMs;
  int kind;  // 4 key, 5 extended key, 7 carrier
  uint8_t value;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  settings = HostSettings{};
  consoleReset();
  int16_t maxLength = int16_t(1 + data[0] % 84);
  int16_t echoMode = int16_t(data[1] % 3);
  settings.carrierWatch = data[2] & 1;
  settings.localLogon = (data[2] >> 1) & 1;
  int32_t idleMs = (data[2] & 4) ? 3000 : 120000;
  settings.carrierPresent = 1;
  settings.chatMode = 1;

  FakePlatform platform;
  FakeLine line(platform);
  std::deque<Event> events;
  int64_t at = 0;
  for (size_t i = 3; i + 1 < size; i += 2) {
    int kind = data[i] % 8;
    uint8_t value = data[i + 1];
    if (kind < 4) line.deliverAt(at, std::string(1, char(value)));
    else if (kind == 6) at += 100 * int64_t(value);
    else events.push_back({at, kind, value});
  }
  auto deliverEvents = [&] {
    bool changed = false;
    while (!events.empty() && events.front().atMs <= platform.now) {
      const Event& e = events.front();
      // (a 0 from the keyboard always comes with its scan code)
      if (e.kind == 4 && e.value != 0) platform.keys.push_back(e.value);
      if (e.kind == 5) {
        platform.keys.push_back(0);
        platform.keys.push_back(e.value);
      }
      if (e.kind == 7) line.carrier = (e.value & 1) == 0;
      events.pop_front();
      changed = true;
    }
    return changed;
  };
  auto lineWait = platform.onWait;
  platform.onWait = [&](int64_t untilMs) {
    if (lineWait(untilMs)) return true;
    if (deliverEvents()) return true;
    if (!events.empty() && events.front().atMs < untilMs) {
      platform.now = events.front().atMs;
      deliverEvents();
      return true;
    }
    return false;
  };

  // Bytes not yet read: still to come, or waiting in the receive ring.
  auto unread = [&] { return line.pendingInput() + size_t(serialRingBytes - 1 - serialRxRoom(line.port)); };
  for (int reads = 0; reads < 10000; ++reads) {
    deliverEvents();
    if (unread() == 0 && events.empty() && platform.keys.empty() && reads > 0) break;
    // Exactly the field and its zero, so that a write past it is seen.
    std::unique_ptr<char[]> buffer(new char[size_t(maxLength) + 1]);
    int64_t before = platform.now;
    size_t keysBefore = platform.keys.size(), lineBefore = unread();
    int result = readLine(maxLength, buffer.get(), echoMode, idleMs);
    FUZZ_CHECK(result == 0 || result == -1);
    size_t length = strnlen(buffer.get(), size_t(maxLength) + 1);
    FUZZ_CHECK(length <= size_t(maxLength));
    for (size_t i = 0; i < length; ++i) FUZZ_CHECK(buffer[i] >= 32 && buffer[i] <= 126);
    // A line lost with the carrier ends the call: the script stops there.
    if (result == -1 && settings.carrierWatch && !line.carrier && !settings.localLogon) break;
    FUZZ_CHECK(platform.now > before || platform.keys.size() != keysBefore ||
               unread() != lineBefore || result == 0);
  }
  return 0;
}
