// The escape sequences that a caller's terminal sends for its cursor, editing and function keys
// (ESC [ parameters final, ESC O final): taken out of the line's bytes before any input sees
// them, so that an arrow key pressed at a prompt leaves nothing in the field. The bytes of one
// sequence may arrive over several reads. A lone ESC, one that no '[' or 'O' follows, is handed
// on as it came, once the byte after it shows that it is alone.
#pragma once

class LineEscapes {
 public:
  // Takes the next byte from the line: the byte to hand on, or -1 when it belongs to a sequence
  // (or is an ESC that may start one). When a held ESC turns out to be alone, the ESC is
  // returned and the byte after it waits in next().
  int take(int byte);
  // A byte held back by take, or -1.
  int next();

 private:
  enum class State { plain, escape, csiFirst, csi, ss3 };
  int takePlain(int byte);
  State state_ = State::plain;
  int held_ = -1;
};
