// The operator's console: the 80 x 25 cell buffer that stands for video memory, and the console
// (text window, cursor, attribute, teletype output) that writes into it.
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

// The video memory of the run.
VideoBuffer& videoBuffer();

// The console's text information, as the PC console library reports it.
struct TextInfo {
  int left, top, right, bottom;  // 1-based screen coordinates of the text window
  uint8_t attribute;
  int cursorX, cursorY;          // 1-based, relative to the text window
  int screenHeight, screenWidth;
};

void consoleReset();                 // whole-screen window, attribute 7, cursor home, blank screen
void consoleWrite(const char* text); // teletype output: \n, \r, \t (every 8 columns), \b, \a, scrolling
void consolePutChar(int c);
void consolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void consoleClear();                 // clears the text window, cursor to its top-left
void consoleGotoXY(int x, int y);    // window-relative, 1-based
int consoleWhereX();
int consoleWhereY();
void consoleSetWindow(int left, int top, int right, int bottom);
void consoleSetAttribute(uint8_t attribute);
void consoleGetTextInfo(TextInfo* info);
// Copies the cells of a screen rectangle to buffer (2 bytes a cell) and back.
void consoleSaveRect(int left, int top, int right, int bottom, uint8_t* buffer);
void consoleRestoreRect(int left, int top, int right, int bottom, const uint8_t* buffer);
