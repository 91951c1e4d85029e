/*
 * Checks where text, boxes and stacked windows land in a Screen's cell grid. The tests call the
 * drawing functions on the fixture's Screen, then read the result straight from screen.video
 * through cellAt and rowText, so a drawing mistake cannot be hidden by a matching mistake in a
 * read function. Positions count from 1 and most calls take row before column, while consoleGotoXY
 * takes x first. Tests about restoring or ignoring something copy the video buffer beforehand and
 * compare all its cells afterwards.
 */
#include "screen/window.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "screen/console.h"

namespace {

// Turns the 1-based position into array indexes without a range check, so row and column must be
// at least 1 and on the screen.
const Cell& cellAt(const Screen& screen, int row, int column) { return screen.video.cells[row - 1][column - 1]; }

// Stays on one row: column + count - 1 must not pass the last column, so text that runs on to the
// next row needs a second call.
std::string rowText(const Screen& screen, int row, int column, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += char(cellAt(screen, row, column + i).character);
  return s;
}

// Compares field by field with non-fatal checks, so one run reports every field that differs.
void expectSameTextInfo(const TextInfo& a, const TextInfo& b) {
  EXPECT_EQ(a.left, b.left);
  EXPECT_EQ(a.top, b.top);
  EXPECT_EQ(a.right, b.right);
  EXPECT_EQ(a.bottom, b.bottom);
  EXPECT_EQ(a.attribute, b.attribute);
  EXPECT_EQ(a.cursorX, b.cursorX);
  EXPECT_EQ(a.cursorY, b.cursorY);
}

// GoogleTest builds a new fixture object for each test, so open windows, attributes and cursor
// positions do not carry over from one test to the next.
class WindowTest : public ::testing::Test {
 protected:
  // Tests rely on the state left here: blank cells, no open window and, around the box in the
  // double-line test, attribute 0x07.
  void SetUp() override {
    videoInit(screen);
    consoleReset(screen);
  }
  void TearDown() override { videoInit(screen); }
  Screen screen;
};

// The first argument is the low nibble and the second the high one: makeAttr(15, 1) is 1 * 16 + 15
// = 0x1F.
TEST_F(WindowTest, MakeAttrPutsBackgroundInTheHighNibble) {
  EXPECT_EQ(makeAttr(7, 0), 0x07);
  EXPECT_EQ(makeAttr(15, 1), 0x1F);
  EXPECT_EQ(makeAttr(0, 7), 0x70);
}

TEST_F(WindowTest, PutCenteredStartColumns) {
  struct CenterCase {
    const char* what;
    int left, right;
    const char* text;
    int startColumn;
  };
  // The expected columns follow left + (right - left + 1 - length) / 2 in integer division. For 15
  // characters that is 1 + 65 / 2 = 33, the same as for 16. For six characters in columns 10 to 13
  // it is 10 + (4 - 6) / 2 = 9, one column left of the span.
  const CenterCase cases[] = {
      {"16 characters across the screen", 1, 80, "Waiting for Ring", 33},
      {"15 characters: the half truncates", 1, 80, "123456789012345", 33},
      {"one character", 1, 80, "x", 40},
      {"inside a span", 10, 69, "ab", 39},
      {"longer than the span starts left of it", 10, 13, "abcdef", 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the one-character case would find a digit of the previous text in column 39,
    // where the check below wants a blank.
    consoleClear(screen);
    putCentered(screen, 3, int16_t(c.left), int16_t(c.right), 0x1E, c.text);
    int n = int(std::strlen(c.text));
    EXPECT_EQ(rowText(screen, 3, c.startColumn, n), c.text);
    EXPECT_EQ(cellAt(screen, 3, c.startColumn - 1).character, ' ');
    EXPECT_EQ(cellAt(screen, 3, c.startColumn).attribute, 0x1E);
  }
}

// One coordinate out of range discards both: row 0, column 5 writes at row 1, column 1, not at row
// 1, column 5.
TEST_F(WindowTest, PositionsOutsideTheScreenWriteFromTheTopLeftCell) {
  struct PositionCase {
    const char* what;
    int row, column;
  };
  const PositionCase cases[] = {
      {"row 0", 0, 5}, {"row 26", 26, 5}, {"column 0", 5, 0}, {"column 81", 5, 81}, {"negative", -3, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    consoleClear(screen);
    putTextAt(screen, int16_t(c.row), int16_t(c.column), 0x70, "AB");
    EXPECT_EQ(rowText(screen, 1, 1, 3), "AB ");
    EXPECT_EQ(cellAt(screen, 1, 1).attribute, 0x70);
    consoleClear(screen);
    putCell(screen, int16_t(c.row), int16_t(c.column), 0x70, 'Q');
    EXPECT_EQ(cellAt(screen, 1, 1).character, 'Q');
  }
}

TEST_F(WindowTest, TextsRunOnToTheNextRowAndStopAtTheLastCell) {
  putTextAt(screen, 3, 79, 0x07, "abcd");
  EXPECT_EQ(rowText(screen, 3, 79, 2), "ab");
  EXPECT_EQ(rowText(screen, 4, 1, 2), "cd");
  std::string tail(10, 'z');
  // Only columns 78 to 80 are left on the last row, so three of the ten characters are written and
  // seven are dropped.
  putTextAt(screen, 25, 78, 0x4E, tail.c_str());
  EXPECT_EQ(rowText(screen, 25, 78, 3), "zzz");
  // Nothing wrapped round to the top and nothing beyond the buffer was touched.
  EXPECT_EQ(cellAt(screen, 1, 1).character, ' ');
  EXPECT_EQ(screen.video.cursorRow, 1);
  fillArea(screen, 24, 75, 3, 10, 0x07, '#');  // the third row is off the screen: it goes to the top-left
  EXPECT_EQ(rowText(screen, 24, 75, 6), "######");
  EXPECT_EQ(rowText(screen, 25, 75, 6), "######");
  EXPECT_EQ(rowText(screen, 1, 1, 11), "########## ");
}

TEST_F(WindowTest, DoubleLineBoxCornersEdgesAndInside) {
  // The arguments are top row, left column, height, width, fill attribute, frame attribute and
  // style. The frame counts in the size, so this box covers rows 5 to 14 and columns 10 to 69.
  drawBox(screen, 5, 10, 10, 60, 0x1F, 0x1E, 0);
  struct CellCase {
    const char* what;
    int row, column;
    uint8_t character, attribute;
  };
  const CellCase cases[] = {
      {"top-left", 5, 10, 0xC9, 0x1E},     {"top edge start", 5, 11, 0xCD, 0x1E},
      {"top edge end", 5, 68, 0xCD, 0x1E}, {"top-right", 5, 69, 0xBB, 0x1E},
      {"left edge", 6, 10, 0xBA, 0x1E},    {"left edge end", 13, 10, 0xBA, 0x1E},
      {"right edge", 13, 69, 0xBA, 0x1E},  {"bottom-left", 14, 10, 0xC8, 0x1E},
      {"bottom edge", 14, 40, 0xCD, 0x1E}, {"bottom-right", 14, 69, 0xBC, 0x1E},
      {"inside", 6, 11, ' ', 0x1F},        {"inside far corner", 13, 68, ' ', 0x1F},
      {"left of the box", 5, 9, ' ', 0x07}, {"right of the box", 5, 70, ' ', 0x07},
      {"above the box", 4, 10, ' ', 0x07}, {"below the box", 15, 69, ' ', 0x07},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cellAt(screen, c.row, c.column).character, c.character);
    EXPECT_EQ(cellAt(screen, c.row, c.column).attribute, c.attribute);
  }
}

TEST_F(WindowTest, FrameStylesAndTheFillAttributeOfStyleEleven) {
  struct StyleCase {
    const char* what;
    int style;
    uint8_t topLeft, top, left, right, bottom, frameAttribute;
  };
  // Style 11 is the one case here whose frame ignores the frame attribute 0x70 and takes the
  // fill's 0x07. Styles 12 and -1 expect the same characters as style 0.
  const StyleCase cases[] = {
      {"single line", 2, 0xDA, 0xC4, 0xB3, 0xB3, 0xC4, 0x70},
      {"half blocks on the sides", 6, 0xDB, 0xDF, 0xDD, 0xDE, 0xDC, 0x70},
      {"asterisks", 10, '*', '*', '*', '*', '*', 0x70},
      {"blanks in the fill attribute", 11, ' ', ' ', ' ', ' ', ' ', 0x07},
      {"out of range is double line", 12, 0xC9, 0xCD, 0xBA, 0xBA, 0xCD, 0x70},
      {"negative is double line", -1, 0xC9, 0xCD, 0xBA, 0xBA, 0xCD, 0x70},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    consoleClear(screen);
    // Four rows by five columns from (2, 2) put the bottom edge on row 5 and the right edge in
    // column 6, which the checks below use.
    drawBox(screen, 2, 2, 4, 5, 0x07, 0x70, BoxStyle(c.style));
    EXPECT_EQ(cellAt(screen, 2, 2).character, c.topLeft);
    EXPECT_EQ(cellAt(screen, 2, 3).character, c.top);
    EXPECT_EQ(cellAt(screen, 3, 2).character, c.left);
    EXPECT_EQ(cellAt(screen, 3, 6).character, c.right);
    EXPECT_EQ(cellAt(screen, 5, 4).character, c.bottom);
    EXPECT_EQ(cellAt(screen, 2, 2).attribute, c.frameAttribute);
    EXPECT_EQ(cellAt(screen, 5, 6).attribute, c.frameAttribute);
  }
}

TEST_F(WindowTest, BoxesOfTwoRowsOrColumnsDrawNothing) {
  drawBox(screen, 3, 3, 2, 20, 0x70, 0x70, 0);
  drawBox(screen, 3, 3, 20, 2, 0x70, 0x70, 0);
  for (int row = 1; row <= 25; ++row) EXPECT_EQ(rowText(screen, row, 1, 80), std::string(80, ' '));
}

TEST_F(WindowTest, OpenThenCloseRestoresScreenWindowAttributeAndCursor) {
  // Each row gets its own attribute, so a row restored to the wrong place fails the final
  // comparison even though the text is the same everywhere.
  for (int row = 1; row <= 25; ++row) putTextAt(screen, int16_t(row), 1, uint8_t(row), "the host's own screen");
  consoleSetWindow(screen, 3, 2, 70, 20);
  consoleSetAttribute(screen, 0x1E);
  consoleGotoXY(screen, 7, 4);
  // A copy by value, taken after the window, attribute and cursor are set, so it holds the exact
  // state that closeWindow has to bring back.
  VideoBuffer before = screen.video;
  TextInfo infoBefore;
  consoleGetTextInfo(screen, &infoBefore);

  openWindow(screen, 5, 10, 10, 60, 0x07, 0x70, 0);
  EXPECT_EQ(windowDepth(screen), 1);
  TextInfo inside;
  consoleGetTextInfo(screen, &inside);
  EXPECT_EQ(inside.left, 10);
  EXPECT_EQ(inside.top, 5);
  EXPECT_EQ(inside.right, 69);
  EXPECT_EQ(inside.bottom, 14);
  EXPECT_EQ(inside.attribute, 0x1E);  // opening leaves the text attribute alone
  EXPECT_EQ(screen.video.cursorRow, 5);
  EXPECT_EQ(screen.video.cursorColumn, 10);
  // Positions are relative to the open window, whose area includes the frame: row 5 + 3 - 1 = 7
  // and column 10 + 18 - 1 = 27.
  gotoRowCol(screen, 3, 18);
  consoleWrite(screen, "1234");
  EXPECT_EQ(rowText(screen, 7, 27, 4), "1234");
  // Attribute, cursor and cells all differ from the saved state by the time the window closes, so
  // the checks after it cannot pass by chance.
  consoleSetAttribute(screen, 0x4F);
  windowTitle(screen, 2, " Title ", 0x70, 0);

  closeWindow(screen);
  EXPECT_EQ(windowDepth(screen), 0);
  TextInfo infoAfter;
  consoleGetTextInfo(screen, &infoAfter);
  expectSameTextInfo(infoAfter, infoBefore);
  EXPECT_EQ(std::memcmp(before.cells, screen.video.cells, sizeof before.cells), 0);
  EXPECT_EQ(screen.video.cursorRow, before.cursorRow);
  EXPECT_EQ(screen.video.cursorColumn, before.cursorColumn);
}

TEST_F(WindowTest, TenWindowsNestAndTheEleventhIsIgnored) {
  VideoBuffer blank = screen.video;
  // Each window starts one row and one column further on and overlaps the one before, so the
  // closes must restore the saved areas in reverse order to get back to the blank screen.
  for (int i = 0; i < 10; ++i) openWindow(screen, int16_t(1 + i), int16_t(1 + i), 10, 20, 0x07, 0x70, 2);
  EXPECT_EQ(windowDepth(screen), 10);
  TextInfo tenth;
  consoleGetTextInfo(screen, &tenth);
  VideoBuffer drawn = screen.video;
  // An ignored open adds no level, so a closeWindow paired with it would close the tenth window
  // instead.
  openWindow(screen, 15, 50, 10, 20, 0x07, 0x70, 0);
  EXPECT_EQ(windowDepth(screen), 10);
  TextInfo after;
  consoleGetTextInfo(screen, &after);
  expectSameTextInfo(after, tenth);
  EXPECT_EQ(std::memcmp(drawn.cells, screen.video.cells, sizeof drawn.cells), 0);
  for (int i = 0; i < 10; ++i) closeWindow(screen);
  EXPECT_EQ(windowDepth(screen), 0);
  EXPECT_EQ(std::memcmp(blank.cells, screen.video.cells, sizeof blank.cells), 0);
  closeWindow(screen);  // with no window open: nothing happens
  EXPECT_EQ(windowDepth(screen), 0);
}

TEST_F(WindowTest, WindowTitlePositionsAndLines) {
  openWindow(screen, 5, 10, 10, 60, 0x07, 0x07, 0);
  struct TitleCase {
    const char* what;
    int position, line;
    int row, column;  // where the text starts; 0 when nothing is written
  };
  const TitleCase cases[] = {
      {"left on the top line", 0, 0, 5, 10},
      {"right on the top line", 1, 0, 5, 69},
      {"centred on the top line", 2, 0, 5, 37},
      {"centred on the bottom line", 2, 1, 14, 37},
      {"unknown position", 3, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Redrawing the frame removes the previous title from it, and the copy is taken afterwards so
    // that the unknown position is compared with a clean frame.
    drawBox(screen, 5, 10, 10, 60, 0x07, 0x07, 0);
    VideoBuffer before = screen.video;
    windowTitle(screen, int16_t(c.position), "TITLE", 0x70, int16_t(c.line));
    if (c.row == 0) {
      EXPECT_EQ(std::memcmp(before.cells, screen.video.cells, sizeof before.cells), 0);
    } else {
      EXPECT_EQ(rowText(screen, c.row, c.column, 5), "TITLE");
      EXPECT_EQ(cellAt(screen, c.row, c.column).attribute, 0x70);
    }
  }
  closeWindow(screen);
}

TEST_F(WindowTest, SetCursorHidesAndShows) {
  setCursor(screen, 0);
  EXPECT_FALSE(screen.video.cursorVisible);
  setCursor(screen, 1);
  EXPECT_TRUE(screen.video.cursorVisible);
}

TEST_F(WindowTest, ClearScreenBlanksInTheTextAttribute) {
  putTextAt(screen, 10, 10, 0x1E, "text");
  consoleSetAttribute(screen, 0x07);
  // Moves the cursor off the home position first, so the final checks show that clearScreen itself
  // brings it back to 1, 1.
  consoleGotoXY(screen, 5, 5);
  clearScreen(screen);
  EXPECT_EQ(rowText(screen, 10, 10, 4), "    ");
  EXPECT_EQ(cellAt(screen, 10, 10).attribute, 0x07);
  EXPECT_EQ(consoleWhereX(screen), 1);
  EXPECT_EQ(consoleWhereY(screen), 1);
}

}  // namespace
