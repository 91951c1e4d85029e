#include "screen/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr uint8_t defaultAttribute = 0x07;
constexpr int tabWidthColumns = 8;

struct ConsoleState {
  int left = 1, top = 1, right = screenColumns, bottom = screenRows;
  uint8_t attribute = defaultAttribute;
  int x = 1, y = 1;  // window-relative
};

ConsoleState console;

// The screen as the PC shows it at power-on: blank, light grey on black, cursor home and visible.
VideoBuffer blankBuffer() {
  VideoBuffer v{};
  for (auto& row : v.cells)
    for (auto& cell : row) cell = Cell{' ', defaultAttribute};
  v.cursorRow = 1;
  v.cursorColumn = 1;
  v.cursorVisible = true;
  return v;
}

VideoBuffer video = blankBuffer();

int windowWidth() { return console.right - console.left + 1; }
int windowHeight() { return console.bottom - console.top + 1; }

// Keeps the cell buffer's cursor on the console's cursor.
void syncCursor() {
  video.cursorRow = console.top + console.y - 1;
  video.cursorColumn = console.left + console.x - 1;
}

bool rectangleValid(int left, int top, int right, int bottom) {
  return left >= 1 && top >= 1 && right <= screenColumns && bottom <= screenRows && left <= right &&
         top <= bottom;
}

// Moves the window's rows up by one and blanks its last row in the text attribute.
void scrollWindowUp() {
  for (int row = console.top; row < console.bottom; ++row)
    std::memcpy(&video.cells[row - 1][console.left - 1], &video.cells[row][console.left - 1],
                sizeof(Cell) * windowWidth());
  Cell blank{' ', console.attribute};
  for (int column = console.left; column <= console.right; ++column)
    video.cells[console.bottom - 1][column - 1] = blank;
}

void lineFeed() {
  if (console.y < windowHeight())
    ++console.y;
  else
    scrollWindowUp();
}

// Writes one glyph at the cursor and advances, wrapping at the window's right edge.
void putGlyph(uint8_t c) {
  video.cells[console.top + console.y - 2][console.left + console.x - 2] = Cell{c, console.attribute};
  if (++console.x > windowWidth()) {
    console.x = 1;
    lineFeed();
  }
}

void putByte(uint8_t c) {
  switch (c) {
    case '\n':
      console.x = 1;
      lineFeed();
      break;
    case '\r':
      console.x = 1;
      break;
    case '\t': {
      int stop = ((console.x - 1) / tabWidthColumns + 1) * tabWidthColumns + 1;
      if (stop > windowWidth() + 1) stop = windowWidth() + 1;
      int count = stop - console.x;
      for (int i = 0; i < count; ++i) putGlyph(' ');
      break;
    }
    case '\b':
      if (console.x > 1) --console.x;
      break;
    case '\a':
      ++video.bellCount;
      break;
    default:
      putGlyph(c);
  }
}

}  // namespace

VideoBuffer& videoBuffer() { return video; }

void consoleReset() {
  console = ConsoleState{};
  video.cursorVisible = true;
  consoleClear();
}

void consoleWrite(const char* text) {
  for (const char* p = text; *p; ++p) putByte(uint8_t(*p));
  syncCursor();
}

void consolePutChar(int c) {
  putByte(uint8_t(c));
  syncCursor();
}

void consolePrintf(const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  if (size_t(n) < sizeof small) {
    va_end(again);
    consoleWrite(small);
    return;
  }
  std::vector<char> large(size_t(n) + 1);
  std::vsnprintf(large.data(), large.size(), format, again);
  va_end(again);
  consoleWrite(large.data());
}

void consoleClear() {
  Cell blank{' ', console.attribute};
  for (int row = console.top; row <= console.bottom; ++row)
    for (int column = console.left; column <= console.right; ++column) video.cells[row - 1][column - 1] = blank;
  console.x = 1;
  console.y = 1;
  syncCursor();
}

void consoleGotoXY(int x, int y) {
  if (x < 1 || y < 1 || x > windowWidth() || y > windowHeight()) return;
  console.x = x;
  console.y = y;
  syncCursor();
}

int consoleWhereX() { return console.x; }
int consoleWhereY() { return console.y; }

void consoleSetWindow(int left, int top, int right, int bottom) {
  if (!rectangleValid(left, top, right, bottom)) return;
  console.left = left;
  console.top = top;
  console.right = right;
  console.bottom = bottom;
  console.x = 1;
  console.y = 1;
  syncCursor();
}

void consoleSetAttribute(uint8_t attribute) { console.attribute = attribute; }

void consoleGetTextInfo(TextInfo* info) {
  info->left = console.left;
  info->top = console.top;
  info->right = console.right;
  info->bottom = console.bottom;
  info->attribute = console.attribute;
  info->cursorX = console.x;
  info->cursorY = console.y;
  info->screenHeight = screenRows;
  info->screenWidth = screenColumns;
}

int consoleSaveRect(int left, int top, int right, int bottom, uint8_t* buffer) {
  if (!rectangleValid(left, top, right, bottom)) return -1;
  for (int row = top; row <= bottom; ++row)
    for (int column = left; column <= right; ++column) {
      const Cell& cell = video.cells[row - 1][column - 1];
      *buffer++ = cell.character;
      *buffer++ = cell.attribute;
    }
  return 0;
}

int consoleRestoreRect(int left, int top, int right, int bottom, const uint8_t* buffer) {
  if (!rectangleValid(left, top, right, bottom)) return -1;
  for (int row = top; row <= bottom; ++row)
    for (int column = left; column <= right; ++column) {
      Cell& cell = video.cells[row - 1][column - 1];
      cell.character = *buffer++;
      cell.attribute = *buffer++;
    }
  return 0;
}
