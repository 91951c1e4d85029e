// Status lines and framed pop-up windows drawn straight into the cell buffer, a stack of open
// windows with the screen under each, and the cursor's visibility.
//
// Rows and columns are 1-based screen coordinates (row 1..25, column 1..80) unless an operation
// says window-relative. A position outside the screen means the top-left cell; texts run on from
// column 80 to column 1 of the next row and stop at the last cell of the screen.
#pragma once
#include <cstdint>

#include "screen/screen.h"

// An index 0..11 into the frame styles; any other value draws style 0. Style 11 draws blanks and
// gives the frame the fill attribute.
using BoxStyle = int16_t;

// Chooses the video memory (always the colour text mode here) and empties the window stack.
void videoInit(Screen& screen);
uint8_t makeAttr(int16_t foreground, int16_t background);
// 0 hides the cursor, any other kind shows it.
void setCursor(Screen& screen, int16_t kind);
void putCentered(Screen& screen, int16_t row, int16_t leftColumn, int16_t rightColumn, uint8_t attribute,
                 const char* text);
void putTextAt(Screen& screen, int16_t row, int16_t column, uint8_t attribute, const char* text);
void putCell(Screen& screen, int16_t row, int16_t column, uint8_t attribute, uint8_t character);
// Each of `rows` rows from (row + i, column) on gets `columns` cells of (character, attribute).
void fillArea(Screen& screen, int16_t row, int16_t column, int16_t rows, int16_t columns, uint8_t attribute,
              uint8_t character);
// A framed, blank-filled rectangle; nothing when height or width is 2 or less.
void drawBox(Screen& screen, int16_t top, int16_t left, int16_t height, int16_t width, uint8_t fillAttribute,
             uint8_t frameAttribute, BoxStyle style);
// Saves the console's text window, attribute, cursor and the cells under it, makes the box's
// outer rectangle the text window and draws the box. An eleventh open is ignored.
void openWindow(Screen& screen, int16_t top, int16_t left, int16_t height, int16_t width, uint8_t fillAttribute,
                uint8_t frameAttribute, BoxStyle style);
// Restores exactly what the top window saved; nothing when no window is open.
void closeWindow(Screen& screen);
// The number of windows open, 0..10.
int windowDepth(const Screen& screen);
// position 0 from the window's left column, 1 from its right column, 2 centred; line 0 is the
// top frame line, any other the bottom one.
void windowTitle(Screen& screen, int16_t position, const char* text, uint8_t attribute, int16_t line);
// Moves the console cursor, window-relative, row first.
void gotoRowCol(Screen& screen, int16_t row, int16_t column);
// Blanks the console's text window (the whole screen while no window is open), cursor home.
void clearScreen(Screen& screen);
