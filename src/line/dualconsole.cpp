#include "line/dualconsole.h"

#include <cassert>

#include "config/settings.h"
#include "platform/deadline.h"
#include "platform/seam.h"
#include "screen/console.h"
#include "serial/serial.h"
#include "services/chat.h"

namespace {

constexpr int32_t showWaitMs = 1000;
constexpr int f1ScanCode = 59;
constexpr int keyEnter = 13;
constexpr int keyBackspace = 8;
constexpr int keyDelete = 127;  // what callers' terminals send for Backspace
// Longest block of the line input between looks at the carrier and the keyboard; the line's
// I/O thread and the keyboard wake it sooner.
constexpr int64_t inputPollMs = 1000;

bool toLine() { return settings.localLogon != 1; }

// Echoes and erasures: straight into the ring, lost when it is full.
void linePut(uint8_t byte) {
  if (settings.port) serialPut(byte, settings.port);
}

// One input field on the local screen and in the caller's buffer, with the editing rules both
// line inputs share. Field positions that run past the window's right edge continue on the next
// row, and a field that the console scrolled up moves up with it.
class Field {
 public:
  Field(char* buffer, int16_t maxLength, bool sendToLine)
      : buffer_(buffer), last_(maxLength - 1), sendToLine_(sendToLine) {
    assert(maxLength >= 1);
    TextInfo info;
    consoleGetTextInfo(&info);
    width_ = info.right - info.left + 1;
    windowLeft_ = info.left;
    windowTop_ = info.top;
    originX_ = consoleWhereX();
    originY_ = consoleWhereY();
  }

  int position() const { return pos_; }

  void backspace() {
    if (pos_ <= last_ && buffer_[pos_] == 0) {
      if (sendToLine_) {
        if (pos_ > 0) linePut(keyBackspace);
        linePut(' ');
        linePut(keyBackspace);
      }
      if (pos_ > 0) --pos_;
      buffer_[pos_] = 0;
      eraseAt(pos_);
    } else if (pos_ == last_ && buffer_[pos_] != 0) {
      buffer_[pos_] = 0;
      eraseAt(pos_);
      if (sendToLine_) {
        linePut(keyBackspace);
        linePut(' ');
        linePut(keyBackspace);
      }
    }
  }

  // Stores c; echo is the character to show (0: nothing). terminate writes the zero after it.
  void put(char c, char echo, bool terminate) {
    bool full = pos_ == last_ && buffer_[pos_] != 0;
    // The caller's cursor stands after the full field: step back so c replaces the last one.
    if (full && sendToLine_) linePut(keyBackspace);
    if (echo) {
      consolePutChar(echo);
      followScroll(pos_ + 1);
      if (sendToLine_) linePut(uint8_t(echo));
    }
    buffer_[pos_] = c;
    ++pos_;
    if (pos_ > last_) {
      pos_ = last_;
      // A full field keeps its zero even if the input ends without Enter.
      if (terminate) buffer_[last_ + 1] = 0;
    } else if (terminate) {
      buffer_[pos_] = 0;
    }
    gotoPosition(pos_);
  }

  // Enter or a time-out: a full field keeps all its characters.
  void finish() {
    if (pos_ == last_) ++pos_;
    buffer_[pos_] = 0;
  }

  // The terminator of the keyboard-only input, one after the position.
  void finishLocal() { buffer_[pos_ + 1] = 0; }

 private:
  void place(int position, int* x, int* y) const {
    int linear = originX_ - 1 + position;
    *x = linear % width_ + 1;
    *y = originY_ + linear / width_;
  }

  void gotoPosition(int position) {
    int x, y;
    place(position, &x, &y);
    consoleGotoXY(x, y);
  }

  // The blank goes straight into the cell, so that the last cell of the window does not scroll.
  void eraseAt(int position) {
    int x, y;
    place(position, &x, &y);
    TextInfo info;
    consoleGetTextInfo(&info);
    uint8_t blank[2] = {' ', info.attribute};
    int column = windowLeft_ + x - 1;
    int row = windowTop_ + y - 1;
    if (row >= 1 && row <= screenRows && column >= 1 && column <= screenColumns)
      consoleRestoreRect(column, row, column, row, blank);
    consoleGotoXY(x, y);
  }

  // After an echo the cursor should stand at position; a row less means the window scrolled.
  void followScroll(int position) {
    int x, y;
    place(position, &x, &y);
    int actual = consoleWhereY();
    if (actual < y) originY_ -= y - actual;
  }

  char* buffer_;
  int last_;
  bool sendToLine_;
  int pos_ = 0;
  int width_ = screenColumns;
  int windowLeft_ = 1, windowTop_ = 1;
  int originX_ = 1, originY_ = 1;
};

int normaliseKey(int c) { return c == keyDelete ? keyBackspace : c; }

}  // namespace

int putWithWait(uint8_t byte, SerialPort* port, int32_t waitMs) {
  deadlineStart(waitMs);
  for (;;) {
    if (serialPut(byte, port) == 0) return 1;
    if (deadlineExpired()) return 0;
    deadlineWait();
  }
}

void sendText(const char* text, int32_t waitMs) {
  SerialPort* port = settings.port;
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
    if (++count == sendTextBreakChars) {
      static const uint8_t lineBreak[] = {'\r', '\n'};
      for (uint8_t b : lineBreak)
        if (serialPut(b, port) != 0) putWithWait(b, port, waitMs);
      count = 0;
    }
  }
}

void showText(const char* text) {
  consoleWrite(text);
  if (toLine()) sendText(text, showWaitMs);
}

void newLine(int16_t count, int16_t bell) {
  for (int i = 0; i < count; ++i) {
    consoleWrite("\n");
    if (toLine()) sendText("\r\n", showWaitMs);
  }
  if (bell == 1) {
    consoleWrite("\a");
    if (toLine()) linePut(7);
  }
}

namespace {
// With the carrier watched during a remote call: reads it into carrierPresent, true when it is gone.
bool carrierLost() {
  if (settings.carrierWatch != 1 || settings.localLogon != 0 || !settings.port) return false;
  settings.carrierPresent = int16_t(serialCarrier(settings.port));
  return settings.carrierPresent == 0;
}
}  // namespace

int readLine(int16_t maxLength, char* buffer, int16_t echoMode, int32_t idleTimeoutMs) {
  Field field(buffer, maxLength, toLine());
  buffer[0] = 0;
  bool done = false;
  bool timedOut = false;
  bool armDeadline = true;
  Platform& os = platform();

  while (!done) {
    // A stop request ends the call as a lost carrier would.
    if (os.stopSignalled()) {
      settings.carrierPresent = 0;
      return -1;
    }
    int c = -1;
    bool tookInput = false;
    // A waiting key wins; a byte from the line then stays in the ring for the next pass.
    if (os.keyReady()) {
      tookInput = true;
      int key = os.keyRead();
      if (key == 0) {
        if (os.keyRead() == f1ScanCode) {
          if (settings.localLogon == 1) {
            settings.chatMode = settings.chatMode ? 0 : 1;
          } else {
            showText("\a");
            runChat();
            buffer[0] = 0;
            return 0;
          }
        }
      } else {
        c = key;
      }
    } else if (settings.port) {
      // Once the carrier is gone, what the line still brings is the modem's own text (its
      // "NO CARRIER", the echo of what the host sends in command mode), never the caller's: a
      // watched carrier is read before every byte is taken.
      if (carrierLost()) return -1;
      c = serialGet(settings.port);
    }

    if (c < 0) {
      if (carrierLost()) return -1;
      if (armDeadline) {
        deadlineStart(idleTimeoutMs);
        armDeadline = false;
      }
      if (deadlineExpired()) {
        done = true;
        timedOut = true;
        armDeadline = true;
      } else {
        if (!tookInput) {
          int64_t until = deadlineExpiryMs();
          int64_t poll = os.monotonicMs() + inputPollMs;
          os.waitUntil(until < poll ? until : poll);
        }
        continue;
      }
    } else {
      armDeadline = true;
      c = normaliseKey(c);
      if (c == keyEnter) {
        done = true;
      } else if (c == keyBackspace) {
        field.backspace();
      } else if (c >= 32 && c <= 126) {
        char echo = echoMode == echoPlain ? char(c) : echoMode == echoStars ? '*' : 0;
        field.put(char(c), echo, true);
      }
    }
  }

  field.finish();
  newLine(1, 0);
  return timedOut ? -1 : 0;
}

void readLocalLine(int16_t maxLength, char* buffer, int16_t echoFlag, void (*extendedKey)(int scanCode)) {
  Field field(buffer, maxLength, false);
  Platform& os = platform();
  for (;;) {
    while (!os.keyReady()) {
      // The program is ending: take the line as it stands.
      if (os.stopSignalled()) {
        field.finishLocal();
        return;
      }
      os.waitUntil(os.monotonicMs() + inputPollMs);
    }
    int c = normaliseKey(os.keyRead());
    if (c == 0) {
      int scanCode = os.keyRead();  // extended keys give no character
      if (extendedKey != nullptr) extendedKey(scanCode);
      continue;
    }
    if (c == keyEnter) break;
    if (c == keyBackspace) {
      field.backspace();
    } else if (c >= 32 && c <= 125) {
      field.put(char(c), echoFlag == 1 ? char(c) : '*', false);
    }
  }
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
  if (!text[i]) return 0;
  while (text[i] && !isWordChar(text[i])) ++i;
  return text[i] ? i : 0;
}
