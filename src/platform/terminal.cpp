#include "platform/terminal.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>

#include "platform/io.h"
#include "platform/seam.h"
#include "platform/terminal_signals.h"

namespace {

constexpr int64_t renderIntervalMs = 20;
constexpr int escapeDelayMs = 100;  // a lone Esc waits this long for the rest of a key's sequence
constexpr int longestPollMs = 60000;

// PC colour number (0 black, 1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 brown, 7 grey) to curses.
constexpr short pcToCursesColour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                       COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

int64_t threadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What puts the terminal back when the program dies of a fatal signal: the capabilities for
// plain text, a visible cursor and the normal screen, as far as they fit.
struct RestoreText {
  char text[256];
  size_t length = 0;
  void append(const char* name) {
    const char* capability = tigetstr(name);
    if (capability == nullptr || capability == reinterpret_cast<const char*>(-1)) return;
    size_t n = std::strlen(capability);
    if (length + n >= sizeof text) return;
    std::memcpy(text + length, capability, n);
    length += n;
  }
};

// Makes wide characters reach the terminal as UTF-8. Only the character type is taken from the
// environment: number formats elsewhere stay those of the C locale.
void chooseCharacterLocale() {
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr || std::strcmp(codeset, "UTF-8") != 0) std::setlocale(LC_CTYPE, "C.UTF-8");
}

// The real platform: system clocks, the wake-up descriptor, the stop signals and, while a terminal
// is open, its renderer and keyboard.
class TerminalPlatform : public Platform {
 public:
  TerminalPlatform() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

  int64_t monotonicMs() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }

  void wallClock(WallTime* out) override {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t t = ts.tv_sec;
    tm lt;
    localtime_r(&t, &lt);
    out->year = lt.tm_year + 1900;
    out->month = lt.tm_mon + 1;
    out->day = lt.tm_mday;
    out->hour = lt.tm_hour;
    out->minute = lt.tm_min;
    out->second = lt.tm_sec;
    out->weekday = lt.tm_wday;
    out->millisecond = int(ts.tv_nsec / 1000000);
  }

  void waitUntil(int64_t untilMs) override {
    waitSourcesBefore();
    for (;;) {
      int64_t now = monotonicMs();
      int64_t renderAt = renderIfDue(now);
      if (now >= untilMs) return;
      int64_t end = (renderAt >= 0 && renderAt < untilMs) ? renderAt : untilMs;
      int64_t left = end - now;
      if (left < 0) left = 0;
      pollfd fds[4];
      int n = 0;
      fds[n++] = pollfd{wakeFd_.get(), POLLIN, 0};
      fds[n++] = pollfd{terminalSignalPipe(), POLLIN, 0};
      bool watchKeys = readingKeys();
      int keyIndex = -1, lineIndex = -1;
      if (watchKeys) {
        keyIndex = n;
        fds[n++] = pollfd{inputFd_, POLLIN, 0};
      }
      int lineFd = waitSourcesFd();
      if (lineFd >= 0) {
        lineIndex = n;
        fds[n++] = pollfd{lineFd, POLLIN, 0};
      }
      int r = poll(fds, nfds_t(n), int(left > longestPollMs ? longestPollMs : left));
      if (r <= 0) continue;  // time-out (render or return on the next turn) or EINTR
      bool event = false;
      if (lineIndex >= 0 && fds[lineIndex].revents) event = waitSourcesReady();
      if (fds[0].revents & POLLIN) {
        uint64_t count;
        ioRead(wakeFd_.get(), &count, sizeof count);
        event = true;
      }
      if (fds[1].revents & POLLIN) event = takeSignals() || event;
      if (keyIndex >= 0 && fds[keyIndex].revents) {
        if (fds[keyIndex].revents & (POLLHUP | POLLERR | POLLNVAL)) inputGone_ = true;
        if (drainKeys() > 0) event = true;
      }
      if (event) return;
    }
  }

  void wake() override {
    uint64_t one = 1;
    ioWrite(wakeFd_.get(), &one, sizeof one);
  }

  int keyReady() override {
    if (!keys_.empty()) return 1;
    if (!readingKeys()) return 0;
    renderIfDue(monotonicMs());
    pollfd p{inputFd_, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) {
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) inputGone_ = true;
      drainKeys();
    }
    return keys_.empty() ? 0 : 1;
  }

  int keyRead() override {
    for (;;) {
      if (!keys_.empty()) {
        int key = keys_.front();
        keys_.pop_front();
        return key;
      }
      // Once the program is asked to end, a waiting line input ends as with Enter; the caller
      // then sees stopSignalled().
      if (terminalStopRequested()) return 13;
      waitUntil(monotonicMs() + longestPollMs);
    }
  }

  int stopSignalled() override { return terminalStopRequested() ? 1 : 0; }

  void forgetStop() {
    terminalStopForget();
    stopSeen_ = false;
  }

  void showScreen() override {
    if (drawing() && (changed_ || bufferChanged())) render(monotonicMs());
  }

  // Without a terminal: clocks, waits and stop signals only.
  void openHeadless() {
    terminalSignalsInstall();
    platformInstall(this);
  }

  int open(int inputFd, int outputFd, const char* terminalType, const VideoBuffer* frame) {
    openHeadless();
    if (screen_ != nullptr) return 0;
    frame_ = frame;
    chooseCharacterLocale();
    tcgetattr(inputFd, &savedModes_);
    inFile_.reset(fdopen(dup(inputFd), "r"));
    outFile_.reset(fdopen(dup(outputFd), "w"));
    if (inFile_ == nullptr || outFile_ == nullptr) {
      closeFiles();
      return -1;
    }
    unicode_ = MB_CUR_MAX > 1;
    std::fflush(stdout);  // nothing written before may land on the curses screen later
    set_escdelay(escapeDelayMs);
    screen_ = newterm(terminalType, outFile_.get(), inFile_.get());
    if (screen_ == nullptr) {
      closeFiles();
      return -1;
    }
    set_term(screen_);
    inputFd_ = inputFd;
    outputFd_ = outputFd;
    cbreak();
    noecho();
    nonl();
    // Ctrl-S must not freeze the output, and with it the host and its line: no flow control.
    termios modes;
    if (tcgetattr(inputFd, &modes) == 0) {
      modes.c_iflag &= ~tcflag_t(IXON | IXOFF);
      tcsetattr(inputFd, TCSANOW, &modes);
      def_prog_mode();
    }
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    typeahead(-1);
    scrollok(stdscr, FALSE);
    leaveok(stdscr, FALSE);
    colours_ = has_colors() == TRUE;
    if (colours_) start_color();
    std::memset(pairOf_, 0, sizeof pairOf_);
    nextPair_ = 1;
    cursorShown_ = -1;
    RestoreText restore;
    restore.append("sgr0");
    restore.append("cnorm");
    restore.append("rmcup");
    terminalRestoreArm(inputFd, savedModes_, restore.text, restore.length);
    static bool exitHook = false;
    if (!exitHook) {
      exitHook = true;
      std::atexit(terminalClose);
    }
    inputGone_ = false;
    terminalHandOver(false);
    redrawAll();
    return 0;
  }

  void close() {
    if (screen_ == nullptr) return;
    endwin();
    terminalRestoreDisarm();
    delscreen(screen_);
    screen_ = nullptr;
    closeFiles();
    terminalHandOver(false);
  }

  void suspend() {
    if (screen_ == nullptr || terminalHandedOver()) return;
    render(monotonicMs());
    endwin();
    terminalHandOver(true);
    // The terminal's own screen holds whatever was there before (an earlier shell's output):
    // the child starts on a blank one, at the top left.
    const char* clear = tigetstr("clear");
    if (clear != nullptr && clear != reinterpret_cast<const char*>(-1))
      ioWrite(outputFd_, clear, std::strlen(clear));
  }

  void resume() {
    if (screen_ == nullptr || !terminalHandedOver()) return;
    terminalHandOver(false);
    reset_prog_mode();
    resizeToTerminal();
    redrawAll();
  }

  bool active() const { return screen_ != nullptr; }
  TerminalStats stats() const { return stats_; }

 private:
  bool drawing() const { return screen_ != nullptr && !terminalHandedOver(); }
  bool readingKeys() const { return drawing() && !inputGone_; }

  // Renders when the buffer changed and the last frame is at least renderIntervalMs old. Returns
  // when the next render falls due for a change not yet shown, or -1.
  int64_t renderIfDue(int64_t now) {
    if (!drawing()) return -1;
    if (!changed_) changed_ = bufferChanged();
    if (!changed_) return -1;
    if (now - lastRenderMs_ >= renderIntervalMs) {
      render(now);
      return -1;
    }
    return lastRenderMs_ + renderIntervalMs;
  }

  bool bufferChanged() const {
    const VideoBuffer& b = *frame_;
    return !shownValid_ || b.cursorRow != shown_.cursorRow || b.cursorColumn != shown_.cursorColumn ||
           b.cursorVisible != shown_.cursorVisible || b.bellCount != shown_.bellCount ||
           std::memcmp(b.cells, shown_.cells, sizeof b.cells) != 0;
  }

  void applyAttribute(uint8_t attribute) {
    int foreground = attribute & 0x0F;
    int background = (attribute >> 4) & 0x0F;
    attr_t flags = 0;
    short pair = 0;
    if (!colours_) {
      if (background != 0) flags |= A_REVERSE;
      if (foreground & 8) flags |= A_BOLD;
    } else {
      short fg = pcToCursesColour[foreground & 7];
      short bg = pcToCursesColour[background & 7];
      if (COLORS >= 16) {
        if (foreground & 8) fg = short(fg + 8);
        if (background & 8) bg = short(bg + 8);
      } else if (foreground & 8) {
        flags |= A_BOLD;
      }
      pair = pairFor(fg, bg);
    }
    attr_set(flags, pair, nullptr);
  }

  // The colour pair of a foreground and background, made on first use.
  short pairFor(short fg, short bg) {
    int key = (fg & 15) * 16 + (bg & 15);
    if (pairOf_[key] == 0) {
      if (nextPair_ >= COLOR_PAIRS) return pairOf_[7 * 16 + 0];  // out of pairs: grey on black
      init_pair(short(nextPair_), fg, bg);
      pairOf_[key] = short(nextPair_++);
    }
    return pairOf_[key];
  }

  void render(int64_t now) {
    if (!drawing()) return;
    int64_t startNs = threadCpuNs();
    const VideoBuffer& buffer = *frame_;
    int rows = LINES < screenRows ? LINES : screenRows;
    int columns = COLS < screenColumns ? COLS : screenColumns;
    viewTop_ = terminalViewTop(LINES, buffer.cursorRow, viewTop_);
    TerminalFrame next;
    terminalCompose(buffer, rows, columns, viewTop_, &next);
    std::vector<TerminalRun> runs = terminalDiff(last_, next);
    std::wstring text;
    for (const TerminalRun& run : runs) {
      applyAttribute(run.attribute);
      text.clear();
      for (char c : run.characters)
        text += unicode_ ? wchar_t(terminalCp437ToUnicode(uint8_t(c))) : wchar_t(terminalCp437ToAscii(uint8_t(c)));
      mvaddnwstr(run.row, run.column, text.c_str(), int(text.size()));
    }
    if (buffer.bellCount != bellsRung_) {
      beep();
      bellsRung_ = buffer.bellCount;
    }
    int cursorLine = buffer.cursorRow - viewTop_;
    bool showCursor = buffer.cursorVisible && cursorLine >= 0 && cursorLine < rows &&
                      buffer.cursorColumn >= 1 && buffer.cursorColumn <= columns;
    if (showCursor) move(cursorLine, buffer.cursorColumn - 1);
    if (int(showCursor) != cursorShown_) {
      curs_set(showCursor ? 1 : 0);
      cursorShown_ = showCursor;
    }
    refresh();
    last_ = next;
    shown_ = buffer;
    shownValid_ = true;
    changed_ = false;
    lastRenderMs_ = now;
    ++stats_.renders;
    stats_.runs += long(runs.size());
    stats_.renderCpuNs += threadCpuNs() - startNs;
  }

  // Forgets what the terminal shows and draws everything anew.
  void redrawAll() {
    last_ = TerminalFrame{};
    shownValid_ = false;
    cursorShown_ = -1;
    bellsRung_ = frame_->bellCount;
    erase();
    clearok(curscr, TRUE);
    render(monotonicMs());
  }

  void resizeToTerminal() {
    winsize ws;
    if (ioctl(outputFd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0 &&
        (ws.ws_row != LINES || ws.ws_col != COLS))
      resizeterm(ws.ws_row, ws.ws_col);
  }

  // Empties the signal pipe; true when a stop request came in.
  bool takeSignals() {
    terminalSignalsDrain();
    if (terminalResizeTaken()) {
      if (drawing()) {
        resizeToTerminal();
        redrawAll();
      }
    }
    bool stop = terminalStopRequested() && !stopSeen_;
    if (terminalStopRequested()) stopSeen_ = true;
    return stop;
  }

  // Reads every key curses has and queues their PC codes; the number queued.
  int drainKeys() {
    std::vector<int> raw;
    int key;
    while ((key = getch()) != ERR) {
      if (key == KEY_RESIZE) {
        resizeToTerminal();
        redrawAll();
        continue;
      }
      raw.push_back(key);
    }
    std::vector<int> decoded = terminalDecodeKeys(raw);
    keys_.insert(keys_.end(), decoded.begin(), decoded.end());
    return int(decoded.size());
  }

  void closeFiles() {
    inFile_.reset();
    outFile_.reset();
  }

  UniqueFd wakeFd_;
  termios savedModes_ = {};  // the terminal as it was before curses took it
  SCREEN* screen_ = nullptr;
  const VideoBuffer* frame_ = nullptr;  // the next frame to show, while a terminal is open
  UniqueFile inFile_;
  UniqueFile outFile_;
  int inputFd_ = -1;
  int outputFd_ = -1;
  bool inputGone_ = false;
  bool stopSeen_ = false;
  bool colours_ = false;
  bool unicode_ = true;
  short pairOf_[256] = {};
  int nextPair_ = 1;
  TerminalFrame last_;
  VideoBuffer shown_ = {};
  bool shownValid_ = false;
  bool changed_ = true;
  int64_t lastRenderMs_ = 0;
  int viewTop_ = 1;
  int bellsRung_ = 0;
  int cursorShown_ = -1;
  std::deque<int> keys_;
  TerminalStats stats_ = {};
};

TerminalPlatform& thePlatform() {
  static TerminalPlatform p;
  return p;
}

}  // namespace

Platform& terminalPlatform() { return thePlatform(); }

int terminalOpen(const VideoBuffer* screen) {
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO))
    thePlatform().openHeadless();
  else if (thePlatform().open(STDIN_FILENO, STDOUT_FILENO, nullptr, screen) != 0) {
    const char* type = std::getenv("TERM");
    std::fprintf(stderr, "Terminal type \"%s\" unknown: running without the operator's screen\n",
                 type ? type : "");
  }
  return 0;
}

int terminalOpenOn(int inputFd, int outputFd, const char* terminalType, const VideoBuffer* screen) {
  return thePlatform().open(inputFd, outputFd, terminalType, screen);
}

void terminalClose() { thePlatform().close(); }
void terminalForgetStop() { thePlatform().forgetStop(); }
void terminalSuspend() { thePlatform().suspend(); }
void terminalResume() { thePlatform().resume(); }
int terminalActive() { return thePlatform().active() ? 1 : 0; }
TerminalStats terminalStats() { return thePlatform().stats(); }

void terminalPrintScreen(const VideoBuffer& screen) {
  std::fputs(terminalScreenText(screen, MB_CUR_MAX > 1).c_str(), stdout);
  std::fflush(stdout);
}

