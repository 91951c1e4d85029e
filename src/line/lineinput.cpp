#include "line/lineinput.h"

#include <cassert>

#include "line/call.h"
#include "platform/deadline.h"
#include "platform/seam.h"
#include "screen/console.h"
#include "serial/serial.h"

namespace {

constexpr int f1ScanCode = 59;
// Longest block of an input between looks at the carrier and the keyboard; the line's I/O
// thread and the keyboard wake it sooner.
constexpr int64_t inputPollMs = 1000;

}  // namespace

bool callCarrierLost(Call& call) {
  if (call.localLogon != 0 || !call.port) return false;
  // A network line's carrier is the call itself; CARRIER:N is for a tty whose carrier line
  // may not be wired. Unwatched, a modem's echo of the host's text after a hang-up would be
  // read as the caller's typing.
  if (call.config->carrierWatch != 1 && !serialCarrierExact(call.port)) return false;
  call.carrierPresent = int16_t(serialCarrier(call.port));
  return call.carrierPresent == 0;
}

int callLineGone(Call& call) {
  if (platform().stopSignalled()) {
    call.carrierPresent = 0;
    return 1;
  }
  return callCarrierLost(call) ? 1 : 0;
}

Watch callLineWatch(Call& call) {
  return [&call] { return callLineGone(call); };
}

void linePut(SerialPort* port, uint8_t byte) {
  if (port) serialPut(byte, port);
}

InputEvent InputSource::next(int* c) {
  Platform& os = platform();
  for (;;) {
    // A stop request ends the input as a lost carrier would.
    if (os.stopSignalled()) {
      call_.carrierPresent = 0;
      return InputEvent::stop;
    }
    int ch = -1;
    bool tookInput = false;
    int held = call_.lineEscapes.next();
    if (held >= 0) {
      // The byte after a lone ESC, which came from the line with it.
      ch = held;
    } else if (os.keyReady()) {
      tookInput = true;
      int key = os.keyRead();
      if (key != 0) {
        ch = key;
      } else if (os.keyRead() == f1ScanCode) {
        return InputEvent::operatorKey;
      }  // any other extended key gives no character
    } else if (call_.port) {
      // Once the carrier is gone, what the line still brings is the modem's own text (its
      // "NO CARRIER", the echo of what the host sends in command mode), never the caller's: a
      // watched carrier is read before every byte is taken.
      if (callCarrierLost(call_)) return InputEvent::carrierLost;
      ch = serialGet(call_.port);
      // A cursor or function key of the caller's terminal is no character of any input.
      if (ch >= 0) {
        tookInput = true;
        ch = call_.lineEscapes.take(ch);
      }
    }
    if (ch >= 0) {
      armDeadline_ = true;
      *c = ch == keyDelete ? keyBackspace : ch;
      return InputEvent::character;
    }
    if (callCarrierLost(call_)) return InputEvent::carrierLost;
    if (armDeadline_) {
      deadlineStart(idleTimeoutMs_);
      armDeadline_ = false;
    }
    if (deadlineExpired()) {
      armDeadline_ = true;
      return InputEvent::timedOut;
    }
    if (!tookInput) {
      int64_t until = deadlineExpiryMs();
      int64_t poll = os.monotonicMs() + inputPollMs;
      os.waitUntil(until < poll ? until : poll);
    }
  }
}

InputField::InputField(Screen& screen, char* buffer, int16_t maxLength, SerialPort* line)
    : screen_(screen), buffer_(buffer), last_(maxLength - 1), line_(line), width_(screenColumns) {
  assert(maxLength >= 1);
  TextInfo info;
  consoleGetTextInfo(screen_, &info);
  width_ = info.right - info.left + 1;
  windowLeft_ = info.left;
  windowTop_ = info.top;
  originX_ = consoleWhereX(screen_);
  originY_ = consoleWhereY(screen_);
}

void InputField::preset(int length) {
  pos_ = length > last_ ? last_ : length;
  gotoPosition(pos_);
}

void InputField::lineErase(bool stepBackFirst) {
  if (!line_) return;
  if (stepBackFirst) linePut(line_, keyBackspace);
  linePut(line_, ' ');
  linePut(line_, keyBackspace);
}

void InputField::backspace() {
  if (pos_ <= last_ && buffer_[pos_] == 0) {
    lineErase(pos_ > 0);
    if (pos_ > 0) --pos_;
    buffer_[pos_] = 0;
    eraseAt(pos_);
  } else if (pos_ == last_ && buffer_[pos_] != 0) {
    buffer_[pos_] = 0;
    eraseAt(pos_);
    lineErase(true);
  }
}

bool InputField::put(char c, char echo, bool terminate) {
  bool full = pos_ == last_ && buffer_[pos_] != 0;
  // The caller's cursor stands after the full field: step back so c replaces the last one.
  if (full && line_) linePut(line_, keyBackspace);
  if (echo) {
    consolePutChar(screen_, echo);
    followScroll(pos_ + 1);
    if (line_) linePut(line_, uint8_t(echo));
  }
  buffer_[pos_] = c;
  ++pos_;
  bool filled = false;
  if (pos_ > last_) {
    pos_ = last_;
    filled = !full;
    // A full field keeps its zero even if the input ends without Enter.
    if (terminate) buffer_[last_ + 1] = 0;
  } else if (terminate) {
    buffer_[pos_] = 0;
  }
  gotoPosition(pos_);
  return filled;
}

void InputField::eraseTail(int count, int length) {
  for (int i = 1; i <= count; ++i) {
    lineErase(true);
    eraseAt(length - i);
  }
}

void InputField::finish() {
  if (pos_ == last_) ++pos_;
  buffer_[pos_] = 0;
}

void InputField::finishLocal() { buffer_[pos_ + 1] = 0; }

void InputField::place(int position, int* x, int* y) const {
  int linear = originX_ - 1 + position;
  *x = linear % width_ + 1;
  *y = originY_ + linear / width_;
}

void InputField::gotoPosition(int position) {
  int x, y;
  place(position, &x, &y);
  consoleGotoXY(screen_, x, y);
}

// The blank goes straight into the cell, so that the last cell of the window does not scroll.
void InputField::eraseAt(int position) {
  int x, y;
  place(position, &x, &y);
  TextInfo info;
  consoleGetTextInfo(screen_, &info);
  uint8_t blank[2] = {' ', info.attribute};
  int column = windowLeft_ + x - 1;
  int row = windowTop_ + y - 1;
  if (row >= 1 && row <= screenRows && column >= 1 && column <= screenColumns)
    consoleRestoreRect(screen_, column, row, column, row, blank);
  consoleGotoXY(screen_, x, y);
}

// After an echo the cursor should stand at position; a row less means the window scrolled.
void InputField::followScroll(int position) {
  int x, y;
  place(position, &x, &y);
  int actual = consoleWhereY(screen_);
  if (actual < y) originY_ -= y - actual;
}
