// The signals of the operator's terminal and the little state their handlers touch (flags and
// descriptors only, as a handler may): SIGTERM, SIGHUP and SIGINT ask the program to stop,
// SIGWINCH tells of a new terminal size, and a fatal signal puts the terminal back before the
// program dies. The state is process-wide because the handlers are.
#pragma once
#include <termios.h>

#include <cstddef>

// Installs the stop and resize handlers and the pipe they write to (once).
void terminalSignalsInstall();
// The read end of the handlers' pipe (-1 without one): readable after a signal came.
int terminalSignalPipe();
// Empties the handlers' pipe.
void terminalSignalsDrain();
// A stop signal came (and was not forgotten).
bool terminalStopRequested();
void terminalStopForget();
// true once for each resize signal.
bool terminalResizeTaken();
// While a child program has the terminal, its Ctrl-C is its own, not a stop.
void terminalHandOver(bool toChild);
bool terminalHandedOver();
// From now on a fatal signal writes text (at most 255 bytes kept) to fd and sets modes there
// before the program dies as the signal would have it; until terminalRestoreDisarm.
void terminalRestoreArm(int fd, const termios& modes, const char* text, size_t length);
void terminalRestoreDisarm();
