#include "platform/terminal.h"

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>

#include "platform/cp437.h"
#include "platform/io.h"
#include "platform/seam.h"

namespace {

constexpr int64_t renderIntervalMs = 20;
constexpr int escapeDelayMs = 100;  // a lone Esc waits this long for the rest of a key's sequence
constexpr int longestPollMs = 60000;

// PC colour number (0 black, 1 blue, 2 green, 3 cyan, 4 red, 5 magenta, 6 brown, 7 grey) to curses.
constexpr short pcToCursesColour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                       COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

// Scan codes of Alt with a letter, a..z.
constexpr int altLetterScan[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                   49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

// Scan code of an extended curses key, or 0 when it has none.
int extendedScan(int key) {
  if (key >= KEY_F(1) && key <= KEY_F(10)) return 59 + (key - KEY_F(1));
  if (key == KEY_F(11)) return 133;
  if (key == KEY_F(12)) return 134;
  if (key >= KEY_F(13) && key <= KEY_F(22)) return 84 + (key - KEY_F(13));  // shifted F1..F10
  if (key == KEY_F(23)) return 135;
  if (key == KEY_F(24)) return 136;
  if (key >= KEY_F(25) && key <= KEY_F(34)) return 94 + (key - KEY_F(25));  // with Ctrl
  if (key >= KEY_F(49) && key <= KEY_F(58)) return 104 + (key - KEY_F(49));  // with Alt
  switch (key) {
    case KEY_HOME: return 71;
    case KEY_UP: return 72;
    case KEY_PPAGE: return 73;
    case KEY_LEFT: return 75;
    case KEY_B2: return 76;
    case KEY_RIGHT: return 77;
    case KEY_END: return 79;
    case KEY_DOWN: return 80;
    case KEY_NPAGE: return 81;
    case KEY_IC: return 82;
    case KEY_DC: return 83;
    case KEY_BTAB: return 15;
    default: return 0;
  }
}

// Scan code of Alt with a plain key, or 0.
int altScan(int key) {
  if (key >= 'a' && key <= 'z') return altLetterScan[key - 'a'];
  if (key >= 'A' && key <= 'Z') return altLetterScan[key - 'A'];
  if (key >= '1' && key <= '9') return 120 + (key - '1');
  if (key == '0') return 129;
  if (key == '-') return 130;
  if (key == '=') return 131;
  return 0;
}

// Scan code of the key in a raw escape sequence that starts with '[' or 'O' at keys[start]
// (the ESC before it already taken); -13 for the keypad's Enter, 0 for a key without a PC code.
// *end is the index of the sequence's last key.
int escapeSequenceScan(const std::vector<int>& keys, size_t start, size_t* end) {
  const size_t count = keys.size();
  size_t i = start + 1;
  if (keys[start] == 'O') {
    *end = i;
    switch (keys[i]) {
      case 'P': return 59;
      case 'Q': return 60;
      case 'R': return 61;
      case 'S': return 62;
      case 'A': return 72;
      case 'B': return 80;
      case 'C': return 77;
      case 'D': return 75;
      case 'H': return 71;
      case 'F': return 79;
      case 'M': return -13;
      default: return 0;
    }
  }
  if (keys[i] == '[') {  // the Linux console's F1..F5: ESC [ [ A..E
    *end = i + 1 < count ? i + 1 : i;
    int k = i + 1 < count ? keys[i + 1] : 0;
    return (k >= 'A' && k <= 'E') ? 59 + (k - 'A') : 0;
  }
  int number = 0;
  bool firstParameter = true;
  for (; i < count; ++i) {
    int k = keys[i];
    if (k >= '0' && k <= '9') {
      if (firstParameter) number = number * 10 + (k - '0');
    } else if (k == ';') {
      firstParameter = false;
    } else if (k >= 0x20 && k <= 0x3F) {
      // other parameter and intermediate bytes
    } else {
      break;
    }
  }
  if (i >= count) {  // cut off: drop what there is
    *end = count - 1;
    return 0;
  }
  *end = i;
  switch (keys[i]) {
    case 'A': return 72;
    case 'B': return 80;
    case 'C': return 77;
    case 'D': return 75;
    case 'H': return 71;
    case 'F': return 79;
    case 'P': return 59;
    case 'Q': return 60;
    case 'R': return 61;
    case 'S': return 62;
    case '~':
      switch (number) {
        case 1: case 7: return 71;
        case 2: return 82;
        case 3: return 83;
        case 4: case 8: return 79;
        case 5: return 73;
        case 6: return 81;
        case 11: case 12: case 13: case 14: case 15: return 59 + (number - 11);
        case 17: case 18: case 19: case 20: case 21: return 64 + (number - 17);
        case 23: return 133;
        case 24: return 134;
        default: return 0;
      }
    default:
      return 0;
  }
}

int64_t threadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- State the signal handlers touch: flags and descriptors only.

volatile sig_atomic_t stopRequested = 0;
volatile sig_atomic_t resizeRequested = 0;
volatile sig_atomic_t handingOver = 0;  // the terminal belongs to a child program
int signalPipe[2] = {-1, -1};

// What a fatal signal needs to put the terminal back without curses.
volatile sig_atomic_t restoreArmed = 0;
int restoreFd = -1;
termios restoreModes;
char restoreText[256];
size_t restoreTextLength = 0;
struct sigaction previousFatal[NSIG];
constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void notifyPipe() {
  int saved = errno;
  char byte = 1;
  if (signalPipe[1] >= 0) (void)!write(signalPipe[1], &byte, 1);
  errno = saved;
}

void onStopSignal(int sig) {
  // Ctrl-C in the operator's shell is the shell's, not a request to end the host.
  if (sig == SIGINT && handingOver) return;
  stopRequested = 1;
  notifyPipe();
}

void onResize(int) {
  resizeRequested = 1;
  notifyPipe();
}

void restoreTerminalRaw() {
  if (!restoreArmed) return;
  restoreArmed = 0;
  (void)!write(restoreFd, restoreText, restoreTextLength);
  tcsetattr(restoreFd, TCSANOW, &restoreModes);
}

void onFatalSignal(int sig) {
  restoreTerminalRaw();
  sigaction(sig, &previousFatal[sig], nullptr);
  raise(sig);
}

void installStopSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  if (pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0) signalPipe[0] = signalPipe[1] = -1;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = onStopSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = onResize;
  sigaction(SIGWINCH, &sa, nullptr);
}

void installFatalSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = onFatalSignal;
  for (int sig : fatalSignals) sigaction(sig, &sa, &previousFatal[sig]);
}

void appendCapability(const char* name) {
  const char* text = tigetstr(name);
  if (text == nullptr || text == reinterpret_cast<const char*>(-1)) return;
  size_t n = std::strlen(text);
  if (restoreTextLength + n >= sizeof restoreText) return;
  std::memcpy(restoreText + restoreTextLength, text, n);
  restoreTextLength += n;
}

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
    platformBeforeWait();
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
      fds[n++] = pollfd{signalPipe[0], POLLIN, 0};
      bool watchKeys = readingKeys();
      int keyIndex = -1, lineIndex = -1;
      if (watchKeys) {
        keyIndex = n;
        fds[n++] = pollfd{inputFd_, POLLIN, 0};
      }
      int lineFd = platformWaitSourceFd();
      if (lineFd >= 0) {
        lineIndex = n;
        fds[n++] = pollfd{lineFd, POLLIN, 0};
      }
      int r = poll(fds, nfds_t(n), int(left > longestPollMs ? longestPollMs : left));
      if (r <= 0) continue;  // time-out (render or return on the next turn) or EINTR
      bool event = false;
      if (lineIndex >= 0 && fds[lineIndex].revents) event = platformWaitSourceReady();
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
      if (stopRequested) return 13;
      waitUntil(monotonicMs() + longestPollMs);
    }
  }

  int stopSignalled() override { return stopRequested ? 1 : 0; }

  void forgetStop() {
    stopRequested = 0;
    stopSeen_ = false;
  }

  void showScreen() override {
    if (drawing() && (changed_ || bufferChanged())) render(monotonicMs());
  }

  // Without a terminal: clocks, waits and stop signals only.
  void openHeadless() {
    installStopSignals();
    platformInstall(this);
  }

  int open(int inputFd, int outputFd, const char* terminalType, const VideoBuffer* frame) {
    openHeadless();
    if (screen_ != nullptr) return 0;
    frame_ = frame;
    chooseCharacterLocale();
    tcgetattr(inputFd, &restoreModes);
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
    restoreTextLength = 0;
    appendCapability("sgr0");
    appendCapability("cnorm");
    appendCapability("rmcup");
    restoreFd = inputFd;
    restoreArmed = 1;
    installFatalSignals();
    static bool exitHook = false;
    if (!exitHook) {
      exitHook = true;
      std::atexit(terminalClose);
    }
    inputGone_ = false;
    handingOver = 0;
    redrawAll();
    return 0;
  }

  void close() {
    if (screen_ == nullptr) return;
    endwin();
    restoreArmed = 0;
    delscreen(screen_);
    screen_ = nullptr;
    closeFiles();
    handingOver = 0;
  }

  void suspend() {
    if (screen_ == nullptr || handingOver) return;
    render(monotonicMs());
    endwin();
    handingOver = 1;
    // The terminal's own screen holds whatever was there before (an earlier shell's output):
    // the child starts on a blank one, at the top left.
    const char* clear = tigetstr("clear");
    if (clear != nullptr && clear != reinterpret_cast<const char*>(-1))
      ioWrite(outputFd_, clear, std::strlen(clear));
  }

  void resume() {
    if (screen_ == nullptr || !handingOver) return;
    handingOver = 0;
    reset_prog_mode();
    resizeToTerminal();
    redrawAll();
  }

  bool active() const { return screen_ != nullptr; }
  TerminalStats stats() const { return stats_; }

 private:
  bool drawing() const { return screen_ != nullptr && !handingOver; }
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
    char bytes[64];
    while (read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    if (resizeRequested) {
      resizeRequested = 0;
      if (drawing()) {
        resizeToTerminal();
        redrawAll();
      }
    }
    bool stop = stopRequested && !stopSeen_;
    if (stopRequested) stopSeen_ = true;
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

char32_t terminalCp437ToUnicode(uint8_t c) { return cp437ToUnicode(c); }

char terminalCp437ToAscii(uint8_t c) {
  if (c >= 0x20 && c <= 0x7E) return char(c);
  if (c == 0x00 || c == 0xFF) return ' ';
  if (c == 0xB3 || c == 0xBA) return '|';
  if (c == 0xC4 || c == 0xCD) return '-';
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
    TerminalRun* open = nullptr;
    for (int column = 0; column < next.columns; ++column) {
      const Cell& cell = next.cells[row][column];
      if (sameSize && cell == last.cells[row][column]) {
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
  int lastTop = screenRows - terminalRows + 1;
  int top = previousTop < 1 ? 1 : (previousTop > lastTop ? lastTop : previousTop);
  if (cursorRow < top) top = cursorRow;
  if (cursorRow > top + terminalRows - 1) top = cursorRow - terminalRows + 1;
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
    if (source < 0 || source >= screenRows) continue;
    std::memcpy(frame->cells[row], buffer.cells[source], sizeof(Cell) * size_t(frame->columns));
  }
}

std::vector<int> terminalDecodeKeys(const std::vector<int>& cursesKeys) {
  std::vector<int> out;
  const size_t count = cursesKeys.size();
  for (size_t i = 0; i < count; ++i) {
    int key = cursesKeys[i];
    if (key == 27 && i + 1 < count && (cursesKeys[i + 1] == '[' || cursesKeys[i + 1] == 'O') && i + 2 < count) {
      // A sequence the terminal description does not know: read it as the key it names, or
      // drop it, but never as a lone Esc (which would end the program at the waiting screen).
      size_t end = 0;
      int scan = escapeSequenceScan(cursesKeys, i + 1, &end);
      if (scan == -13) {
        out.push_back(13);
      } else if (scan > 0) {
        out.push_back(0);
        out.push_back(scan);
      }
      i = end;
      continue;
    }
    if (key == 27) {
      int alt = i + 1 < count ? altScan(cursesKeys[i + 1]) : 0;
      if (alt != 0) {
        out.push_back(0);
        out.push_back(alt);
        ++i;
      } else {
        out.push_back(27);
      }
      continue;
    }
    if (key == '\r' || key == '\n' || key == KEY_ENTER) {
      out.push_back(13);
    } else if (key == KEY_BACKSPACE || key == 127 || key == 8) {
      out.push_back(8);
    } else if (key == 0) {
      out.push_back(0);  // Ctrl-@ reads as an extended key on the PC
      out.push_back(3);
    } else if (key > 0 && key < 256) {
      out.push_back(key);
    } else if (int scan = extendedScan(key)) {
      out.push_back(0);
      out.push_back(scan);
    }
  }
  return out;
}
