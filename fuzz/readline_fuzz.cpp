// The line input with a scripted line and keyboard. Byte 0: the field length (1 to 84);
// byte 1: the echo mode (0 to 2); byte 2: bit 0 carrier watched, bit 1 local logon, bit 2 a
// short idle time-out. The rest is a LineScript. Lines are read until the script has run out;
// each holds printable characters only, no more than the field.
#include <cstdint>
#include <cstring>
#include <memory>

#include "config/settings.h"
#include "fuzz_check.h"
#include "line/call.h"
#include "line/dualconsole.h"
#include "line_script.h"
#include "screen/console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  static Config config;
  static char response[responseBytes];
  static Screen screen;
  config = Config{};
  consoleReset(screen);
  int16_t maxLength = int16_t(1 + data[0] % 84);
  int16_t echoMode = int16_t(data[1] % 3);
  config.carrierWatch = data[2] & 1;
  int16_t localLogon = int16_t((data[2] >> 1) & 1);
  int32_t idleMs = (data[2] & 4) ? 3000 : 120000;
  LineScript script(data + 3, size - 3);
  Call call = callStart(config, response, script.line.port, screen);
  call.localLogon = localLogon;
  call.carrierPresent = 1;
  call.chatMode = 1;

  for (int reads = 0; reads < 10000; ++reads) {
    script.deliverEvents();
    if (script.unread() == 0 && reads > 0) break;
    // Exactly the field and its zero, so that a write past it is seen.
    std::unique_ptr<char[]> buffer(new char[size_t(maxLength) + 1]);
    int64_t before = script.platform.now;
    size_t unreadBefore = script.unread();
    int result = readLine(call, maxLength, buffer.get(), echoMode, idleMs);
    FUZZ_CHECK(result == 0 || result == -1);
    size_t length = strnlen(buffer.get(), size_t(maxLength) + 1);
    FUZZ_CHECK(length <= size_t(maxLength));
    for (size_t i = 0; i < length; ++i) FUZZ_CHECK(buffer[i] >= 32 && buffer[i] <= 126);
    // A line lost with the carrier ends the call: the script stops there.
    if (result == -1 && config.carrierWatch && !script.line.carrier && !call.localLogon) break;
    FUZZ_CHECK(script.platform.now > before || script.unread() != unreadBefore || result == 0);
  }
  return 0;
}
