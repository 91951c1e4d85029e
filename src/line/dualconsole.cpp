/*
 * Writes text to the operator's screen and, for a remote caller, to the port, and reads lines
 * through an InputField that echoes and edits. readLine takes its events from an InputSource,
 * which merges port and keyboard; readLocalLine polls the keyboard itself. putWithWait and
 * InputSource share one deadline, so a wait on a full ring replaces the one running.
 */
#include "line/dualconsole.h"

#include "line/call.h"
#include "line/lineinput.h"
#include "platform/deadline.h"
#include "platform/seam.h"
#include "screen/console.h"
#include "serial/serial.h"

namespace {

constexpr int32_t showWaitMs = 1000;
// How often the keyboard-only input looks for a stop request while no key comes.
constexpr int64_t localPollMs = 1000;

bool toLine(const Call& call) { return call.localLogon != 1; }

}  // namespace

SerialPort* callEchoLine(const Call& call) { return toLine(call) ? call.port : nullptr; }

int putWithWait(uint8_t byte, SerialPort* port, int32_t waitMs) {
  deadlineStart(waitMs);
  for (;;) {
    if (serialPut(byte, port) == 0) return 1;
    if (deadlineExpired()) return 0;
    deadlineWait();
  }
}

void sendText(SerialPort* port, const char* text, int32_t waitMs) {
  if (!port) return;
  int count = 0;
  for (const char* p = text; *p; ++p) {
    uint8_t c = uint8_t(*p);
    if (serialPut(c, port) != 0) {
      // A line that never drains would hold the program here for good; a stop request ends
      // the program, so the rest of the text no longer matters.
      while (!putWithWait(c, port, waitMs))
        if (platform().stopSignalled()) return;
    }
    // Line ends inside the text do not reset the count, and each call starts from zero: 100
    // characters go out as 83, CR LF, 17.
    if (++count == sendTextBreakChars) {
      static const uint8_t lineBreak[] = {'\r', '\n'};
      for (uint8_t b : lineBreak)
        if (serialPut(b, port) != 0) putWithWait(b, port, waitMs);
      count = 0;
    }
  }
}

void showText(Call& call, const char* text) {
  consoleWrite(*call.screen, text);
  if (toLine(call)) sendText(call.port, text, showWaitMs);
}

void newLine(Call& call, int16_t count, int16_t bell) {
  for (int i = 0; i < count; ++i) {
    consoleWrite(*call.screen, "\n");
    if (toLine(call)) sendText(call.port, "\r\n", showWaitMs);
  }
  if (bell == 1) {
    consoleWrite(*call.screen, "\a");
    if (toLine(call)) linePut(call.port, 7);
  }
}

int readLine(Call& call, int16_t maxLength, char* buffer, int16_t echoMode, int32_t idleTimeoutMs) {
  InputField field(*call.screen, buffer, maxLength, callEchoLine(call));
  // The field tells an empty position from a filled one by its zero, so the buffer must start as
  // an empty string.
  buffer[0] = 0;
  InputSource source(call, idleTimeoutMs);
  bool timedOut = false;

  for (bool done = false; !done;) {
    int c = 0;
    switch (source.next(&c)) {
      case InputEvent::stop:
      case InputEvent::carrierLost:
        return -1;
      case InputEvent::timedOut:
        done = timedOut = true;
        break;
      case InputEvent::operatorKey:
        if (call.localLogon == 1) {
          call.chatMode = call.chatMode ? 0 : 1;
        } else if (call.operatorChat) {
          showText(call, "\a");
          call.operatorChat(call);
          buffer[0] = 0;
          return 0;
        }
        break;
      case InputEvent::character:
        if (c == keyEnter) {
          done = true;
        } else if (c == keyBackspace) {
          field.backspace();
        } else if (c >= 32 && c <= 126) {
          char echo = echoMode == echoPlain ? char(c) : echoMode == echoStars ? '*' : 0;
          field.put(char(c), echo, true);
        }
        break;
    }
  }

  // With maxLength 3, "abc" leaves the position at 2, on the c; finish steps to 3 before writing
  // the zero, so the c survives.
  field.finish();
  newLine(call, 1, 0);
  return timedOut ? -1 : 0;
}

void readLocalLine(Screen& screen, int16_t maxLength, char* buffer, int16_t echoFlag,
                   void (*extendedKey)(Screen& screen, int scanCode)) {
  InputField field(screen, buffer, maxLength, nullptr);
  Platform& os = platform();
  for (;;) {
    while (!os.keyReady()) {
      // The program is ending: take the line as it stands.
      if (os.stopSignalled()) {
        field.finishLocal();
        return;
      }
      os.waitUntil(os.monotonicMs() + localPollMs);
    }
    int c = os.keyRead();
    if (c == 0) {
      // The scan code has to be read even without a handler, or the next pass would take it for a
      // typed character: F1's 59 would become ';'.
      int scanCode = os.keyRead();  // extended keys give no character
      if (extendedKey != nullptr) extendedKey(screen, scanCode);
      continue;
    }
    if (c == keyDelete) c = keyBackspace;
    if (c == keyEnter) break;
    if (c == keyBackspace) {
      field.backspace();
    } else if (c >= 32 && c <= 125) {
      field.put(char(c), echoFlag == 1 ? char(c) : '*', false);
    }
  }
  // The zero goes one past the position: "ab" in a longer field gets it at index 3, so the zero at
  // 2 must come from the caller's zero-filled buffer.
  field.finishLocal();
}

namespace {
bool isWordChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
}  // namespace

int nextWord(char* word, const char* text, int16_t start) {
  int i = start;
  while (text[i] && !isWordChar(text[i])) ++i;
  int n = 0;
  while (text[i] && isWordChar(text[i])) word[n++] = text[i++];
  word[n] = 0;
  // Zero can mean that no word follows, because a following word never starts at index 0: in "ab,
  // cd" from 0 the word is "ab" and the result 4, and from 4 it is "cd" and 0.
  if (!text[i]) return 0;
  while (text[i] && !isWordChar(text[i])) ++i;
  return text[i] ? i : 0;
}
