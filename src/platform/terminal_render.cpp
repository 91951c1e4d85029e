// What the operator's terminal shows, apart from curses: the code page's characters, the frame
// of the cell buffer, the runs that change one frame into the next, the screen as text.
#include "platform/terminal.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/cp437.h"

char32_t terminalCp437ToUnicode(uint8_t c) { return cp437ToUnicode(c); }

char terminalCp437ToAscii(uint8_t c) {
  if (c >= 0x20 && c <= 0x7E) return char(c);
  if (c == 0x00 || c == 0xFF) return ' ';
  if (c == 0xB3 || c == 0xBA) return '|';
  if (c == 0xC4 || c == 0xCD) return '-';
  // Has to follow the tests for | and -, because this range also holds 0xBA, 0xC4 and 0xCD.
  if ((c >= 0xB4 && c <= 0xDA)) return '+';
  if ((c >= 0xB0 && c <= 0xB2) || (c >= 0xDB && c <= 0xDF)) return '#';
  return '?';
}

std::string terminalScreenText(const VideoBuffer& buffer, bool utf8) {
  std::string text;
  size_t kept = 0;  // the length up to the last row that is not blank
  for (int row = 0; row < screenRows; ++row) {
    uint8_t bytes[screenColumns];
    for (int column = 0; column < screenColumns; ++column)
      bytes[column] = buffer.cells[row][column].character;
    std::string line;
    if (utf8) {
      cp437GlyphsToUtf8(bytes, screenColumns, &line);
    } else {
      for (uint8_t c : bytes) line += terminalCp437ToAscii(c);
    }
    line.erase(line.find_last_not_of(' ') + 1);
    // One blank row stands for a run of them: the text and the abort message after it fit the
    // 25 rows of the terminal it is left on.
    bool afterBlank = text.size() >= 2 && text[text.size() - 1] == '\n' && text[text.size() - 2] == '\n';
    if (line.empty() && (text.empty() || afterBlank)) continue;
    text += line;
    text += '\n';
    if (!line.empty()) kept = text.size();
  }
  text.resize(kept);
  return text;
}

std::vector<TerminalRun> terminalDiff(const TerminalFrame& last, const TerminalFrame& next) {
  std::vector<TerminalRun> runs;
  bool sameSize = last.rows == next.rows && last.columns == next.columns;
  for (int row = 0; row < next.rows; ++row) {
    // Points at the run being extended. It is set again after every push_back, which may move the
    // vector's elements, and starts as null on each row so that no run crosses a row's end.
    TerminalRun* open = nullptr;
    for (int column = 0; column < next.columns; ++column) {
      const Cell& cell = next.cells[row][column];
      if (sameSize && cell == last.cells[row][column]) {
        // An unchanged cell ends the run, since a run has only a start column: changes in columns
        // 3, 4 and 6 give one run at 3 and another at 6.
        open = nullptr;
        continue;
      }
      if (open == nullptr || open->attribute != cell.attribute) {
        runs.push_back(TerminalRun{row, column, cell.attribute, std::string()});
        open = &runs.back();
      }
      open->characters += char(cell.character);
    }
  }
  return runs;
}

int terminalViewTop(int terminalRows, int cursorRow, int previousTop) {
  if (terminalRows >= screenRows) return 1;
  if (terminalRows < 1) terminalRows = 1;
  // The highest top that still fills the terminal: with 10 rows it is 16, showing rows 16 to 25.
  int lastTop = screenRows - terminalRows + 1;
  int top = previousTop < 1 ? 1 : (previousTop > lastTop ? lastTop : previousTop);
  if (cursorRow < top) top = cursorRow;
  // With 10 rows, a previous top of 1 and the cursor on row 20, the top becomes 11 and the cursor
  // stands on the last line shown.
  if (cursorRow > top + terminalRows - 1) top = cursorRow - terminalRows + 1;
  // The cursor moved the top after the first clamp, so a cursor row outside 1..25 needs this
  // second one.
  if (top < 1) top = 1;
  if (top > lastTop) top = lastTop;
  return top;
}

void terminalCompose(const VideoBuffer& buffer, int terminalRows, int terminalColumns, int top,
                     TerminalFrame* frame) {
  frame->rows = terminalRows < screenRows ? terminalRows : screenRows;
  frame->columns = terminalColumns < screenColumns ? terminalColumns : screenColumns;
  if (frame->rows < 0) frame->rows = 0;
  if (frame->columns < 0) frame->columns = 0;
  for (int row = 0; row < frame->rows; ++row) {
    int source = top - 1 + row;
    // A row outside the buffer is not copied; the frame keeps the cells it already had there.
    if (source < 0 || source >= screenRows) continue;
    std::memcpy(frame->cells[row], buffer.cells[source], sizeof(Cell) * size_t(frame->columns));
  }
}
