/*
 * Turns text into cells of the screen's buffer, inside a window that has its own cursor and
 * attribute. Each byte written goes through putByte, which either moves the cursor or has putGlyph
 * store a cell; a line feed on the window's last row scrolls the window instead. The console's
 * cursor is 1-based and relative to the window, while the buffer holds its place on the screen, so
 * functions that move the first finish by syncing the second. Window bounds are checked when they
 * are set, and the writing code indexes cells by them unchecked.
 */
#include "screen/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr int tabWidthColumns = 8;

int windowWidth(const ConsoleState& console) { return console.right - console.left + 1; }
int windowHeight(const ConsoleState& console) { return console.bottom - console.top + 1; }

// Keeps the cell buffer's cursor on the console's cursor.
void syncCursor(Screen& screen) {
  screen.video.cursorRow = screen.console.top + screen.console.y - 1;
  screen.video.cursorColumn = screen.console.left + screen.console.x - 1;
}

bool rectangleValid(int left, int top, int right, int bottom) {
  return left >= 1 && top >= 1 && right <= screenColumns && bottom <= screenRows && left <= right &&
         top <= bottom;
}

// Moves the window's rows up by one and blanks its last row in the text attribute.
void scrollWindowUp(Screen& screen) {
  const ConsoleState& console = screen.console;
  VideoBuffer& video = screen.video;
  // The row number is 1-based, so as an index it already means the row below. Going downwards
  // copies each row before it is overwritten; a window of one row skips the loop and is only
  // blanked.
  for (int row = console.top; row < console.bottom; ++row)
    std::memcpy(&video.cells[row - 1][console.left - 1], &video.cells[row][console.left - 1],
                sizeof(Cell) * windowWidth(console));
  Cell blank{' ', console.attribute};
  for (int column = console.left; column <= console.right; ++column)
    video.cells[console.bottom - 1][column - 1] = blank;
}

void lineFeed(Screen& screen) {
  if (screen.console.y < windowHeight(screen.console))
    ++screen.console.y;
  else
    scrollWindowUp(screen);
}

// Writes one glyph at the cursor and advances, wrapping at the window's right edge.
void putGlyph(Screen& screen, uint8_t c) {
  ConsoleState& console = screen.console;
  // Two 1-based numbers are added, so 2 comes off for the 0-based index: top 1 and y 1 give row 0.
  screen.video.cells[console.top + console.y - 2][console.left + console.x - 2] = Cell{c, console.attribute};
  // Wraps as soon as the last column is filled, so x is always a valid column for the next glyph;
  // filling the window's bottom right cell therefore scrolls at once.
  if (++console.x > windowWidth(console)) {
    console.x = 1;
    lineFeed(screen);
  }
}

void putByte(Screen& screen, uint8_t c) {
  ConsoleState& console = screen.console;
  switch (c) {
    case '\n':
      console.x = 1;
      lineFeed(screen);
      break;
    case '\r':
      console.x = 1;
      break;
    case '\t': {
      // Stops lie at columns 1, 9, 17 and so on, counted from the window's left edge: x 8 goes to
      // 9, and x 9 to 17.
      int stop = ((console.x - 1) / tabWidthColumns + 1) * tabWidthColumns + 1;
      // At most the rest of the line is filled: in a window 20 wide, x 18 would aim at 25 but is
      // held to 21, so three blanks are written and the last one wraps.
      if (stop > windowWidth(console) + 1) stop = windowWidth(console) + 1;
      // Counted before writing, because putGlyph sets x back to 1 when it wraps.
      int count = stop - console.x;
      for (int i = 0; i < count; ++i) putGlyph(screen, ' ');
      break;
    }
    case '\b':
      // Only moves the cursor; the cell keeps its character, and column 1 is not left for the line
      // above.
      if (console.x > 1) --console.x;
      break;
    case '\a':
      ++screen.video.bellCount;
      break;
    default:
      putGlyph(screen, c);
  }
}

}  // namespace

Screen::Screen() : video{} {
  for (auto& row : video.cells)
    for (auto& cell : row) cell = Cell{' ', consoleDefaultAttribute};
  video.cursorRow = 1;
  video.cursorColumn = 1;
  video.cursorVisible = true;
}

void consoleReset(Screen& screen) {
  // Comes before the clear, which takes its window and attribute from this state.
  screen.console = ConsoleState{};
  screen.video.cursorVisible = true;
  consoleClear(screen);
}

void consoleWrite(Screen& screen, const char* text) {
  // The cast keeps bytes above 127 as code page characters where char is signed. The buffer's
  // cursor is synced once, after the whole text.
  for (const char* p = text; *p; ++p) putByte(screen, uint8_t(*p));
  syncCursor(screen);
}

void consolePutChar(Screen& screen, int c) {
  putByte(screen, uint8_t(c));
  syncCursor(screen);
}

void consolePrintf(Screen& screen, const char* format, ...) {
  char small[256];
  va_list args;
  va_start(args, format);
  va_list again;
  // The first vsnprintf uses up args, so a second pass for a long text needs its own copy.
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) {
    va_end(again);
    return;
  }
  // The count leaves out the terminating zero: 255 characters still fit in the small buffer, while
  // 256 take the second pass.
  if (size_t(n) < sizeof small) {
    va_end(again);
    consoleWrite(screen, small);
    return;
  }
  std::vector<char> large(size_t(n) + 1);
  std::vsnprintf(large.data(), large.size(), format, again);
  va_end(again);
  consoleWrite(screen, large.data());
}

void consoleClear(Screen& screen) {
  ConsoleState& console = screen.console;
  Cell blank{' ', console.attribute};
  for (int row = console.top; row <= console.bottom; ++row)
    for (int column = console.left; column <= console.right; ++column)
      screen.video.cells[row - 1][column - 1] = blank;
  console.x = 1;
  console.y = 1;
  syncCursor(screen);
}

void consoleGotoXY(Screen& screen, int x, int y) {
  // A position outside the window is ignored and the cursor stays where it was.
  if (x < 1 || y < 1 || x > windowWidth(screen.console) || y > windowHeight(screen.console)) return;
  screen.console.x = x;
  screen.console.y = y;
  syncCursor(screen);
}

int consoleWhereX(Screen& screen) { return screen.console.x; }
int consoleWhereY(Screen& screen) { return screen.console.y; }

// An invalid rectangle leaves the old window in force. A valid one moves the cursor to its top
// left corner but changes no cells.
void consoleSetWindow(Screen& screen, int left, int top, int right, int bottom) {
  if (!rectangleValid(left, top, right, bottom)) return;
  ConsoleState& console = screen.console;
  console.left = left;
  console.top = top;
  console.right = right;
  console.bottom = bottom;
  console.x = 1;
  console.y = 1;
  syncCursor(screen);
}

void consoleSetAttribute(Screen& screen, uint8_t attribute) { screen.console.attribute = attribute; }

void consoleGetTextInfo(Screen& screen, TextInfo* info) {
  const ConsoleState& console = screen.console;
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

// Takes screen coordinates, not window ones, and writes two bytes a cell, row by row, so the
// caller's buffer must hold 2 x width x height bytes: 60 for 10 columns by 3 rows. On -1 nothing
// is written.
int consoleSaveRect(Screen& screen, int left, int top, int right, int bottom, uint8_t* buffer) {
  if (!rectangleValid(left, top, right, bottom)) return -1;
  for (int row = top; row <= bottom; ++row)
    for (int column = left; column <= right; ++column) {
      const Cell& cell = screen.video.cells[row - 1][column - 1];
      *buffer++ = cell.character;
      *buffer++ = cell.attribute;
    }
  return 0;
}

// Reads the layout consoleSaveRect writes, so a rectangle of the same size, even at another place,
// takes the saved cells. The cursor and the current attribute stay as they are.
int consoleRestoreRect(Screen& screen, int left, int top, int right, int bottom, const uint8_t* buffer) {
  if (!rectangleValid(left, top, right, bottom)) return -1;
  for (int row = top; row <= bottom; ++row)
    for (int column = left; column <= right; ++column) {
      Cell& cell = screen.video.cells[row - 1][column - 1];
      cell.character = *buffer++;
      cell.attribute = *buffer++;
    }
  return 0;
}
