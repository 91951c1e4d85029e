// The modem's replies: read as the waiting loop reads them, each taken as a connect reply.
// Byte 0: bit 0 speed locked, bit 1 debug output, bits 2-7 the first wait in 100 ms steps.
// Byte 1: the line speed before the call (an index into the speeds). The rest is the line:
// 0xFF n is a silence of n x 50 ms (0xFF 0xFF a byte 0xFF), anything else a byte arriving.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "fuzz_check.h"
#include "line/call.h"
#include "line/modem.h"
#include "screen/console.h"
#include "serial/serial.h"
#include "support/fake_line.h"
#include "support/fake_platform.h"

namespace {

const int32_t speeds[] = {300, 1200, 2400, 4800, 7200, 9600, 14400, 19200, 38400};
constexpr int speedCount = sizeof speeds / sizeof speeds[0];
constexpr int silenceMark = 0xFF;

bool known(int32_t speed) {
  for (int32_t s : speeds)
    if (s == speed) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static Config config;
  static char response[responseBytes];
  static Screen screen;
  config = Config{};
  std::memset(response, 0, sizeof response);
  consoleReset(screen);
  config.baudLocked = data[0] & 1;
  config.debugMode = (data[0] >> 1) & 1;
  int32_t firstWaitMs = 100 * (1 + (data[0] >> 2));
  config.baudRate = speeds[data[1] % speedCount];
  int32_t connectSpeed = config.baudRate;

  FakePlatform platform;
  FakeLine line(platform);
  const ModemLine modem{&config, line.port, response, &screen};
  int64_t at = 0;
  std::string bytes;
  for (size_t i = 2; i < size; ++i) {
    if (data[i] == silenceMark && i + 1 < size && data[i + 1] != silenceMark) {
      if (!bytes.empty()) line.deliverAt(at, bytes);
      bytes.clear();
      at += 50 * int64_t(data[++i]);
      continue;
    }
    if (data[i] == silenceMark && i + 1 < size) ++i;
    bytes.push_back(char(data[i]));
  }
  if (!bytes.empty()) line.deliverAt(at, bytes);

  // Bytes not yet read: still to come, or waiting in the receive ring.
  auto unread = [&] { return line.pendingInput() + size_t(serialRingBytes - 1 - serialRxRoom(line.port)); };
  // Every reply until the line has nothing more; each read takes a byte or lets time pass.
  for (int reads = 0; reads < 100000; ++reads) {
    bool last = unread() == 0;
    int64_t before = platform.now;
    size_t unreadBefore = unread();
    modemReadResponse(line.port, response, firstWaitMs);
    FUZZ_CHECK(std::strlen(response) <= size_t(modemResponseMaxChars));
    FUZZ_CHECK(!std::strchr(response, '\r') && !std::strchr(response, '\n'));
    int32_t speedBefore = connectSpeed;
    connectSpeed = modemConnectSpeed(modem, connectSpeed);
    if (config.baudLocked) FUZZ_CHECK(connectSpeed == speedBefore);
    FUZZ_CHECK(known(connectSpeed));
    if (!config.baudLocked) {
      char exact[24];
      for (int32_t s : speeds) {
        std::snprintf(exact, sizeof exact, s == 300 ? "CONNECT" : "CONNECT %d", int(s));
        if (std::strcmp(response, exact) == 0) FUZZ_CHECK(connectSpeed == s);
      }
    }
    FUZZ_CHECK(platform.now > before || unread() < unreadBefore || last);
    if (last) break;
  }
  return 0;
}
