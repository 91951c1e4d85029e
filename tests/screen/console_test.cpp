/*
 * Writes text and control codes to an in-memory Screen through the console functions, then checks
 * the cells, attributes, cursor and bell count that result. Two coordinate systems meet here:
 * consoleWhereX and consoleWhereY count from the window's corner, while the video cursor counts
 * from the screen's corner, both starting at 1. The cell array is indexed from 0 by row and then
 * column. The fixture resets the screen before each test, so the tests start from the same state.
 */
#include "screen/console.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The characters of screen row `row` from `column`, `count` cells long.
std::string rowText(const Screen& screen, int row, int column, int count) {
  // Row and column start at 1, hence the two subtractions. There is no range check, so callers
  // must stay on the screen.
  std::string s;
  for (int i = 0; i < count; ++i) s += char(screen.video.cells[row - 1][column - 1 + i].character);
  return s;
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { consoleReset(screen); }
  Screen screen;
};

TEST_F(ConsoleTest, LineEndsGoToColumnOneOfTheNextLine) {
  // "\n" alone also returns to column 1, and "\r\n" advances one line, not two. The lone "\r"
  // returns to the start of row 3, where X replaces the "e" of "ef".
  consoleWrite(screen, "ab\ncd\r\nef\rX");
  EXPECT_EQ(rowText(screen, 1, 1, 3), "ab ");
  EXPECT_EQ(rowText(screen, 2, 1, 3), "cd ");
  EXPECT_EQ(rowText(screen, 3, 1, 3), "Xf ");
  EXPECT_EQ(consoleWhereX(screen), 2);
  EXPECT_EQ(consoleWhereY(screen), 3);
  EXPECT_EQ(screen.video.cursorRow, 3);
  EXPECT_EQ(screen.video.cursorColumn, 2);
}

TEST_F(ConsoleTest, TabsStopEveryEightColumnsOfTheWindow) {
  struct TabCase {
    const char* what;
    const char* text;
    int column;  // window column of the cursor afterwards
  };
  // In the last case the tab reaches column 9, "ab" moves to 11, the second tab goes to 17 and "c"
  // leaves the cursor at 18.
  const TabCase cases[] = {
      {"from column 1", "\t", 9},
      {"from column 2", "a\t", 9},
      {"from column 8", "1234567\t", 9},
      {"from column 9", "12345678\t", 17},
      {"two tabs", "\t\t", 17},
      {"text then tab", "\tab\tc", 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Setting the window again also homes the cursor, which keeps the cases independent of each
    // other.
    consoleSetWindow(screen, 11, 3, 50, 10);
    consoleWrite(screen, c.text);
    EXPECT_EQ(consoleWhereX(screen), c.column);
    EXPECT_EQ(consoleWhereY(screen), 1);
  }
  // The stops count from the window's left edge, and the tab blanks what it passes over.
  consoleSetWindow(screen, 1, 1, 80, 25);
  consoleWrite(screen, "XXXXXXXXXXXXXX");
  // Window column 1 is now screen column 5. After "a" the tab runs to window column 9, which is
  // screen column 13, blanking columns 6 to 12; "b" lands on 13 and the X in column 14 survives.
  consoleSetWindow(screen, 5, 1, 80, 25);
  consoleWrite(screen, "a\tb");
  EXPECT_EQ(rowText(screen, 1, 1, 14), "XXXXa       bX");
}

TEST_F(ConsoleTest, TabAtTheRightEdgeWrapsToTheNextLine) {
  consoleSetWindow(screen, 1, 1, 20, 5);
  consoleWrite(screen, "1234567890123456789\t");  // from column 20, the next stop lies past the edge
  EXPECT_EQ(consoleWhereX(screen), 1);
  EXPECT_EQ(consoleWhereY(screen), 2);
}

TEST_F(ConsoleTest, BackspaceMovesLeftWithoutErasingAndStopsAtColumnOne) {
  // After "abc" the cursor is at 4; two backspaces bring it to 2, where X replaces "b". Four more
  // stop at column 1, and Y replaces "a".
  consoleWrite(screen, "abc\b\bX\b\b\b\bY");
  EXPECT_EQ(rowText(screen, 1, 1, 3), "YXc");
  EXPECT_EQ(consoleWhereX(screen), 2);
}

TEST_F(ConsoleTest, BellCountsWithoutMovingTheCursor) {
  // Compared as a difference, so the test does not depend on the count a reset leaves behind.
  int before = screen.video.bellCount;
  consoleWrite(screen, "a\a\a");
  EXPECT_EQ(screen.video.bellCount, before + 2);
  EXPECT_EQ(consoleWhereX(screen), 2);
  EXPECT_EQ(rowText(screen, 1, 1, 2), "a ");
}

TEST_F(ConsoleTest, TextWrapsAndScrollsInsideTheWindowOnly) {
  consoleWrite(screen, "outside");
  consoleSetWindow(screen, 10, 5, 14, 7);  // 5 columns, 3 rows
  consoleSetAttribute(screen, 0x1E);
  consoleWrite(screen, "abcdefghijklmnopq");
  // 17 characters on 5 columns: the window has scrolled once and "klmno" / "pq" stay in it.
  EXPECT_EQ(rowText(screen, 5, 10, 5), "fghij");
  EXPECT_EQ(rowText(screen, 6, 10, 5), "klmno");
  EXPECT_EQ(rowText(screen, 7, 10, 5), "pq   ");
  EXPECT_EQ(consoleWhereX(screen), 3);
  EXPECT_EQ(consoleWhereY(screen), 3);
  // Row 7, column 14 lies beyond "pq", so it shows how scrolling fills the new line.
  EXPECT_EQ(screen.video.cells[6][13].attribute, 0x1E);  // the new line takes the text attribute
  // Nothing outside the window moved.
  EXPECT_EQ(rowText(screen, 1, 1, 7), "outside");
  EXPECT_EQ(rowText(screen, 4, 10, 5), "     ");
  EXPECT_EQ(rowText(screen, 8, 10, 5), "     ");
  // Columns 9 and 15 are the direct neighbours of the window, where a width that is off by one
  // would show first.
  EXPECT_EQ(screen.video.cells[4][8].character, ' ');
  EXPECT_EQ(screen.video.cells[4][14].character, ' ');
}

TEST_F(ConsoleTest, LastCellOfTheScreenScrollsTheWholeScreen) {
  consoleWrite(screen, "top");
  consoleGotoXY(screen, 80, 25);
  // The scroll happens as soon as the last cell is written, not at the next character: Z ends up
  // on row 24 and the cursor waits at the start of an empty row 25.
  consoleWrite(screen, "Z");
  EXPECT_EQ(rowText(screen, 24, 80, 1), "Z");
  EXPECT_EQ(rowText(screen, 25, 1, 80), std::string(80, ' '));
  EXPECT_NE(rowText(screen, 1, 1, 3), "top");
  EXPECT_EQ(consoleWhereX(screen), 1);
  EXPECT_EQ(consoleWhereY(screen), 25);
}

TEST_F(ConsoleTest, ControlCodesWithoutAMeaningShowAsGlyphs) {
  // Unlike the newline, tab, backspace and bell codes, these are stored as they are, one cell
  // each.
  consoleWrite(screen, "\x01\x1b\x7f\xc9");
  EXPECT_EQ(rowText(screen, 1, 1, 4), "\x01\x1b\x7f\xc9");
}

TEST_F(ConsoleTest, ClearBlanksTheWindowInTheTextAttribute) {
  consoleWrite(screen, "keep");
  consoleSetWindow(screen, 3, 3, 6, 4);
  consoleWrite(screen, "abcdefgh");
  consoleSetAttribute(screen, 0x70);
  consoleClear(screen);
  EXPECT_EQ(rowText(screen, 3, 3, 4), "    ");
  // This is row 4, column 6, the window's bottom right corner. The next check, at row 2, column 2,
  // lies just outside the opposite corner and keeps the default attribute.
  EXPECT_EQ(screen.video.cells[3][5].attribute, 0x70);
  EXPECT_EQ(screen.video.cells[1][1].attribute, 0x07);
  EXPECT_EQ(rowText(screen, 1, 1, 4), "keep");
  EXPECT_EQ(screen.video.cursorRow, 3);
  EXPECT_EQ(screen.video.cursorColumn, 3);
}

TEST_F(ConsoleTest, BadPositionsAndWindowsAreIgnored) {
  consoleSetWindow(screen, 5, 5, 20, 10);
  // Window position 3,4 is screen column 7, row 8. The window is 16 columns wide, so 17 is out of
  // range and the whole call is dropped rather than clamped.
  consoleGotoXY(screen, 3, 4);
  consoleGotoXY(screen, 17, 1);  // one past the right edge
  consoleGotoXY(screen, 1, 0);
  EXPECT_EQ(consoleWhereX(screen), 3);
  EXPECT_EQ(consoleWhereY(screen), 4);
  // These fail in turn by a left edge of 0, a left edge beyond the right one and a right edge of
  // 81. A refused call must leave the window and the cursor alone.
  consoleSetWindow(screen, 0, 1, 10, 10);
  consoleSetWindow(screen, 10, 1, 9, 10);
  consoleSetWindow(screen, 1, 1, 81, 25);
  TextInfo info;
  consoleGetTextInfo(screen, &info);
  EXPECT_EQ(info.left, 5);
  EXPECT_EQ(info.top, 5);
  EXPECT_EQ(info.right, 20);
  EXPECT_EQ(info.bottom, 10);
  EXPECT_EQ(info.cursorX, 3);
  EXPECT_EQ(info.cursorY, 4);
  EXPECT_EQ(screen.video.cursorRow, 8);
  EXPECT_EQ(screen.video.cursorColumn, 7);
}

TEST_F(ConsoleTest, SaveAndRestoreRectangleRoundTrips) {
  consoleSetAttribute(screen, 0x4F);
  consoleGotoXY(screen, 10, 2);
  consoleWrite(screen, "hello");
  // Three columns by two rows at two bytes a cell, the character first and then its attribute,
  // make 12 bytes.
  uint8_t saved[3 * 2 * 2] = {};
  ASSERT_EQ(consoleSaveRect(screen, 10, 2, 12, 3, saved), 0);
  EXPECT_EQ(saved[0], 'h');
  EXPECT_EQ(saved[1], 0x4F);
  EXPECT_EQ(saved[6], ' ');  // second row starts after three cells
  consoleSetAttribute(screen, 0x07);
  consoleClear(screen);
  ASSERT_EQ(consoleRestoreRect(screen, 10, 2, 12, 3, saved), 0);
  // Columns 10 to 12 were saved, so "hel" returns while the "lo" erased by the clear stays blank.
  EXPECT_EQ(rowText(screen, 2, 9, 5), " hel ");
  EXPECT_EQ(screen.video.cells[1][10].attribute, 0x4F);
  // The refusal must come before any copying, because `saved` has room for six cells.
  EXPECT_EQ(consoleSaveRect(screen, 1, 1, 81, 1, saved), -1);
  EXPECT_EQ(consoleRestoreRect(screen, 2, 1, 1, 1, saved), -1);
}

TEST_F(ConsoleTest, PrintfFormatsLongTexts) {
  std::string longText(300, 'x');
  consolePrintf(screen, "%d:%s", 42, longText.c_str());
  EXPECT_EQ(rowText(screen, 1, 1, 4), "42:x");
  EXPECT_EQ(consoleWhereY(screen), 4);  // 303 characters on 80 columns
  // Three full rows take 240 characters and the remaining 63 go on row 4, so the cursor stands at
  // column 64.
  EXPECT_EQ(consoleWhereX(screen), 303 - 240 + 1);
}

}  // namespace
