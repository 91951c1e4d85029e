// The 80 x 25 cell buffer that stands for video memory: what the console writes and the
// terminal shows. A plain value type, with no I/O.
#pragma once
#include <cstdint>

constexpr int screenRows = 25;
constexpr int screenColumns = 80;

struct Cell {
  uint8_t character;  // code page 437
  uint8_t attribute;  // foreground + 16 x background
  bool operator==(const Cell& o) const { return character == o.character && attribute == o.attribute; }
  bool operator!=(const Cell& o) const { return !(*this == o); }
};

struct VideoBuffer {
  Cell cells[screenRows][screenColumns];
  int cursorRow;       // 1-based screen row of the cursor
  int cursorColumn;    // 1-based screen column
  bool cursorVisible;
  int bellCount;       // bells rung so far; the renderer sounds the new ones
};
