#include "services/chat.h"

#include "line/dualconsole.h"
#include "line/typing.h"
#include "screen/window.h"

namespace {

constexpr int16_t chatWidth = 75;
constexpr int32_t chatIdleTimeoutMs = 3600000;  // one hour without a key from either side

}  // namespace

int runChat() {
  setCursor(1);
  newLine(2, 0);
  showText("        SysOp Chat Active");
  newLine(2, 0);
  int result = typeLines(chatWidth, typeModeChat, chatIdleTimeoutMs);
  newLine(2, 0);
  showText("        SysOp Chat Ended");
  newLine(2, 0);
  setCursor(0);
  return result;
}
