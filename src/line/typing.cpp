#include "line/typing.h"

#include <cstdio>
#include <cstring>

#include "line/call.h"
#include "line/dualconsole.h"
#include "line/lineinput.h"

namespace {

// A word of this many characters or more is never moved to the next line.
constexpr int wrapLookBack = 20;

bool isBreakCharacter(char c) {
  bool letterOrDigit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return c >= 32 && c <= 126 && !letterOrDigit && c != '\'';
}

}  // namespace

int wrapLastWord(char* line, char* carry) {
  int n = int(std::strlen(line));
  int at = -1;
  for (int i = n - 1; i >= 0 && i >= n - wrapLookBack; --i) {
    if (isBreakCharacter(line[i])) {
      at = i;
      break;
    }
  }
  if (at < 0 || at == n - 1) return 0;
  int moved = n - 1 - at;
  std::memcpy(carry, line + at + 1, size_t(moved));
  carry[moved] = 0;
  line[at + 1] = 0;
  return moved;
}

int typeLines(Call& call, int16_t width, int16_t mode, int32_t idleTimeoutMs) {
  // A line and its terminator fit a line buffer, whatever width the caller asks for.
  if (width > scratchLineBytes - 1) width = scratchLineBytes - 1;
  if (width < 1) width = 1;
  const bool chat = mode == typeModeChat;
  if (chat) call.lines[0][0] = call.lines[1][0] = 0;
  int i = 0;
  bool carried = false;  // chat: the current buffer starts with a word from the line before
  InputSource source(call, idleTimeoutMs);

  for (;;) {
    char* line = call.lines[i];
    if (!chat) {
      char prompt[16];
      std::snprintf(prompt, sizeof prompt, "%2d[", i + 1);
      showText(call, prompt);
    }
    InputField field(*call.screen, line, width, callEchoLine(call));
    if (line[0]) {
      showText(call, line);
      field.preset(int(std::strlen(line)));
    }

    // One line, until Enter or the line is full.
    for (bool lineDone = false; !lineDone;) {
      int c = 0;
      switch (source.next(&c)) {
        case InputEvent::operatorKey:
          return 0;
        case InputEvent::timedOut:
        case InputEvent::carrierLost:
        case InputEvent::stop:
          return -1;
        case InputEvent::character:
          break;
      }
      if (c == keyEnter) {
        field.finish();
        lineDone = true;
      } else if (c == keyBackspace) {
        field.backspace();
      } else if (c >= 32 && c <= 126) {
        bool lastLine = !chat && i == typeMessageLines - 1;
        if (!field.put(char(c), char(c), true) || lastLine) continue;
        // Full: its last word moves on to the next line.
        char* next = chat ? call.lines[1 - i] : call.lines[i + 1];
        next[0] = 0;
        field.eraseTail(wrapLastWord(line, next), width);
        if (chat) {
          i = 1 - i;
          carried = true;
        }
        lineDone = true;
      }
    }

    newLine(call, 1, 0);
    if (chat) {
      if (!carried) call.lines[i][0] = 0;
      carried = false;
    } else {
      if (line[0] == 0) return i - 1;
      if (++i == typeMessageLines) return typeMessageLines - 1;
    }
  }
}
