// The one seam between the host logic and the operating system: clocks, the blocking wait,
// the operator's keyboard and the stop signals. It is chosen once, before any thread starts:
// the program's start opens the terminal, a test installs its fake before it opens a port.
// What runs on a thread of its own (the serial port, the line devices) takes the platform when
// it opens and keeps it.
#pragma once
#include <cstdint>

struct WallTime {
  int year;         // e.g. 1992
  int month;        // 1..12
  int day;          // 1..31
  int hour;         // 0..23
  int minute;       // 0..59
  int second;       // 0..59
  int weekday;      // 0 = Sunday
  int millisecond;  // 0..999
};

class Platform {
 public:
  virtual ~Platform() = default;
  // Milliseconds on a monotonic clock; setting the wall clock changes no wait.
  virtual int64_t monotonicMs() = 0;
  // The local wall clock.
  virtual void wallClock(WallTime* out) = 0;
  // Blocks until monotonicMs() reaches untilMs or something a waiter may wait for happens
  // (a byte or room on the line, a key, a signal, wake()). Callers re-check their condition:
  // an early return is always allowed. The real platform redraws the operator's screen first.
  virtual void waitUntil(int64_t untilMs) = 0;
  // Ends a waitUntil in progress; safe from any thread.
  virtual void wake() = 0;
  // 1 when a key is waiting at the operator's keyboard.
  virtual int keyReady() = 0;
  // The next key, waiting for one: an extended key reads as 0, then its scan code.
  virtual int keyRead() = 0;
  // 1 once SIGTERM, SIGHUP or SIGINT has asked the program to end.
  virtual int stopSignalled() = 0;
  // Draws the operator's screen as it stands, at once: a child program that takes the line
  // blocks the host, and the screen must not keep showing what came before it.
  virtual void showScreen() {}
  // One line in the system log (syslog, ident corvella, facility daemon): what became of a
  // connection on a line's front. Safe from any thread.
  virtual void systemLog(const char* line);
};

// What the host hands off before it blocks: every Platform's waitUntil runs the one hook first
// (the serial driver pushes the output it gathered to the line).
void platformSetWaitHook(void (*hook)());
void platformBeforeWait();

// A descriptor that a platform's wait watches for input besides its own: the serial driver's
// line, which the host reads itself while it waits instead of having the I/O thread hand each
// byte over (one thread woken per answer instead of two). fd gives the descriptor to watch now
// (-1: none); ready takes what came when it is readable, and answers whether the wait is to end.
// A platform that watches no descriptors leaves the line to the I/O thread.
void platformSetWaitSource(int (*fd)(), bool (*ready)());
int platformWaitSourceFd();
bool platformWaitSourceReady();

// The installed platform (the system's clock and no keyboard until one is installed).
Platform& platform();
// Installs p (not owned); nullptr goes back to the default. Never while a port is open.
void platformInstall(Platform* p);
