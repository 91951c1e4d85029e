#include "screen/console.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The characters of screen row `row` from `column`, `count` cells long.
std::string rowText(int row, int column, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += char(videoBuffer().cells[row - 1][column - 1 + i].character);
  return s;
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { consoleReset(); }
};

TEST_F(ConsoleTest, LineEndsGoToColumnOneOfTheNextLine) {
  consoleWrite("ab\ncd\r\nef\rX");
  EXPECT_EQ(rowText(1, 1, 3), "ab ");
  EXPECT_EQ(rowText(2, 1, 3), "cd ");
  EXPECT_EQ(rowText(3, 1, 3), "Xf ");
  EXPECT_EQ(consoleWhereX(), 2);
  EXPECT_EQ(consoleWhereY(), 3);
  EXPECT_EQ(videoBuffer().cursorRow, 3);
  EXPECT_EQ(videoBuffer().cursorColumn, 2);
}

TEST_F(ConsoleTest, TabsStopEveryEightColumnsOfTheWindow) {
  struct TabCase {
    const char* what;
    const char* text;
    int column;  // window column of the cursor afterwards
  };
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
    consoleSetWindow(11, 3, 50, 10);
    consoleWrite(c.text);
    EXPECT_EQ(consoleWhereX(), c.column);
    EXPECT_EQ(consoleWhereY(), 1);
  }
  // The stops count from the window's left edge, and the tab blanks what it passes over.
  consoleSetWindow(1, 1, 80, 25);
  consoleWrite("XXXXXXXXXXXXXX");
  consoleSetWindow(5, 1, 80, 25);
  consoleWrite("a\tb");
  EXPECT_EQ(rowText(1, 1, 14), "XXXXa       bX");
}

TEST_F(ConsoleTest, TabAtTheRightEdgeWrapsToTheNextLine) {
  consoleSetWindow(1, 1, 20, 5);
  consoleWrite("1234567890123456789\t");  // from column 20, the next stop lies past the edge
  EXPECT_EQ(consoleWhereX(), 1);
  EXPECT_EQ(consoleWhereY(), 2);
}

TEST_F(ConsoleTest, BackspaceMovesLeftWithoutErasingAndStopsAtColumnOne) {
  consoleWrite("abc\b\bX\b\b\b\bY");
  EXPECT_EQ(rowText(1, 1, 3), "YXc");
  EXPECT_EQ(consoleWhereX(), 2);
}

TEST_F(ConsoleTest, BellCountsWithoutMovingTheCursor) {
  int before = videoBuffer().bellCount;
  consoleWrite("a\a\a");
  EXPECT_EQ(videoBuffer().bellCount, before + 2);
  EXPECT_EQ(consoleWhereX(), 2);
  EXPECT_EQ(rowText(1, 1, 2), "a ");
}

TEST_F(ConsoleTest, TextWrapsAndScrollsInsideTheWindowOnly) {
  consoleWrite("outside");
  consoleSetWindow(10, 5, 14, 7);  // 5 columns, 3 rows
  consoleSetAttribute(0x1E);
  consoleWrite("abcdefghijklmnopq");
  // 17 characters on 5 columns: the window has scrolled once and "klmno" / "pq" stay in it.
  EXPECT_EQ(rowText(5, 10, 5), "fghij");
  EXPECT_EQ(rowText(6, 10, 5), "klmno");
  EXPECT_EQ(rowText(7, 10, 5), "pq   ");
  EXPECT_EQ(consoleWhereX(), 3);
  EXPECT_EQ(consoleWhereY(), 3);
  EXPECT_EQ(videoBuffer().cells[6][13].attribute, 0x1E);  // the new line takes the text attribute
  // Nothing outside the window moved.
  EXPECT_EQ(rowText(1, 1, 7), "outside");
  EXPECT_EQ(rowText(4, 10, 5), "     ");
  EXPECT_EQ(rowText(8, 10, 5), "     ");
  EXPECT_EQ(videoBuffer().cells[4][8].character, ' ');
  EXPECT_EQ(videoBuffer().cells[4][14].character, ' ');
}

TEST_F(ConsoleTest, LastCellOfTheScreenScrollsTheWholeScreen) {
  consoleWrite("top");
  consoleGotoXY(80, 25);
  consoleWrite("Z");
  EXPECT_EQ(rowText(24, 80, 1), "Z");
  EXPECT_EQ(rowText(25, 1, 80), std::string(80, ' '));
  EXPECT_NE(rowText(1, 1, 3), "top");
  EXPECT_EQ(consoleWhereX(), 1);
  EXPECT_EQ(consoleWhereY(), 25);
}

TEST_F(ConsoleTest, ControlCodesWithoutAMeaningShowAsGlyphs) {
  consoleWrite("\x01\x1b\x7f\xc9");
  EXPECT_EQ(rowText(1, 1, 4), "\x01\x1b\x7f\xc9");
}

TEST_F(ConsoleTest, ClearBlanksTheWindowInTheTextAttribute) {
  consoleWrite("keep");
  consoleSetWindow(3, 3, 6, 4);
  consoleWrite("abcdefgh");
  consoleSetAttribute(0x70);
  consoleClear();
  EXPECT_EQ(rowText(3, 3, 4), "    ");
  EXPECT_EQ(videoBuffer().cells[3][5].attribute, 0x70);
  EXPECT_EQ(videoBuffer().cells[1][1].attribute, 0x07);
  EXPECT_EQ(rowText(1, 1, 4), "keep");
  EXPECT_EQ(videoBuffer().cursorRow, 3);
  EXPECT_EQ(videoBuffer().cursorColumn, 3);
}

TEST_F(ConsoleTest, BadPositionsAndWindowsAreIgnored) {
  consoleSetWindow(5, 5, 20, 10);
  consoleGotoXY(3, 4);
  consoleGotoXY(17, 1);  // one past the right edge
  consoleGotoXY(1, 0);
  EXPECT_EQ(consoleWhereX(), 3);
  EXPECT_EQ(consoleWhereY(), 4);
  consoleSetWindow(0, 1, 10, 10);
  consoleSetWindow(10, 1, 9, 10);
  consoleSetWindow(1, 1, 81, 25);
  TextInfo info;
  consoleGetTextInfo(&info);
  EXPECT_EQ(info.left, 5);
  EXPECT_EQ(info.top, 5);
  EXPECT_EQ(info.right, 20);
  EXPECT_EQ(info.bottom, 10);
  EXPECT_EQ(info.cursorX, 3);
  EXPECT_EQ(info.cursorY, 4);
  EXPECT_EQ(videoBuffer().cursorRow, 8);
  EXPECT_EQ(videoBuffer().cursorColumn, 7);
}

TEST_F(ConsoleTest, SaveAndRestoreRectangleRoundTrips) {
  consoleSetAttribute(0x4F);
  consoleGotoXY(10, 2);
  consoleWrite("hello");
  uint8_t saved[3 * 2 * 2] = {};
  ASSERT_EQ(consoleSaveRect(10, 2, 12, 3, saved), 0);
  EXPECT_EQ(saved[0], 'h');
  EXPECT_EQ(saved[1], 0x4F);
  EXPECT_EQ(saved[6], ' ');  // second row starts after three cells
  consoleSetAttribute(0x07);
  consoleClear();
  ASSERT_EQ(consoleRestoreRect(10, 2, 12, 3, saved), 0);
  EXPECT_EQ(rowText(2, 9, 5), " hel ");
  EXPECT_EQ(videoBuffer().cells[1][10].attribute, 0x4F);
  EXPECT_EQ(consoleSaveRect(1, 1, 81, 1, saved), -1);
  EXPECT_EQ(consoleRestoreRect(2, 1, 1, 1, saved), -1);
}

TEST_F(ConsoleTest, PrintfFormatsLongTexts) {
  std::string longText(300, 'x');
  consolePrintf("%d:%s", 42, longText.c_str());
  EXPECT_EQ(rowText(1, 1, 4), "42:x");
  EXPECT_EQ(consoleWhereY(), 4);  // 303 characters on 80 columns
  EXPECT_EQ(consoleWhereX(), 303 - 240 + 1);
}

}  // namespace
