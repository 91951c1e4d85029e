/*
 * Tests the terminal layer from its pure functions up to a real emulator. Character tables, frame
 * differences, the view on small terminals and key decoding are called directly. PtyTerminal opens
 * the layer on a pseudo-terminal in this process: typed bytes go in at the master side and come
 * back as PC keys, while cells put into the screen are drawn during platform().waitUntil and
 * gathered by a reader thread. The headless and tmux tests start this same binary again with an
 * environment variable set, which makes it run a small demo program and no tests.
 */
#include "platform/terminal.h"

// Has to stand before curses.h, which declares the wide-character functions and types only when it
// is set.
#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/seam.h"
#include "screen/console.h"
#include "screen/window.h"

namespace {

// ---- A small program on the real terminal, for the tmux test below: the test binary runs it
// in a tmux pane when CORVELLA_TERMINAL_DEMO is set ("keys" or "abort").

// Without a terminal: reports what the platform offers, one fact a line.
[[noreturn]] void runHeadlessDemo() {
  Screen screen;
  terminalOpen(&screen.video);
  putTextAt(screen, 1, 1, 0x07, "drawn into the buffer only");
  int64_t start = platform().monotonicMs();
  // The wait must last its full time without a terminal too; the last line of the first report
  // tells whether 50 ms went by.
  platform().waitUntil(start + 50);
  std::printf("active %d\nkey %d\nwaited %d\n", terminalActive(), platform().keyReady(),
              platform().monotonicMs() - start >= 50 ? 1 : 0);
  std::printf("stop before %d\n", platform().stopSignalled());
  // raise returns only after the signal has been handled, so the next line already sees the stop.
  // Without a handler installed the process would end here and the last two facts would be
  // missing.
  raise(SIGTERM);
  std::printf("stop after %d\nkey read %d\n", platform().stopSignalled(), platform().keyRead());
  std::exit(0);
}

// Draws a fixed screen whose positions the tmux tests rely on, then shows the code of each key
// until 'q' or a stop signal. It never returns, so the test runner is not reached.
[[noreturn]] void runTerminalDemo(const char* mode) {
  if (std::strcmp(mode, "headless") == 0) runHeadlessDemo();
  Screen screen;
  terminalOpen(&screen.video);
  consoleReset(screen);
  videoInit(screen);
  // Row 5, column 10, 10 rows by 60 columns: the right side is column 10 + 60 - 1 = 69 and the
  // bottom row 5 + 10 - 1 = 14, where the tmux test looks for the corners.
  drawBox(screen, 5, 10, 10, 60, 0x1F, 0x1E, 0);
  // The text has 16 characters, so 32 of the 80 columns stay blank on its left and the W stands in
  // column 33.
  putCentered(screen, 11, 1, 80, 0x1F, "Waiting for Ring");
  // Starting at column 12, the face is in 12, the shades in 14 to 16, the full block in 18 and the
  // sharp s in 20.
  putTextAt(screen, 7, 12, 0x1F, "\x01 \xB0\xB1\xB2 \xDB \xE1");
  char line[80];
  // The stop-signal test reads this line off the pane to learn which process to signal.
  std::snprintf(line, sizeof line, "pid %d", int(getpid()));
  putTextAt(screen, 1, 1, 0x07, line);
  // Takes column before row, the other way round from putTextAt. The cursor stays on row 25
  // afterwards, which decides the rows seen when the pane shrinks.
  consoleGotoXY(screen, 1, 25);
  consoleWrite(screen, "bottom line");
  if (std::strcmp(mode, "abort") == 0) {
    // Drawing happens during the wait; without it the abort could come before anything was shown.
    platform().waitUntil(platform().monotonicMs() + 100);
    // abort skips the exit handlers, so the terminal's modes have to be restored on the way
    // through the signal.
    std::abort();
  }
  std::string keys = "keys:";
  // A stop ends a waiting keyRead with 13, so the loop comes round and sees the signal even if
  // nobody types.
  while (!platform().stopSignalled()) {
    int key = platform().keyRead();
    if (key == 'q') {
      // Closed first, so that the word lands on the ordinary screen, where it can still be read
      // after curses has gone.
      terminalClose();
      std::printf("closed\n");
      std::exit(0);
    }
    keys += " " + std::to_string(key);
    // Starts afresh before the list outgrows the 80 columns; the key that crosses the limit is not
    // shown.
    if (keys.size() > 70) keys = "keys:";
    // Blanks the row first, as a list that has started afresh is shorter than the one it replaces.
    fillArea(screen, 3, 1, 1, 80, 0x07, ' ');
    putTextAt(screen, 3, 1, 0x07, keys.c_str());
  }
  std::exit(0);  // the terminal is restored at exit
}

// An initializer at namespace scope runs before main, so with the variable set the process becomes
// the demo before any test starts. Without it this is just 0.
const int demoHook = [] {
  if (const char* mode = std::getenv("CORVELLA_TERMINAL_DEMO")) runTerminalDemo(mode);
  return 0;
}();

// Finds the running binary through Linux's /proc. readlink adds no terminating zero, so one byte
// is kept free for it. Returns an empty string on failure.
std::string selfPath() {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = 0;
  return self;
}

// Input comes from /dev/null and output goes to a pipe, so neither is a terminal. Checking the
// exit status as well tells a demo that finished from one the signal killed.
TEST(TerminalHeadless, WithoutATtyNothingIsDrawnNoKeyWaitsAndStopSignalsWork) {
  std::string command = "CORVELLA_TERMINAL_DEMO=headless '" + selfPath() + "' </dev/null 2>&1";
  FILE* p = popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buffer[512];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(out, "active 0\nkey 0\nwaited 1\nstop before 0\nstop after 1\nkey read 13\n");
}

// ---- The pure parts.

TEST(TerminalCharacters, CodePage437SpotChecks) {
  struct GlyphCase {
    const char* what;
    uint8_t code;
    char32_t unicode;
  };
  // Codes below 0x20 and 0x7F are control codes elsewhere but have pictures on the PC, so they
  // must map to those glyphs and not pass through; only 0 becomes a blank.
  const GlyphCase cases[] = {
      {"nul is a blank", 0x00, U' '},        {"smiling face", 0x01, U'\u263A'},
      {"bell glyph", 0x07, U'\u2022'},       {"escape glyph", 0x1B, U'\u2190'},
      {"last control code", 0x1F, U'\u25BC'}, {"letter", 0x41, U'A'},
      {"tilde", 0x7E, U'~'},                 {"house", 0x7F, U'\u2302'},
      {"C cedilla", 0x80, U'\u00C7'},        {"peseta", 0x9E, U'\u20A7'},
      {"light shade", 0xB0, U'\u2591'},      {"single vertical", 0xB3, U'\u2502'},
      {"double top-left", 0xC9, U'\u2554'},  {"double horizontal", 0xCD, U'\u2550'},
      {"double bottom-right", 0xBC, U'\u255D'}, {"full block", 0xDB, U'\u2588'},
      {"upper half block", 0xDF, U'\u2580'}, {"sharp s", 0xE1, U'\u00DF'},
      {"square", 0xFE, U'\u25A0'},           {"no-break space", 0xFF, U'\u00A0'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(uint32_t(terminalCp437ToUnicode(c.code)), uint32_t(c.unicode));
  }
}

TEST(TerminalCharacters, AsciiStandInsWithoutUnicode) {
  struct AsciiCase {
    const char* what;
    uint8_t code;
    char shown;
  };
  // Without Unicode the line glyphs fall back by shape: '-' and '|' for straight lines, '+' for
  // corners and crosses, '#' for shades and blocks. What has no likeness becomes '?'.
  const AsciiCase cases[] = {
      {"letter", 'A', 'A'},        {"nul", 0x00, ' '},           {"double vertical", 0xBA, '|'},
      {"single horizontal", 0xC4, '-'}, {"double corner", 0xC9, '+'}, {"single corner", 0xDA, '+'},
      {"cross", 0xC5, '+'},        {"shade", 0xB1, '#'},         {"full block", 0xDB, '#'},
      {"accented letter", 0x82, '?'}, {"smiling face", 0x01, '?'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(terminalCp437ToAscii(c.code), c.shown);
  }
}

// The screen kept at the end: the text of each row, glyphs and all, one blank row for a run of
// them, and nothing of the blank rows and columns after it.
TEST(TerminalCharacters, ScreenTextKeepsRowsUpToTheLastOneWithText) {
  VideoBuffer buffer = {};
  auto put = [&](int row, int column, const char* text) {
    // Rows and columns are 1-based here, as in the screen calls, and 0-based in the cells.
    for (int i = 0; text[i]; ++i) buffer.cells[row - 1][column - 1 + i] = Cell{uint8_t(text[i]), 0x1F};
  };
  EXPECT_EQ(terminalScreenText(buffer, true), "");
  put(1, 1, "Debug ON");
  put(2, 1, "Init. attempt #1        Response:");
  put(4, 3, "\xC9\xCD\xBB box \x01");
  put(6, 80, "z");
  // Row 10 gets blanks in another attribute. Only characters count as text, so the row must add
  // nothing to the result.
  for (int column = 1; column <= screenColumns; ++column) buffer.cells[9][column - 1] = Cell{' ', 0x70};
  // Row 3 gives the first blank line and row 5 the second; row 4 keeps its two leading blanks, and
  // row 6 keeps 79 before the z. After row 6 nothing follows.
  EXPECT_EQ(terminalScreenText(buffer, true),
            "Debug ON\nInit. attempt #1        Response:\n\n"
            "  \u2554\u2550\u2557 box \u263A\n\n" + std::string(79, ' ') + "z\n");
  EXPECT_EQ(terminalScreenText(buffer, false),
            "Debug ON\nInit. attempt #1        Response:\n\n  +-+ box ?\n\n" + std::string(79, ' ') + "z\n");
  put(25, 1, "last");
  put(3, 1, "three");
  std::string text = terminalScreenText(buffer, false);
  // Row 3 is filled now, so its blank line is gone. Rows 7 to 24 are blank, 18 in all, and shrink
  // to a single blank line before "last".
  EXPECT_EQ(text, "Debug ON\nInit. attempt #1        Response:\nthree\n  +-+ box ?\n\n" + std::string(79, ' ') +
                      "z\n\nlast\n");
  VideoBuffer late = {};
  // Nine blank rows stand above this one and leave no line at all: a run of blank rows is kept
  // only between rows with text.
  late.cells[9][0] = Cell{'x', 7};
  EXPECT_EQ(terminalScreenText(late, false), "x\n");
}

// Fills the whole cell array, also beyond the given rows and columns, so two blank frames of
// different sizes differ in nothing but the size.
TerminalFrame blankFrame(int rows, int columns) {
  TerminalFrame f;
  f.rows = rows;
  f.columns = columns;
  for (auto& row : f.cells)
    for (auto& cell : row) cell = Cell{' ', 0x07};
  return f;
}

// Rows and columns count from 0 here, so {24, 79} is the last cell of the screen. A run must hold
// neighbouring changed cells of one row and one attribute, since it is sent as one piece of text
// from one position.
TEST(TerminalDiff, ChangedCellsOnlyAsRunsOfOneAttribute) {
  struct Change {
    int row, column;
    Cell cell;
  };
  struct DiffCase {
    const char* what;
    std::vector<Change> changes;
    std::vector<TerminalRun> runs;
  };
  const DiffCase cases[] = {
      {"nothing changed", {}, {}},
      {"one cell", {{3, 7, {'x', 0x07}}}, {{3, 7, 0x07, "x"}}},
      {"neighbours in one attribute make one run",
       {{0, 0, {'a', 0x1E}}, {0, 1, {'b', 0x1E}}, {0, 2, {'c', 0x1E}}},
       {{0, 0, 0x1E, "abc"}}},
      {"a new attribute starts a new run",
       {{0, 0, {'a', 0x1E}}, {0, 1, {'b', 0x70}}},
       {{0, 0, 0x1E, "a"}, {0, 1, 0x70, "b"}}},
      {"an unchanged cell between ends the run",
       {{5, 10, {'a', 0x07}}, {5, 12, {'c', 0x07}}},
       {{5, 10, 0x07, "a"}, {5, 12, 0x07, "c"}}},
      {"only the attribute changed", {{24, 79, {' ', 0x70}}}, {{24, 79, 0x70, " "}}},
      {"a run does not continue on the next row",
       {{1, 79, {'a', 0x07}}, {2, 0, {'b', 0x07}}},
       {{1, 79, 0x07, "a"}, {2, 0, 0x07, "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TerminalFrame last = blankFrame(25, 80);
    // Starts as a copy, so the listed changes are the only differences.
    TerminalFrame next = last;
    for (const auto& change : c.changes) next.cells[change.row][change.column] = change.cell;
    EXPECT_EQ(terminalDiff(last, next), c.runs);
  }
}

TEST(TerminalDiff, AFrameOfAnotherSizeDrawsEveryCell) {
  TerminalFrame last = blankFrame(25, 80);
  TerminalFrame next = blankFrame(24, 60);
  std::vector<TerminalRun> runs = terminalDiff(last, next);
  // The cells are equal in both frames, so these runs come from the changed size alone: one per
  // row, 60 blanks each.
  ASSERT_EQ(runs.size(), 24u);
  for (int row = 0; row < 24; ++row) {
    EXPECT_EQ(runs[size_t(row)].row, row);
    EXPECT_EQ(runs[size_t(row)].characters, std::string(60, ' '));
  }
  EXPECT_EQ(terminalDiff(TerminalFrame{}, TerminalFrame{}).size(), 0u);
}

// The view moves only as far as it must to hold the cursor. With 5 rows and the cursor on 12, the
// top becomes 12 - 5 + 1 = 8. With 24 rows the lowest possible top is 25 - 24 + 1 = 2, so an old
// top of 9 is pulled back to it.
TEST(TerminalView, RowsAroundTheCursorOnASmallTerminal) {
  struct ViewCase {
    const char* what;
    int terminalRows, cursorRow, previousTop, top;
  };
  const ViewCase cases[] = {
      {"everything fits", 25, 25, 1, 1},
      {"a taller terminal", 50, 25, 3, 1},
      {"cursor inside the view keeps it", 24, 24, 1, 1},
      {"cursor on the last row moves it one down", 24, 25, 1, 2},
      {"cursor back up in view keeps the moved view", 24, 10, 2, 2},
      {"cursor above the view brings it up", 24, 1, 2, 1},
      {"a tiny terminal follows the cursor", 5, 12, 1, 8},
      {"a stale top is clamped", 24, 25, 9, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(terminalViewTop(c.terminalRows, c.cursorRow, c.previousTop), c.top);
  }
}

TEST(TerminalView, ComposeTakesTheRowsFromTheTop) {
  // Each cell tells where it came from: the letter gives its row and the attribute its column.
  VideoBuffer buffer{};
  for (int row = 0; row < screenRows; ++row)
    for (int column = 0; column < screenColumns; ++column)
      buffer.cells[row][column] = Cell{uint8_t('A' + row), uint8_t(column)};
  TerminalFrame frame;
  // Top 2 leaves out screen row 1, so the frame begins with 'B' and ends with 'A' + 24, the last
  // row. The 100 columns offered are cut to the screen's 80.
  terminalCompose(buffer, 24, 100, 2, &frame);
  EXPECT_EQ(frame.rows, 24);
  EXPECT_EQ(frame.columns, 80);
  EXPECT_EQ(frame.cells[0][0].character, 'B');
  EXPECT_EQ(frame.cells[23][79].character, 'A' + 24);
  EXPECT_EQ(frame.cells[23][79].attribute, 79);
}

// A PC key without a character reads as two codes, 0 and then its scan code: F1 is 0, 59 and F10
// is 0, 68. That is why Ctrl-@ becomes 0, 3: a bare 0 would swallow the next key as its second
// half.
TEST(TerminalKeys, CursesKeysAsPcKeyCodes) {
  struct KeyCase {
    const char* what;
    std::vector<int> curses;
    std::vector<int> pc;
  };
  const KeyCase cases[] = {
      {"F1", {KEY_F(1)}, {0, 59}},
      {"F2 and F10", {KEY_F(2), KEY_F(10)}, {0, 60, 0, 68}},
      {"F11 and F12", {KEY_F(11), KEY_F(12)}, {0, 133, 0, 134}},
      {"Alt-C", {27, 'c'}, {0, 46}},
      {"Alt with a capital", {27, 'X'}, {0, 45}},
      {"Alt-1", {27, '1'}, {0, 120}},
      {"lone Esc", {27}, {27}},
      {"Esc Esc", {27, 27}, {27, 27}},
      {"Esc then a key without an Alt code", {27, '/'}, {27, '/'}},
      {"unknown F1 of another terminal", {27, '[', '1', '1', '~'}, {0, 59}},
      {"unknown F10 of another terminal", {27, '[', '2', '1', '~', 'x'}, {0, 68, 'x'}},
      {"Linux console F5", {27, '[', '[', 'E'}, {0, 63}},
      {"application-mode F4", {27, 'O', 'S'}, {0, 62}},
      {"keypad Enter", {27, 'O', 'M'}, {13}},
      {"modified arrow reads as the arrow", {27, '[', '1', ';', '5', 'A'}, {0, 72}},
      {"a sequence without a PC key is dropped, not Esc", {27, '[', '2', '0', '0', '~', 'a'}, {'a'}},
      {"a cut-off sequence is dropped", {27, '[', '1', '5'}, {}},
      {"Alt-O alone", {27, 'O'}, {0, 24}},
      {"Enter as CR, LF and the keypad key", {'\r', '\n', KEY_ENTER}, {13, 13, 13}},
      {"Backspace in its three forms", {KEY_BACKSPACE, 127, 8}, {8, 8, 8}},
      {"printable keys", {'a', 'Z', '5', ' ', '~'}, {'a', 'Z', '5', ' ', '~'}},
      {"Ctrl-letter and tab", {1, 9}, {1, 9}},
      {"arrows and paging", {KEY_UP, KEY_DOWN, KEY_LEFT, KEY_RIGHT, KEY_PPAGE, KEY_NPAGE},
       {0, 72, 0, 80, 0, 75, 0, 77, 0, 73, 0, 81}},
      {"Home, End, Insert, Delete", {KEY_HOME, KEY_END, KEY_IC, KEY_DC}, {0, 71, 0, 79, 0, 82, 0, 83}},
      {"shifted F1", {KEY_F(13)}, {0, 84}},
      {"Ctrl-@ is not a lone extended prefix", {0}, {0, 3}},
      {"keys without a PC code are dropped", {KEY_RESIZE, KEY_MOUSE, 'q'}, {'q'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole batch is decoded at once, so an Esc is a lone key only when what follows cannot
    // make it Alt or a sequence. Known sequences become keys and unknown or cut-off ones vanish,
    // so their tail is not taken for typing.
    EXPECT_EQ(terminalDecodeKeys(c.curses), c.pc);
  }
}

// ---- The real terminal, on a pseudo-terminal.

// A pseudo-terminal whose master side is read on a thread into `output`.
class PtyTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal, where
    // typed control characters could signal the test run.
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master_, 0);
    // Access must be granted and the slave unlocked before it can be opened.
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = open(ptsname(master_), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave_, 0);
    // Set before the terminal is opened, so that the first drawing already has all 25 rows and 80
    // columns.
    setSize(25, 80);
    // Reading begins before anything is drawn; with nobody emptying the master side, a large
    // output could fill the buffer and block the writer.
    reader_ = std::thread([this] { readLoop(); });
    consoleReset(screen);
    videoInit(screen);
    // The type is passed in, so the bytes expected below do not depend on the TERM of whoever runs
    // the tests.
    ASSERT_EQ(terminalOpenOn(slave_, slave_, "xterm", &screen.video), 0);
    ASSERT_EQ(terminalActive(), 1);
  }

  void TearDown() override {
    // The order matters: closing the terminal still writes to the slave while the reader drains
    // it, the reader is then told to end and joined, and only after that may the descriptors it
    // polls be closed.
    terminalClose();
    // The tests share one process, so a stop signal left standing would cut short the waits of the
    // next one.
    terminalForgetStop();
    platformInstall(nullptr);
    running_ = false;
    reader_.join();
    close(slave_);
    close(master_);
  }

  // Changes the size from the master side. The layer does not learn of it by this alone here; the
  // test raises SIGWINCH itself.
  void setSize(int rows, int columns) {
    winsize ws{};
    ws.ws_row = (unsigned short)rows;
    ws.ws_col = (unsigned short)columns;
    ioctl(master_, TIOCSWINSZ, &ws);
  }

  // Sends the bytes as a keyboard would. The length comes from strlen, so a zero byte cannot be
  // sent.
  void type(const char* bytes) { ASSERT_EQ(write(master_, bytes, std::strlen(bytes)), ssize_t(std::strlen(bytes))); }

  // The PC keys that arrive within a few seconds, as many as expected.
  std::vector<int> readKeys(size_t expected) {
    // Returns as soon as the expected number has come, so further keys are left unread; after the
    // time limit it returns what it has, and the caller's comparison fails.
    std::vector<int> keys;
    int64_t giveUp = platform().monotonicMs() + 5000;
    while (keys.size() < expected && platform().monotonicMs() < giveUp) {
      if (platform().keyReady())
        keys.push_back(platform().keyRead());
      else
        platform().waitUntil(platform().monotonicMs() + 100);
    }
    return keys;
  }

  // Waits (rendering) until the terminal output holds `text`, for a few seconds at most.
  bool outputShows(const std::string& text) {
    int64_t giveUp = platform().monotonicMs() + 5000;
    while (platform().monotonicMs() < giveUp) {
      // The wait does the drawing and is made without the lock, so that the reader thread can add
      // the bytes meanwhile.
      platform().waitUntil(platform().monotonicMs() + 30);
      std::lock_guard<std::mutex> lock(mutex_);
      // Searches everything since the last clearOutput, so a test that expects text to be drawn
      // again has to clear first.
      if (output_.find(text) != std::string::npos) return true;
    }
    return false;
  }

  void clearOutput() {
    // Draws what is still pending, then gives the reader thread time to fetch it; otherwise late
    // bytes would turn up after the clearing and count as new output.
    platform().waitUntil(platform().monotonicMs() + 50);
    usleep(50000);
    std::lock_guard<std::mutex> lock(mutex_);
    output_.clear();
  }

  std::string output() {
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }

  Screen screen;  // what the terminal shows
  int master_ = -1;
  int slave_ = -1;

 private:
  void readLoop() {
    char buffer[4096];
    while (running_) {
      // The 20 ms limit makes the loop look at running_ again even when nothing arrives, so that
      // join does not wait for ever.
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      output_.append(buffer, size_t(n));
    }
  }

  std::thread reader_;
  // Set by the test's thread and read by the reader, hence atomic.
  std::atomic<bool> running_{true};
  // Guards output_, which the reader thread extends while the test searches or clears it.
  std::mutex mutex_;
  std::string output_;
};

TEST_F(PtyTerminal, KeysWithoutEchoOrFlowControlAndTheModesComeBackOnClose) {
  termios open{};
  ASSERT_EQ(tcgetattr(slave_, &open), 0);
  EXPECT_EQ(open.c_lflag & (ECHO | ICANON), 0u);
  EXPECT_EQ(open.c_iflag & IXON, 0u);  // Ctrl-S would freeze the host
  EXPECT_NE(open.c_lflag & ISIG, 0u);  // Ctrl-C still asks the program to end
  // Ctrl-S is byte 19. With IXON set the terminal driver would take it as a request to stop output
  // and no key would arrive.
  type("\x13");
  EXPECT_EQ(readKeys(1), std::vector<int>{19});
  // Handing over must give back echo and line input, which a shell's user expects; resuming takes
  // them away again.
  terminalSuspend();
  termios handedOver{};
  ASSERT_EQ(tcgetattr(slave_, &handedOver), 0);
  EXPECT_NE(handedOver.c_lflag & ECHO, 0u);
  EXPECT_NE(handedOver.c_lflag & ICANON, 0u);
  terminalResume();
  termios resumed{};
  ASSERT_EQ(tcgetattr(slave_, &resumed), 0);
  EXPECT_EQ(resumed.c_iflag & IXON, 0u);
  EXPECT_EQ(resumed.c_lflag & ECHO, 0u);
  // TearDown closes once more, so a second terminalClose has to be harmless.
  terminalClose();
  termios closed{};
  ASSERT_EQ(tcgetattr(slave_, &closed), 0);
  EXPECT_NE(closed.c_lflag & ECHO, 0u);
  EXPECT_NE(closed.c_lflag & ICANON, 0u);
  EXPECT_NE(closed.c_iflag & IXON, 0u);
}

TEST_F(PtyTerminal, BytesFromTheTerminalReadAsPcKeys) {
  struct ByteCase {
    const char* what;
    const char* bytes;
    std::vector<int> keys;
  };
  // The same keys as bytes of an xterm, this time through curses. Alt-C is written as two literals
  // because "\x1bc" would read as a single hex escape.
  const ByteCase cases[] = {
      {"F1", "\x1bOP", {0, 59}},
      {"F2", "\x1bOQ", {0, 60}},
      {"F10", "\x1b[21~", {0, 68}},
      {"Alt-C", "\x1b" "c", {0, 46}},
      {"Enter", "\r", {13}},
      {"Backspace as DEL", "\x7f", {8}},
      {"Backspace as Ctrl-H", "\b", {8}},
      {"Delete", "\x1b[3~", {0, 83}},
      {"cursor up", "\x1bOA", {0, 72}},
      {"printable keys", "aZ5 ", {'a', 'Z', '5', ' '}},
      {"lone Esc after the escape delay", "\x1b", {27}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    type(c.bytes);
    EXPECT_EQ(readKeys(c.keys.size()), c.keys);
    // readKeys stops at the expected count, so this catches a sequence that left extra keys
    // behind.
    EXPECT_EQ(platform().keyReady(), 0);
  }
}

TEST_F(PtyTerminal, DrawsTheBufferAsUnicodeAndOnlyWhatChanged) {
  drawBox(screen, 5, 10, 10, 60, 0x07, 0x1E, 0);
  putTextAt(screen, 7, 12, 0x07, "Hello there");
  EXPECT_TRUE(outputShows("\xE2\x95\x94"));  // U+2554, the double top-left corner
  EXPECT_TRUE(outputShows("Hello there"));
  clearOutput();
  // Counted after the first drawing has settled, so that any later render must come from a change.
  TerminalStats before = terminalStats();
  platform().waitUntil(platform().monotonicMs() + 60);
  EXPECT_EQ(terminalStats().renders, before.renders);  // nothing changed, nothing drawn
  EXPECT_EQ(output(), "");
  // "Hello " takes columns 12 to 17, so this covers "there" exactly. All five letters differ,
  // which makes them one run that can be found in the output as a whole.
  putTextAt(screen, 7, 18, 0x07, "THERE");
  EXPECT_TRUE(outputShows("THERE"));
  // The unchanged word on the same row must not be sent again.
  EXPECT_EQ(output().find("Hello"), std::string::npos);
  EXPECT_GT(terminalStats().renders, before.renders);
}

TEST_F(PtyTerminal, SmallerTerminalShowsTheRowsAroundTheCursor) {
  putTextAt(screen, 1, 1, 0x07, "first row");
  putTextAt(screen, 25, 1, 0x07, "last row");
  // The cursor on row 25 decides the view: on 24 rows the top becomes 2, so the last row stays and
  // the first one drops out.
  consoleGotoXY(screen, 10, 25);
  EXPECT_TRUE(outputShows("last row"));
  clearOutput();
  setSize(24, 80);
  raise(SIGWINCH);  // the pty is no controlling terminal here, so nobody else sends it
  EXPECT_TRUE(outputShows("last row"));
  EXPECT_EQ(output().find("first row"), std::string::npos);
}

TEST_F(PtyTerminal, BellSoundsOnTheTerminal) {
  clearOutput();
  // Byte 7 must reach the terminal as a bell. Put into a cell, it would be drawn as the bullet
  // that the glyph table gives for this code.
  consoleWrite(screen, "\a");
  EXPECT_TRUE(outputShows("\a"));
}

TEST_F(PtyTerminal, HandsTheTerminalOverAndRedrawsEverythingOnReturn) {
  putTextAt(screen, 3, 3, 0x07, "host screen");
  EXPECT_TRUE(outputShows("host screen"));
  terminalSuspend();
  // Sent to this very process, so if it were not held off while suspended, it would count as a
  // stop or end the test run.
  raise(SIGINT);  // Ctrl-C in the operator's shell does not end the host
  EXPECT_EQ(platform().stopSignalled(), 0);
  // The screen buffer does not change from here on, so finding the text again proves a full redraw
  // and not a difference.
  clearOutput();
  terminalResume();
  EXPECT_TRUE(outputShows("host screen"));
}

TEST_F(PtyTerminal, StopSignalEndsTheWaitAndAWaitingKeyRead) {
  int64_t start = platform().monotonicMs();
  std::thread sender([] {
    usleep(100000);
    // The signal goes to the process, and any thread may be the one that handles it; the wait
    // below must end all the same, long before its 60 seconds.
    kill(getpid(), SIGTERM);
  });
  platform().waitUntil(start + 60000);
  sender.join();
  EXPECT_EQ(platform().stopSignalled(), 1);
  // No key was typed: after a stop keyRead answers Enter at once, so that code waiting for a key
  // can go on and end.
  EXPECT_EQ(platform().keyRead(), 13);
}

}  // namespace

namespace {

// ---- The renderer in a real terminal emulator: tmux runs the demo above in an 80 x 25 pane.

std::u32string fromUtf8(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = (unsigned char)s[i];
    // The lead byte tells how many bytes follow, and the shifted mask keeps its payload bits. For
    // E2 95 94 two follow: E2 & 0x0F is 2, then 2 << 6 | 0x15 is 0x95, and 0x95 << 6 | 0x14 is
    // 0x2554.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    char32_t cp = extra == 0 ? c : (c & (0x3F >> extra));
    for (int k = 1; k <= extra && i + size_t(k) < s.size(); ++k) cp = (cp << 6) | ((unsigned char)s[i + size_t(k)] & 0x3F);
    out += cp;
    i += size_t(extra) + 1;
  }
  return out;
}

// Runs the demo in a pane of a tmux server of its own and looks at the pane as a user would see
// it. A test calls start once, waits for a known text, and then sends keys or signals; each look
// at the screen asks tmux afresh.
class TmuxTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux is not installed";
    // The process number keeps this server apart from the user's own and from other test runs.
    socket_ = "corvella-terminal-test-" + std::to_string(getpid());
    self_ = selfPath();
    ASSERT_FALSE(self_.empty());
  }
  void TearDown() override {
    // Empty when the test was skipped because tmux is absent; TearDown runs then too, with no
    // server to end.
    if (!socket_.empty()) {
      tmux("kill-server");
      // (tmux leaves its socket file behind)
      const char* dir = getenv("TMUX_TMPDIR");
      std::string path = std::string(dir ? dir : "/tmp") + "/tmux-" + std::to_string(getuid()) + "/" + socket_;
      unlink(path.c_str());
    }
    if (!script_.empty()) unlink(script_.c_str());
  }

  // Starts the demo in a fresh pane; after it ends the pane shows the terminal's modes.
  void start(const char* mode) {
    char path[] = "/tmp/corvella-terminal-demo-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    script_ = path;
    // The script runs the demo and then prints the terminal's modes. stty's words are split one to
    // a line so that grep -x matches whole words, "echo" but not "echoe". The core limit keeps the
    // abort demo from leaving a dump.
    std::string text = "ulimit -c 0\nCORVELLA_TERMINAL_DEMO=" + std::string(mode) + " '" + self_ +
                       "'\nstty -a | tr ' ;' '\\n\\n' | grep -x -e echo -e -echo -e icanon -e -icanon\necho done\n";
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    // remain-on-exit keeps the pane after the script ends; otherwise the modes it printed would
    // vanish with it.
    tmux("new-session -d -x 80 -y 25 -s demo 'sh " + script_ + "' \\; set-option -t demo remain-on-exit on");
  }

  std::string tmux(const std::string& args) {
    // Takes no configuration file, so the user's settings cannot change keys or sizes. The
    // arguments pass through a shell, which is why start escapes the semicolon between two tmux
    // commands.
    std::string command = "LC_ALL=C.UTF-8 tmux -u -L " + socket_ + " -f /dev/null " + args + " 2>&1";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
  }

  // The pane's lines, with the lines scrolled off its top when withHistory.
  std::vector<std::u32string> screenLines(bool withHistory = false) {
    std::vector<std::u32string> lines;
    std::string text = tmux(withHistory ? "capture-pane -p -S -50 -t demo" : "capture-pane -p -t demo");
    size_t start = 0;
    // Running up to and including the size gives one empty line after a final newline, so the list
    // always has a first element.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(fromUtf8(text.substr(start, end - start)));
      start = end + 1;
    }
    return lines;
  }

  // Waits a few seconds at most until the pane (or its history) shows `text` somewhere.
  bool waitFor(const std::string& text) {
    std::u32string wanted = fromUtf8(text);
    for (int i = 0; i < 200; ++i) {
      // Looks at one line at a time, so a text that spans two rows is not found. The history is
      // included because the script's output may have scrolled the wanted line away.
      for (const auto& line : screenLines(true))
        if (line.find(wanted) != std::u32string::npos) return true;
      usleep(50000);
    }
    return false;
  }

  // Waits a few seconds at most until a cell of the pane shows `shown`.
  bool waitForCell(int row, int column, char32_t shown) {
    for (int i = 0; i < 200; ++i) {
      if (at(row, column) == shown) return true;
      usleep(50000);
    }
    return false;
  }

  // The character at a 1-based row and column of the pane.
  char32_t at(int row, int column) {
    std::vector<std::u32string> lines = screenLines();
    // The captured lines may end before the pane's right edge, so a place beyond the text counts
    // as a blank.
    if (size_t(row) > lines.size() || size_t(column) > lines[size_t(row - 1)].size()) return U' ';
    return lines[size_t(row - 1)][size_t(column - 1)];
  }

  std::string socket_;
  std::string self_;
  // Path of the temporary script; empty until start has made one, so TearDown knows whether there
  // is a file to delete.
  std::string script_;
};

TEST_F(TmuxTerminal, ShowsTheCellsReadsTheKeysAndRestoresTheTerminal) {
  start("keys");
  ASSERT_TRUE(waitFor("Waiting for Ring"));
  struct ScreenCase {
    const char* what;
    int row, column;
    char32_t shown;
  };
  const ScreenCase cells[] = {
      {"box top-left", 5, 10, U'\u2554'},     {"box top edge", 5, 11, U'\u2550'},
      {"box top-right", 5, 69, U'\u2557'}, {"box side", 8, 10, U'\u2551'},
      {"box bottom-right", 14, 69, U'\u255D'}, {"smiling face", 7, 12, U'\u263A'},
      {"light shade", 7, 14, U'\u2591'},       {"full block", 7, 18, U'\u2588'},
      {"sharp s", 7, 20, U'\u00DF'},           {"centred text", 11, 33, U'W'},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(uint32_t(at(c.row, c.column)), uint32_t(c.shown));
  }
  // tmux counts rows from 0, so 4 is row 5, the top edge of the box. With -e the colours come as
  // escape codes; 44 is the blue background of attribute 0x1F.
  std::string colours = tmux("capture-pane -p -e -t demo -S 4 -E 4");
  EXPECT_NE(colours.find("44"), std::string::npos) << "blue background";

  struct KeyCase {
    const char* what;
    const char* keys;  // tmux key names
    const char* shown;
  };
  // The demo's list grows with each key, so the cases depend on their order, and each one looks
  // for the end of the list so far.
  const KeyCase keyCases[] = {
      {"F1", "F1", "keys: 0 59"},
      {"F2", "F2", "keys: 0 59 0 60"},
      {"Alt-C", "M-c", "keys: 0 59 0 60 0 46"},
      {"Enter", "Enter", "0 46 13"},
      {"Backspace", "BSpace", "0 46 13 8"},
      {"a letter", "x", "13 8 120"},
      {"Esc", "Escape", "13 8 120 27"},
  };
  for (const auto& c : keyCases) {
    SCOPED_TRACE(c.what);
    tmux(std::string("send-keys -t demo ") + c.keys);
    // Waiting before the next key matters also for Esc and Alt, as keys sent close together could
    // be read as one sequence.
    EXPECT_TRUE(waitFor(c.shown));
  }

  // On 24 rows the cursor's row (the last one) stays in view.
  tmux("resize-window -t demo -x 80 -y 24");
  // The view now starts at screen row 2, so row 25 with "bottom line" is the pane's row 24.
  EXPECT_TRUE(waitForCell(24, 1, U'b'));
  EXPECT_TRUE(waitForCell(1, 1, U' '));  // the first row's "pid" is above the view
  tmux("resize-window -t demo -x 80 -y 25");
  EXPECT_TRUE(waitForCell(1, 1, U'p'));
  EXPECT_TRUE(waitForCell(25, 1, U'b'));

  tmux("send-keys -t demo q");
  // "done" is the script's last word, so the modes are on the pane once it shows.
  ASSERT_TRUE(waitFor("done"));
  EXPECT_TRUE(waitFor("closed"));
  EXPECT_TRUE(waitFor("echo"));
  EXPECT_TRUE(waitFor("icanon"));
  EXPECT_NE(uint32_t(at(11, 33)), uint32_t(U'W'));  // the host's screen is gone with curses
}

TEST_F(TmuxTerminal, AStopSignalEndsTheProgramWithTheTerminalRestored) {
  start("keys");
  ASSERT_TRUE(waitFor("pid "));
  // The first row reads "pid " and a number; skipping 4 characters leaves the digits.
  std::u32string first = screenLines()[0];
  int pid = std::atoi(std::string(first.begin() + 4, first.end()).c_str());
  // Must stop the test on a bad number, because kill with 0 would signal the whole process group,
  // the test run included.
  ASSERT_GT(pid, 0);
  kill(pid, SIGTERM);
  ASSERT_TRUE(waitFor("done"));
  std::vector<std::u32string> lines = screenLines();
  bool restored = false;
  for (const auto& line : lines) {
    // Whole lines are compared, so "-echo" and "echo" cannot be taken for each other.
    EXPECT_NE(line, U"-echo");
    EXPECT_NE(line, U"-icanon");
    if (line == U"echo") restored = true;
  }
  EXPECT_TRUE(restored);
}

// abort runs no exit handlers, unlike the stop signal, where the demo leaves through std::exit; so
// this checks the other way of restoring the terminal.
TEST_F(TmuxTerminal, AFatalErrorRestoresTheTerminal) {
  start("abort");
  ASSERT_TRUE(waitFor("done"));
  bool restored = false;
  for (const auto& line : screenLines()) {
    EXPECT_NE(line, U"-echo");
    if (line == U"echo") restored = true;
  }
  EXPECT_TRUE(restored);
}

}  // namespace
