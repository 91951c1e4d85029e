// The operator's terminal: the one module that owns it. It renders the cell buffer with ncurses
// (changed cells only, at most every 20 ms and whenever the host waits), reads the keyboard as
// PC key codes, turns SIGTERM, SIGHUP and SIGINT into the stop signal, and is the real Platform.
// Without a terminal (standard input or output not a tty) it runs headless: nothing is rendered
// and no key is ever waiting. Once a stop signal has come, keyRead no longer waits: it answers 13
// (Enter), so that a local line input ends and its caller sees stopSignalled().
// Whatever is printed to standard output belongs after terminalClose (or inside a suspension).
// In four parts: the platform with curses (terminal.cpp), the keys (terminal_keys.cpp), the
// frames and the screen's text (terminal_render.cpp), the signals (terminal_signals.cpp).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/videobuffer.h"

class Platform;

// The real platform (the default one of platform() until a test installs another).
Platform& terminalPlatform();

// Opens the operator's terminal on standard input and output (headless when either is no tty),
// showing the frames of screen from now on, and installs the real platform. The terminal is
// restored at exit, on a fatal signal and by terminalClose. 0 ok (also headless).
int terminalOpen(const VideoBuffer* screen);
// As terminalOpen on a given tty and terminal type (nullptr: $TERM); for tests and benchmarks.
// -1 when the terminal type is unknown (the platform then runs headless).
int terminalOpenOn(int inputFd, int outputFd, const char* terminalType, const VideoBuffer* screen);
// Shows the last frame, ends curses and restores the terminal; the platform stays installed
// (clocks, waits and stop signals keep working, nothing is rendered any more).
void terminalClose();
// Tests: forgets a stop signal that came, as a new run of the program starts.
void terminalForgetStop();
// Hands the terminal to a child program (the local shell) on a blank screen with the cursor at
// the top left, and takes it back, redrawing everything.
void terminalSuspend();
void terminalResume();
// 1 while curses draws on a terminal.
int terminalActive();
// After terminalClose: writes terminalScreenText of screen to standard output, in UTF-8 when the
// character locale takes it, so that what the screen showed stays on the terminal's own screen.
void terminalPrintScreen(const VideoBuffer& screen);

struct TerminalStats {
  long renders;          // frames sent to the terminal
  long runs;             // changed runs drawn
  int64_t renderCpuNs;   // thread CPU time spent composing, diffing and drawing
};
TerminalStats terminalStats();

// ---- The pure parts, kept apart from curses for tests.

// The Unicode character shown for a code page 437 byte; control codes 1..31 are their glyphs,
// 0 is a blank.
char32_t terminalCp437ToUnicode(uint8_t c);
// What a terminal without UTF-8 shows instead: lines as - | +, blocks and shades as #, other
// characters outside ASCII as ?.
char terminalCp437ToAscii(uint8_t c);

// The buffer's rows as text, the first to the last one that is not blank, each without its
// trailing blanks and ended by a new line, a run of blank rows as one; characters as UTF-8 (or
// the stand-ins above when utf8 is false).
std::string terminalScreenText(const VideoBuffer& buffer, bool utf8);

// What the terminal shows: the first `rows` x `columns` cells are buffer rows from top on.
struct TerminalFrame {
  int rows = 0;
  int columns = 0;
  Cell cells[screenRows][screenColumns] = {};
};

// A run of changed cells on one row in one attribute; row and column are 0-based on the terminal.
struct TerminalRun {
  int row;
  int column;
  uint8_t attribute;
  std::string characters;  // code page 437
  bool operator==(const TerminalRun& o) const {
    return row == o.row && column == o.column && attribute == o.attribute && characters == o.characters;
  }
};

// The runs that turn the last frame into the next; unchanged cells produce nothing. A last frame
// of another size counts as nothing shown: every cell of the next is drawn.
std::vector<TerminalRun> terminalDiff(const TerminalFrame& last, const TerminalFrame& next);

// The first buffer row (1-based) shown on a terminal of terminalRows rows: 1 when all 25 fit;
// else the previous top while the cursor stays in view, moved just enough to bring it back.
int terminalViewTop(int terminalRows, int cursorRow, int previousTop);

// The frame of a terminalRows x terminalColumns terminal showing the buffer from row top on.
void terminalCompose(const VideoBuffer& buffer, int terminalRows, int terminalColumns, int top,
                     TerminalFrame* frame);

// The curses key codes of one read (in order) as PC key codes: an extended key as 0 and its scan
// code (F1 0 59, Alt-C 0 46), Enter 13, Backspace 8, a lone Esc 27; ESC and a key read together
// are Alt and that key.
std::vector<int> terminalDecodeKeys(const std::vector<int>& cursesKeys);
