// The one seam between the host logic and the operating system: clocks, the blocking wait,
// the operator's keyboard and the stop signals. It is chosen once, before any thread starts:
// the program's start opens the terminal, a test installs its fake before it opens a port.
// The line (the serial port, its devices and fronts) is handed the platform when it opens and
// keeps it, as its threads' clock and system log and as the waits that serve the port.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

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

// What a platform's wait serves besides its own descriptors: an open serial port registers one
// with the platform it was handed, for as long as it is open.
class WaitSource {
 public:
  virtual ~WaitSource() = default;
  // Runs first in every wait: the port pushes the output it gathered to the line.
  virtual void waitBefore() = 0;
  // The descriptor whose input the wait is to watch now (the line, which the host then reads
  // itself instead of having the I/O thread hand each byte over: one thread woken per answer
  // instead of two), or -1.
  virtual int waitFd() = 0;
  // It is readable: takes what came, and answers whether the wait is to end.
  virtual bool waitReady() = 0;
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

  // Registers source (not owned) until it is removed. A platform that wraps another hands them
  // on to it.
  virtual void waitSourceAdd(WaitSource* source);
  virtual void waitSourceRemove(WaitSource* source);

 protected:
  // For a waitUntil: every source's waitBefore first; then the one descriptor to watch (-1:
  // none), and, when it was readable, whether the wait ends.
  void waitSourcesBefore();
  int waitSourcesFd();
  bool waitSourcesReady();

 private:
  std::mutex sourcesLock_;
  std::vector<WaitSource*> sources_;
  WaitSource* watched_ = nullptr;  // whose descriptor the wait watches (the waiting thread's)
};

// The installed platform (the system's clock and no keyboard until one is installed).
Platform& platform();
// Installs p (not owned); nullptr goes back to the default. Never while a port is open.
void platformInstall(Platform* p);
