// The caller's terminal in unit tests: what the bytes sent to the line show, row by row.
#pragma once
#include <string>
#include <vector>

#include "screen/console.h"

inline std::string trimmed(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

// A row of the operator's screen (1-based), without trailing blanks.
inline std::string screenRow(const Screen& screen, int row) {
  std::string s;
  for (int c = 0; c < screenColumns; ++c) s.push_back(char(screen.video.cells[row - 1][c].character));
  return trimmed(s);
}

// CR, LF, backspace and printable characters; a new row keeps the column, as LF does.
struct CallerScreen {
  std::vector<std::string> rows{""};
  size_t column = 0;
  void feed(const std::string& bytes) {
    for (char c : bytes) {
      std::string& row = rows.back();
      if (c == '\r') {
        column = 0;
      } else if (c == '\n') {
        rows.emplace_back(column, ' ');
      } else if (c == '\b') {
        if (column > 0) --column;
      } else if (c >= 32 && c <= 126) {
        if (row.size() <= column) row.resize(column + 1, ' ');
        row[column++] = c;
      }
    }
  }
  std::string row(size_t i) const {
    if (i >= rows.size()) return "";
    return trimmed(rows[i]);
  }
};
