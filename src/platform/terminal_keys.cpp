// The operator's keys: what curses reads, raw escape sequences included, as PC key codes.
#include "platform/terminal.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>

#include <vector>

namespace {

// Scan codes of Alt with a letter, a..z.
constexpr int altLetterScan[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                   49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

// Scan code of an extended curses key, or 0 when it has none.
int extendedScan(int key) {
  if (key >= KEY_F(1) && key <= KEY_F(10)) return 59 + (key - KEY_F(1));
  if (key == KEY_F(11)) return 133;
  if (key == KEY_F(12)) return 134;
  if (key >= KEY_F(13) && key <= KEY_F(22)) return 84 + (key - KEY_F(13));  // shifted F1..F10
  if (key == KEY_F(23)) return 135;
  if (key == KEY_F(24)) return 136;
  if (key >= KEY_F(25) && key <= KEY_F(34)) return 94 + (key - KEY_F(25));  // with Ctrl
  if (key >= KEY_F(49) && key <= KEY_F(58)) return 104 + (key - KEY_F(49));  // with Alt
  switch (key) {
    case KEY_HOME: return 71;
    case KEY_UP: return 72;
    case KEY_PPAGE: return 73;
    case KEY_LEFT: return 75;
    case KEY_B2: return 76;
    case KEY_RIGHT: return 77;
    case KEY_END: return 79;
    case KEY_DOWN: return 80;
    case KEY_NPAGE: return 81;
    case KEY_IC: return 82;
    case KEY_DC: return 83;
    case KEY_BTAB: return 15;
    default: return 0;
  }
}

// Scan code of Alt with a plain key, or 0.
int altScan(int key) {
  if (key >= 'a' && key <= 'z') return altLetterScan[key - 'a'];
  if (key >= 'A' && key <= 'Z') return altLetterScan[key - 'A'];
  if (key >= '1' && key <= '9') return 120 + (key - '1');
  if (key == '0') return 129;
  if (key == '-') return 130;
  if (key == '=') return 131;
  return 0;
}

// Scan code of a cursor key, Home, End or F1..F4 by the final byte of its sequence (the same after
// ESC O and ESC [), or 0.
int finalByteScan(int k) {
  switch (k) {
    case 'A': return 72;
    case 'B': return 80;
    case 'C': return 77;
    case 'D': return 75;
    case 'H': return 71;
    case 'F': return 79;
    case 'P': return 59;
    case 'Q': return 60;
    case 'R': return 61;
    case 'S': return 62;
    default: return 0;
  }
}

// Scan code of the key in a raw escape sequence that starts with '[' or 'O' at keys[start]
// (the ESC before it already taken); -13 for the keypad's Enter, 0 for a key without a PC code.
// *end is the index of the sequence's last key.
int escapeSequenceScan(const std::vector<int>& keys, size_t start, size_t* end) {
  const size_t count = keys.size();
  size_t i = start + 1;
  if (keys[start] == 'O') {
    *end = i;
    return keys[i] == 'M' ? -13 : finalByteScan(keys[i]);
  }
  if (keys[i] == '[') {  // the Linux console's F1..F5: ESC [ [ A..E
    *end = i + 1 < count ? i + 1 : i;
    int k = i + 1 < count ? keys[i + 1] : 0;
    return (k >= 'A' && k <= 'E') ? 59 + (k - 'A') : 0;
  }
  int number = 0;
  bool firstParameter = true;
  for (; i < count; ++i) {
    int k = keys[i];
    if (k >= '0' && k <= '9') {
      if (firstParameter) number = number * 10 + (k - '0');
    } else if (k == ';') {
      firstParameter = false;
    } else if (k >= 0x20 && k <= 0x3F) {
      // other parameter and intermediate bytes
    } else {
      break;
    }
  }
  if (i >= count) {  // cut off: drop what there is
    *end = count - 1;
    return 0;
  }
  *end = i;
  switch (keys[i]) {
    case '~':
      switch (number) {
        case 1: case 7: return 71;
        case 2: return 82;
        case 3: return 83;
        case 4: case 8: return 79;
        case 5: return 73;
        case 6: return 81;
        case 11: case 12: case 13: case 14: case 15: return 59 + (number - 11);
        case 17: case 18: case 19: case 20: case 21: return 64 + (number - 17);
        case 23: return 133;
        case 24: return 134;
        default: return 0;
      }
    default:
      return finalByteScan(keys[i]);
  }
}

}  // namespace

std::vector<int> terminalDecodeKeys(const std::vector<int>& cursesKeys) {
  std::vector<int> out;
  const size_t count = cursesKeys.size();
  for (size_t i = 0; i < count; ++i) {
    int key = cursesKeys[i];
    if (key == 27 && i + 1 < count && (cursesKeys[i + 1] == '[' || cursesKeys[i + 1] == 'O') && i + 2 < count) {
      // A sequence the terminal description does not know: read it as the key it names, or
      // drop it, but never as a lone Esc (which would end the program at the waiting screen).
      size_t end = 0;
      int scan = escapeSequenceScan(cursesKeys, i + 1, &end);
      if (scan == -13) {
        out.push_back(13);
      } else if (scan > 0) {
        out.push_back(0);
        out.push_back(scan);
      }
      i = end;
      continue;
    }
    if (key == 27) {
      int alt = i + 1 < count ? altScan(cursesKeys[i + 1]) : 0;
      if (alt != 0) {
        out.push_back(0);
        out.push_back(alt);
        ++i;
      } else {
        out.push_back(27);
      }
      continue;
    }
    if (key == '\r' || key == '\n' || key == KEY_ENTER) {
      out.push_back(13);
    } else if (key == KEY_BACKSPACE || key == 127 || key == 8) {
      out.push_back(8);
    } else if (key == 0) {
      out.push_back(0);  // Ctrl-@ reads as an extended key on the PC
      out.push_back(3);
    } else if (key > 0 && key < 256) {
      out.push_back(key);
    } else if (int scan = extendedScan(key)) {
      out.push_back(0);
      out.push_back(scan);
    }
  }
  return out;
}
