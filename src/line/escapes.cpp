#include "line/escapes.h"

namespace {

constexpr int escapeByte = 27;

bool inSequence(int byte) { return byte >= 0x20 && byte <= 0x7E; }
bool parameterOrIntermediate(int byte) { return byte >= 0x20 && byte <= 0x3F; }

}  // namespace

int LineEscapes::takePlain(int byte) {
  if (byte == escapeByte) {
    state_ = State::escape;
    return -1;
  }
  return byte;
}

int LineEscapes::take(int byte) {
  switch (state_) {
    case State::plain:
      return takePlain(byte);
    case State::escape:
      if (byte == '[') {
        state_ = State::csiFirst;
        return -1;
      }
      if (byte == 'O') {
        state_ = State::ss3;
        return -1;
      }
      // Alone: the ESC goes on, and this byte after it (which may itself be an ESC).
      state_ = State::plain;
      if (byte == escapeByte) {
        state_ = State::escape;
      } else {
        held_ = byte;
      }
      return escapeByte;
    case State::csiFirst:
      // The Linux console's F1 to F5 are ESC [ [ and one letter.
      if (byte == '[') {
        state_ = State::ss3;
        return -1;
      }
      state_ = State::csi;
      return take(byte);
    case State::csi:
      if (!inSequence(byte)) break;
      if (!parameterOrIntermediate(byte)) state_ = State::plain;  // the final byte
      return -1;
    case State::ss3:
      if (!inSequence(byte)) break;
      state_ = State::plain;
      return -1;
  }
  // A byte that no sequence holds (a line end, a control character) ends a broken one and
  // counts as itself.
  state_ = State::plain;
  return takePlain(byte);
}

int LineEscapes::next() {
  int byte = held_;
  held_ = -1;
  return byte;
}
