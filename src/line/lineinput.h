// What the line inputs and the typing input share: one key at a time from the line and the
// operator's keyboard, with the idle time-out and the carrier watch, and an input field that
// edits a buffer on both screens at once.
#pragma once
#include <cstdint>

#include "platform/watch.h"

struct Call;
struct Screen;
struct SerialPort;

constexpr int keyEnter = 13;
constexpr int keyBackspace = 8;
constexpr int keyDelete = 127;  // what callers' terminals send for Backspace

enum class InputEvent {
  character,    // a byte from the line or a key (DEL already read as backspace)
  operatorKey,  // F1 at the operator's keyboard
  timedOut,     // nothing from either side for the idle time-out
  carrierLost,  // the watched carrier is gone; carrierPresent is 0
  stop,         // the program was asked to end; carrierPresent is 0
};

// With the carrier watched during a remote call (CARRIER:Y, or a line whose carrier is exact,
// serialCarrierExact): reads it into carrierPresent; true when it is gone. A modem that has lost the carrier is back in command mode and echoes what the host
// sends, so what the line brings after the loss is the host's own text, not the caller's.
bool callCarrierLost(Call& call);

// 1 when the call's line is gone, as the inputs see it: the program was asked to end (which ends
// a call as a lost carrier would), or the carrier is watched and has dropped during a remote
// call. carrierPresent becomes 0 then. For the waits of transfers and the programs on the line.
int callLineGone(Call& call);
// callLineGone as the watch of the port's waits.
Watch callLineWatch(Call& call);

// The source of one input: a waiting key comes before the line's byte (which then stays in the
// ring for the next pass), and the idle time-out counts from the last character taken.
class InputSource {
 public:
  InputSource(Call& call, int32_t idleTimeoutMs) : call_(call), idleTimeoutMs_(idleTimeoutMs) {}
  // Waits for the next event; with InputEvent::character, *c holds the byte.
  InputEvent next(int* c);

 private:
  Call& call_;
  int32_t idleTimeoutMs_;
  bool armDeadline_ = true;
};

// One input field on the operator's screen and in the caller's buffer, echoed to line unless
// that is null. It starts at the cursor.
// Field positions that run past the window's right edge continue on the next row, and a field
// that the console scrolled up moves up with it. Echoes and erasures to the line go straight
// into the transmit ring and are lost when it is full.
class InputField {
 public:
  InputField(Screen& screen, char* buffer, int16_t maxLength, SerialPort* line);

  int position() const { return pos_; }
  // The field already holds length characters, shown after its origin.
  void preset(int length);
  void backspace();
  // Stores c; echo is the character to show (0: nothing); terminate writes the zero after it.
  // true when c filled the last position that was empty (the field is full now).
  bool put(char c, char echo, bool terminate);
  // Erases the last count of length characters on both screens (the buffer is the caller's).
  void eraseTail(int count, int length);
  // Enter or a time-out: a full field keeps all its characters.
  void finish();
  // The terminator of the keyboard-only input, one after the position.
  void finishLocal();

 private:
  void place(int position, int* x, int* y) const;
  void gotoPosition(int position);
  void eraseAt(int position);
  void followScroll(int position);
  void lineErase(bool stepBackFirst);

  Screen& screen_;
  char* buffer_;
  int last_;
  SerialPort* line_;
  int pos_ = 0;
  int width_;
  int windowLeft_ = 1, windowTop_ = 1;
  int originX_ = 1, originY_ = 1;
};

// Queues one byte for the line without waiting (echoes, erasures, the bell); lost when the
// transmit ring is full.
void linePut(SerialPort* port, uint8_t byte);
