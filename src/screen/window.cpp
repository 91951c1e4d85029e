/*
 * Draws text, fills and frames into the screen's cell buffer and keeps a stack of windows that put
 * back what was saved at their opening. The drawing calls turn a row and column into one linear
 * cell index and store through writeCell, so running on to the next row and stopping at the
 * screen's end work alike for them. Windows go through the console functions, because the state
 * saved is the console's text window, attribute and cursor along with its cells. Closes undo opens
 * in last-in, first-out order, as windowLevel names the only window that can be closed.
 */
#include "screen/window.h"

#include <cstring>
#include <new>

#include "screen/console.h"

namespace {

constexpr int screenCells = screenRows * screenColumns;

// Frame characters of each style: top-left, top, top-right, left, right, bottom-left, bottom,
// bottom-right.
constexpr uint8_t frameStyles[12][8] = {
    {0xC9, 0xCD, 0xBB, 0xBA, 0xBA, 0xC8, 0xCD, 0xBC},  // double line
    {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20},  // blanks
    {0xDA, 0xC4, 0xBF, 0xB3, 0xB3, 0xC0, 0xC4, 0xD9},  // single line
    {0xD5, 0xCD, 0xB8, 0xB3, 0xB3, 0xD4, 0xCD, 0xBE},  // double top and bottom, single sides
    {0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB},  // full blocks
    {0xDB, 0xDF, 0xDB, 0xDB, 0xDB, 0xDB, 0xDC, 0xDB},  // half blocks on top and bottom
    {0xDB, 0xDF, 0xDB, 0xDD, 0xDE, 0xDB, 0xDC, 0xDB},  // half blocks on all four edges
    {0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0, 0xB0},  // light shade
    {0xB1, 0xB1, 0xB1, 0xB1, 0xB1, 0xB1, 0xB1, 0xB1},  // medium shade
    {0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2, 0xB2},  // dark shade
    {0x2A, 0x2A, 0x2A, 0x2A, 0x2A, 0x2A, 0x2A, 0x2A},  // asterisks
    {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20},  // blanks in the fill attribute
};

// The cell index of a screen position: the top-left cell for anything outside the screen.
int writePosition(int row, int column) {
  // Index 0 is also the valid position (1, 1), so a caller cannot tell from the result that its
  // position was outside.
  if (row < 1 || row > screenRows || column < 1 || column > screenColumns) return 0;
  // With 80 columns, row 3, column 5 gives 2 * 80 + 4 = 164.
  return (row - 1) * screenColumns + (column - 1);
}

// Writes one cell at the index and advances it; past the last cell of the screen nothing is written.
void writeCell(Screen& screen, int* position, uint8_t character, uint8_t attribute) {
  // The index stays put here, so the rest of a long text or fill is dropped too.
  if (*position >= screenCells) return;
  screen.video.cells[*position / screenColumns][*position % screenColumns] = Cell{character, attribute};
  ++*position;
}

}  // namespace

// Drops the saved cells without putting them back; the cell buffer and the console's window,
// attribute and cursor stay as they are.
void videoInit(Screen& screen) {
  while (screen.windowLevel >= 0) {
    screen.windowStack[screen.windowLevel].saveBuffer.reset();
    --screen.windowLevel;
  }
}

// The background goes into the high four bits: 15 on 4 gives 15 + 64 = 79 (0x4F). A foreground
// above 15 would spill into the background.
uint8_t makeAttr(int16_t foreground, int16_t background) { return uint8_t(foreground + 16 * background); }

void setCursor(Screen& screen, int16_t kind) { screen.video.cursorVisible = kind != 0; }

void putCentered(Screen& screen, int16_t row, int16_t leftColumn, int16_t rightColumn, uint8_t attribute,
                 const char* text) {
  // An odd blank left over goes to the right: 5 characters in columns 1 to 80 leave 75, 75 / 2 is
  // 37, and the text starts at column 38.
  int length = int(std::strlen(text));
  int span = rightColumn - leftColumn + 1;
  putTextAt(screen, row, int16_t(leftColumn + (span - length) / 2), attribute, text);
}

void putTextAt(Screen& screen, int16_t row, int16_t column, uint8_t attribute, const char* text) {
  int position = writePosition(row, column);
  // The cast keeps glyph codes above 127 intact where char is signed.
  for (const char* p = text; *p; ++p) writeCell(screen, &position, uint8_t(*p), attribute);
}

void putCell(Screen& screen, int16_t row, int16_t column, uint8_t attribute, uint8_t character) {
  int position = writePosition(row, column);
  writeCell(screen, &position, character, attribute);
}

void fillArea(Screen& screen, int16_t row, int16_t column, int16_t rows, int16_t columns, uint8_t attribute,
              uint8_t character) {
  for (int i = 0; i < rows; ++i) {
    // Found anew for each row, since the index left by the row before stands just past that row's
    // last cell.
    int position = writePosition(row + i, column);
    for (int j = 0; j < columns; ++j) writeCell(screen, &position, character, attribute);
  }
}

void drawBox(Screen& screen, int16_t top, int16_t left, int16_t height, int16_t width, uint8_t fillAttribute,
             uint8_t frameAttribute, BoxStyle style) {
  // Tested before the range check below, so a style outside 0..11 falls back to style 0 with its
  // own frame attribute.
  if (style == 11) frameAttribute = fillAttribute;
  if (style < 0 || style > 11) style = 0;
  const uint8_t* frame = frameStyles[style];
  if (height <= 2 || width <= 2) return;
  // Both edges are inclusive: top 1 and height 25 give bottom 25.
  int bottom = top + height - 1;
  int right = left + width - 1;
  putCell(screen, top, left, frameAttribute, frame[0]);
  fillArea(screen, top, int16_t(left + 1), 1, int16_t(width - 2), frameAttribute, frame[1]);
  putCell(screen, top, int16_t(right), frameAttribute, frame[2]);
  for (int row = top + 1; row < bottom; ++row) {
    putCell(screen, int16_t(row), left, frameAttribute, frame[3]);
    putCell(screen, int16_t(row), int16_t(right), frameAttribute, frame[4]);
  }
  putCell(screen, int16_t(bottom), left, frameAttribute, frame[5]);
  fillArea(screen, int16_t(bottom), int16_t(left + 1), 1, int16_t(width - 2), frameAttribute, frame[6]);
  putCell(screen, int16_t(bottom), int16_t(right), frameAttribute, frame[7]);
  // The interior leaves out one cell on each side, so a box of 25 by 80 fills 23 by 78 from its
  // second row and column.
  fillArea(screen, int16_t(top + 1), int16_t(left + 1), int16_t(height - 2), int16_t(width - 2), fillAttribute,
           ' ');
}

void openWindow(Screen& screen, int16_t top, int16_t left, int16_t height, int16_t width, uint8_t fillAttribute,
                uint8_t frameAttribute, BoxStyle style) {
  // windowLevel is -1 with nothing open, so the slots run from 0 to 9 and an open at level 9 stops
  // here.
  if (screen.windowLevel + 1 >= windowLevelCapacity) return;
  TextInfo info;
  // Read before anything changes. The buffer is sized for the whole screen, 25 * 80 * 2 = 4000
  // bytes, so a text window of any size fits.
  consoleGetTextInfo(screen, &info);
  // Without room to save what it covers, the window is not opened (nothing is drawn).
  std::unique_ptr<uint8_t[]> saveBuffer(new (std::nothrow) uint8_t[size_t(info.screenHeight) * size_t(info.screenWidth) * 2]);
  if (saveBuffer == nullptr) return;
  // The level goes up only once the buffer exists, so a failed allocation leaves the stack
  // unchanged.
  WindowState& state = screen.windowStack[++screen.windowLevel];
  state.left = uint8_t(info.left);
  state.top = uint8_t(info.top);
  state.right = uint8_t(info.right);
  state.bottom = uint8_t(info.bottom);
  state.attribute = info.attribute;
  state.cursorX = int16_t(info.cursorX);
  state.cursorY = int16_t(info.cursorY);
  state.screenHeight = int16_t(info.screenHeight);
  state.screenWidth = int16_t(info.screenWidth);
  state.saveBuffer = std::move(saveBuffer);
  // Must come before the new text window and the box: the cells saved are those of the text window
  // in force until now, and drawing first would save the box itself.
  consoleSaveRect(screen, state.left, state.top, state.right, state.bottom, state.saveBuffer.get());
  consoleSetWindow(screen, left, top, left + width - 1, top + height - 1);
  drawBox(screen, top, left, height, width, fillAttribute, frameAttribute, style);
}

void closeWindow(Screen& screen) {
  if (screen.windowLevel < 0) return;
  WindowState& state = screen.windowStack[screen.windowLevel];
  // Comes before the cursor is restored, because setting the text window moves the cursor to its
  // top-left cell and the saved cursor is relative to this window.
  consoleSetWindow(screen, state.left, state.top, state.right, state.bottom);
  consoleSetAttribute(screen, state.attribute);
  consoleRestoreRect(screen, state.left, state.top, state.right, state.bottom, state.saveBuffer.get());
  state.saveBuffer.reset();
  consoleGotoXY(screen, state.cursorX, state.cursorY);
  --screen.windowLevel;
}

int windowDepth(const Screen& screen) { return screen.windowLevel + 1; }

void windowTitle(Screen& screen, int16_t position, const char* text, uint8_t attribute, int16_t line) {
  TextInfo info;
  // Places the title by the console's current text window, which openWindow makes the box's outer
  // rectangle, so the title overwrites frame cells.
  consoleGetTextInfo(screen, &info);
  int16_t row = int16_t(line == 0 ? info.top : info.bottom);
  switch (position) {
    case 0:
      putTextAt(screen, row, int16_t(info.left), attribute, text);
      break;
    case 1:
      putTextAt(screen, row, int16_t(info.right), attribute, text);
      break;
    case 2:
      putCentered(screen, row, int16_t(info.left), int16_t(info.right), attribute, text);
      break;
    default:
      break;
  }
}

// The console takes the column first, hence the swapped arguments.
void gotoRowCol(Screen& screen, int16_t row, int16_t column) { consoleGotoXY(screen, column, row); }

void clearScreen(Screen& screen) { consoleClear(screen); }
