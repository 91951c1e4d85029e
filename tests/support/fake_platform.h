// A fake platform for unit tests: a clock that moves only when the host waits, scripted keys,
// and a hook that runs on every wait (to play the other end of the line).
#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/seam.h"

// The lines a platform was given for the system log, kept for the test (from any thread).
class SystemLogLines {
 public:
  void add(const char* line);
  std::vector<std::string> lines();
  void clear();
  // True once a line holding every one of the parts has come, within timeoutMs.
  bool waitFor(const std::vector<std::string>& parts, int timeoutMs = 5000);

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

class FakePlatform : public Platform {
 public:
  FakePlatform();   // installs itself
  ~FakePlatform();  // puts the default platform back

  int64_t monotonicMs() override { return now; }
  void wallClock(WallTime* out) override;
  // Runs onWait; when it reports that nothing happened, the clock jumps to untilMs.
  void waitUntil(int64_t untilMs) override;
  void wake() override {}
  int keyReady() override { return keys.empty() ? 0 : 1; }
  int keyRead() override;
  int stopSignalled() override { return stop; }
  void showScreen() override {
    if (onShowScreen) onShowScreen();
  }
  void systemLog(const char* line) override { systemLogLines.add(line); }

  // Sets the wall clock shown at monotonic time 0.
  void setWall(int year, int month, int day, int hour, int minute, int second);
  void typeKeys(const char* text);  // each byte one key
  void pressExtended(int scanCode);  // 0, then the scan code

  // Atomic: a line device's I/O thread reads the clock while the test moves it.
  std::atomic<int64_t> now{0};
  std::deque<int> keys;
  int stop = 0;
  long waits = 0;
  // Called with the wait's end; return true when it changed something (then the clock stays).
  std::function<bool(int64_t untilMs)> onWait;
  // Called whenever the host has the operator's screen drawn at once.
  std::function<void()> onShowScreen;
  SystemLogLines systemLogLines;

 private:
  long long wallBase_;  // seconds since the epoch (UTC) at now == 0
};

// The platform that was installed, with the system log kept for the test instead of sent:
// for tests on the real clock. Installs itself; puts the one before back when it goes.
class SystemLogRecorder : public Platform {
 public:
  SystemLogRecorder();
  ~SystemLogRecorder();
  int64_t monotonicMs() override { return real_.monotonicMs(); }
  void wallClock(WallTime* out) override { real_.wallClock(out); }
  void waitUntil(int64_t untilMs) override { real_.waitUntil(untilMs); }
  void wake() override { real_.wake(); }
  int keyReady() override { return real_.keyReady(); }
  int keyRead() override { return real_.keyRead(); }
  int stopSignalled() override { return real_.stopSignalled(); }
  void showScreen() override { real_.showScreen(); }
  void systemLog(const char* line) override { lines.add(line); }
  void waitSourceAdd(WaitSource* source) override { real_.waitSourceAdd(source); }
  void waitSourceRemove(WaitSource* source) override { real_.waitSourceRemove(source); }

  SystemLogLines lines;

 private:
  Platform& real_;
};
