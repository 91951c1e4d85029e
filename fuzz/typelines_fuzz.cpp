// The typing input with a scripted line and keyboard. Byte 0: bit 0 chat mode (else message
// mode), bit 1 carrier watched, bit 2 local logon, bit 3 a short idle time-out; byte 1: the
// width (1 to 84). The rest is a LineScript. Typing runs until the script has run out; every
// line buffer then holds printable characters only, no more than the width.
#include <cstdint>
#include <cstring>

#include "config/settings.h"
#include "fuzz_check.h"
#include "line/call.h"
#include "line/typing.h"
#include "line_script.h"
#include "screen/console.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static Config config;
  static char response[responseBytes];
  static Screen screen;
  config = Config{};
  consoleReset(screen);
  int16_t mode = (data[0] & 1) ? typeModeChat : typeModeMessage;
  config.carrierWatch = (data[0] >> 1) & 1;
  int16_t localLogon = int16_t((data[0] >> 2) & 1);
  int32_t idleMs = (data[0] & 8) ? 3000 : 60000;
  int16_t width = int16_t(1 + data[1] % (scratchLineBytes - 1));
  LineScript script(data + 2, size - 2);
  Call call = callStart(config, response, script.line.port, screen);
  call.localLogon = localLogon;
  call.carrierPresent = 1;
  call.chatMode = 1;

  for (int runs = 0; runs < 1000; ++runs) {
    script.deliverEvents();
    if (script.unread() == 0 && runs > 0) break;
    if (mode == typeModeMessage)
      for (char* line : call.lines) std::memset(line, 0, scratchLineBytes);
    int64_t before = script.platform.now;
    size_t unreadBefore = script.unread();
    int result = typeLines(call, width, mode, idleMs);
    if (mode == typeModeChat) FUZZ_CHECK(result == 0 || result == -1);
    else FUZZ_CHECK(result >= -1 && result < typeMessageLines);
    for (const char* line : call.lines) {
      size_t length = strnlen(line, scratchLineBytes);
      FUZZ_CHECK(length <= size_t(width));
      for (size_t i = 0; i < length; ++i) FUZZ_CHECK(line[i] >= 32 && line[i] <= 126);
    }
    if (result == -1 && config.carrierWatch && !script.line.carrier && !call.localLogon) break;
    FUZZ_CHECK(script.platform.now > before || script.unread() != unreadBefore);
  }
  return 0;
}
