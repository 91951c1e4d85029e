/*
 * The handlers only record what happened, in flags, and write a byte to a pipe, so that code
 * waiting on the pipe's read end wakes and then asks the flags. Fatal signals take another path:
 * the text, modes and descriptor for the restore are stored beforehand, and the handler uses them
 * and then lets the signal take its former course. Stop and fatal handlers are installed
 * separately, the latter when a restore is first armed.
 */
#include "platform/terminal_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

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
// Indexed by signal number; filled at installation and read by onFatalSignal.
struct sigaction previousFatal[NSIG];
constexpr int fatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

void notifyPipe() {
  // A handler can run between a failed call and the check of its errno, so the value must survive
  // the write.
  int saved = errno;
  char byte = 1;
  if (signalPipe[1] >= 0) (void)!write(signalPipe[1], &byte, 1);
  errno = saved;
}

void onStopSignal(int sig) {
  // Ctrl-C in the operator's shell is the shell's, not a request to end the host.
  if (sig == SIGINT && handingOver) return;
  // Set before the pipe is written, so that whoever the byte wakes finds the flag.
  stopRequested = 1;
  notifyPipe();
}

void onResize(int) {
  resizeRequested = 1;
  notifyPipe();
}

void restoreTerminalRaw() {
  if (!restoreArmed) return;
  // Cleared first, so that another fatal signal during the restore does not start it again.
  restoreArmed = 0;
  (void)!write(restoreFd, restoreText, restoreTextLength);
  tcsetattr(restoreFd, TCSANOW, &restoreModes);
}

void onFatalSignal(int sig) {
  restoreTerminalRaw();
  // The signal is blocked while its own handler runs, so the raised one is delivered on return and
  // meets the earlier action put back here.
  sigaction(sig, &previousFatal[sig], nullptr);
  raise(sig);
}

void installStopSignals() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // Non-blocking at both ends: a handler never hangs on a full pipe, whose unread bytes wake the
  // reader anyway, and terminalSignalsDrain ends once the pipe is empty.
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
  // A second installation would save onFatalSignal as its own predecessor, and the raised signal
  // would then come back to it without end.
  if (installed) return;
  installed = true;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = onFatalSignal;
  for (int sig : fatalSignals) sigaction(sig, &sa, &previousFatal[sig]);
}

}  // namespace

void terminalSignalsInstall() {
  installStopSignals();
}

int terminalSignalPipe() { return signalPipe[0]; }

void terminalSignalsDrain() {
  char bytes[64];
  while (signalPipe[0] >= 0 && read(signalPipe[0], bytes, sizeof bytes) > 0) {
  }
}

bool terminalStopRequested() { return stopRequested != 0; }

void terminalStopForget() { stopRequested = 0; }

bool terminalResizeTaken() {
  if (!resizeRequested) return false;
  // Several resizes between two calls are answered by a single true.
  resizeRequested = 0;
  return true;
}

void terminalHandOver(bool toChild) { handingOver = toChild ? 1 : 0; }

bool terminalHandedOver() { return handingOver != 0; }

void terminalRestoreArm(int fd, const termios& modes, const char* text, size_t length) {
  // Disarmed while the fields change and armed again last, so that a fatal signal in between skips
  // the restore instead of using a mix of old and new.
  restoreArmed = 0;
  if (length > sizeof restoreText) length = sizeof restoreText;
  std::memcpy(restoreText, text, length);
  restoreTextLength = length;
  restoreModes = modes;
  restoreFd = fd;
  restoreArmed = 1;
  installFatalSignals();
}

void terminalRestoreDisarm() { restoreArmed = 0; }
