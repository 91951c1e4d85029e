/*
 * Frames one typeLines session with start and end banners and hands its result back unchanged.
 */
#include "services/chat.h"

#include "line/call.h"
#include "line/dualconsole.h"
#include "line/typing.h"
#include "screen/window.h"

namespace {

constexpr int16_t chatWidth = 75;
constexpr int32_t chatIdleTimeoutMs = 3600000;  // one hour without a key from either side

}  // namespace

int runChat(Call& call) {
  setCursor(*call.screen, 1);
  newLine(call, 2, 0);
  showText(call, "        SysOp Chat Active");
  newLine(call, 2, 0);
  // Held until the closing banner and the cursor reset have run, whatever ended the chat.
  int result = typeLines(call, chatWidth, typeModeChat, chatIdleTimeoutMs);
  newLine(call, 2, 0);
  showText(call, "        SysOp Chat Ended");
  newLine(call, 2, 0);
  setCursor(*call.screen, 0);
  return result;
}
