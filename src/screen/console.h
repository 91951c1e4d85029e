// The operator's console: the text window, cursor, attribute and teletype output that write into
// the screen's cell buffer. Nothing here does I/O: the renderer in platform/ shows the buffer on
// the terminal.
#pragma once
#include <cstdint>

#include "screen/screen.h"

// The console's text information, as the PC console library reports it.
struct TextInfo {
  int left, top, right, bottom;  // 1-based screen coordinates of the text window
  uint8_t attribute;
  int cursorX, cursorY;          // 1-based, relative to the text window
  int screenHeight, screenWidth;
};

void consoleReset(Screen& screen);  // whole-screen window, attribute 7, cursor home, blank screen
// Teletype output at the cursor in the text attribute. "\n" goes to column 1 of the next line
// (as the console's standard output does), "\r" to column 1, "\t" to the next tab stop (every
// 8 columns of the window, filled with blanks), "\b" one column left (not past column 1), "\a"
// rings the bell. Text wraps at the window's right edge; the window scrolls at its bottom.
// Every other byte, control codes included, is shown as its code page 437 glyph.
void consoleWrite(Screen& screen, const char* text);
void consolePutChar(Screen& screen, int c);
void consolePrintf(Screen& screen, const char* format, ...) __attribute__((format(printf, 2, 3)));
void consoleClear(Screen& screen);  // clears the text window, cursor to its top-left
void consoleGotoXY(Screen& screen, int x, int y);  // window-relative, 1-based; a position outside is ignored
int consoleWhereX(Screen& screen);
int consoleWhereY(Screen& screen);
// Sets the text window (1-based screen coordinates) and puts the cursor on its top-left cell;
// a rectangle that is empty or leaves the screen is ignored.
void consoleSetWindow(Screen& screen, int left, int top, int right, int bottom);
void consoleSetAttribute(Screen& screen, uint8_t attribute);
void consoleGetTextInfo(Screen& screen, TextInfo* info);
// Copies the cells of a screen rectangle to buffer (character then attribute, 2 bytes a cell,
// row by row) and back. 0 ok; -1 when the rectangle is empty or leaves the screen (nothing copied).
int consoleSaveRect(Screen& screen, int left, int top, int right, int bottom, uint8_t* buffer);
int consoleRestoreRect(Screen& screen, int left, int top, int right, int bottom, const uint8_t* buffer);
