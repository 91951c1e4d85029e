/*
 * Runs the host on simulated time: the monotonic and the wall clock both derive from now, which
 * moves on in waitUntil and keyRead, so a long wait costs no real time. The log lines are apart
 * from this: they sit behind a mutex for use from several threads, and waitFor measures its
 * time-out on the real steady clock.
 */
#include "support/fake_platform.h"

#include <chrono>
#include <ctime>
#include <thread>
#include <stdexcept>

FakePlatform::FakePlatform() {
  setWall(1992, 1, 2, 14, 5, 9);
  platformInstall(this);
}

FakePlatform::~FakePlatform() { platformInstall(nullptr); }

void FakePlatform::setWall(int year, int month, int day, int hour, int minute, int second) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // The seconds already run are taken off, so the given time shows from this moment: with now at
  // 90000 the base lies 90 seconds before it.
  wallBase_ = (long long)timegm(&t) - now / 1000;
}

void FakePlatform::wallClock(WallTime* out) {
  time_t t = time_t(wallBase_ + now / 1000);
  tm g;
  gmtime_r(&t, &g);
  out->year = g.tm_year + 1900;
  out->month = g.tm_mon + 1;
  out->day = g.tm_mday;
  out->hour = g.tm_hour;
  out->minute = g.tm_min;
  out->second = g.tm_sec;
  out->weekday = g.tm_wday;
  out->millisecond = int(now % 1000);
}

void FakePlatform::waitUntil(int64_t untilMs) {
  waitSourcesBefore();
  ++waits;
  // A host that waits this often without the clock moving is stuck: fail instead of hanging.
  if (waits > 50000000) throw std::runtime_error("FakePlatform: endless wait");
  // A true from the hook ends the wait early with the clock where the hook left it, so a caller
  // has to test its own condition again.
  if (onWait && onWait(untilMs)) return;
  if (untilMs > now) now = untilMs;
}

int FakePlatform::keyRead() {
  while (keys.empty()) {
    int64_t before = now;
    waitUntil(now + 1000);
    // When the hook reports a change but brings no key and leaves the clock alone, time still has
    // to pass, or input scripted for later would never come due.
    if (keys.empty() && now == before) now += 1000;
  }
  int k = keys.front();
  keys.pop_front();
  return k;
}

void FakePlatform::typeKeys(const char* text) {
  // The cast keeps bytes above 127 positive where char is signed: 0xE4 is queued as 228, not -28.
  for (const char* p = text; *p; ++p) keys.push_back((unsigned char)*p);
}

void FakePlatform::pressExtended(int scanCode) {
  keys.push_back(0);
  keys.push_back(scanCode);
}

void SystemLogLines::add(const char* line) {
  std::lock_guard<std::mutex> hold(lock_);
  lines_.push_back(line);
}

std::vector<std::string> SystemLogLines::lines() {
  std::lock_guard<std::mutex> hold(lock_);
  return lines_;
}

void SystemLogLines::clear() {
  std::lock_guard<std::mutex> hold(lock_);
  lines_.clear();
}

bool SystemLogLines::waitFor(const std::vector<std::string>& parts, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // This walks a copy, so the lock is free during the search and the sleep, and other threads
    // can go on adding lines.
    for (const std::string& line : lines()) {
      bool all = true;
      for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
      if (all) return true;
    }
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The reference to the current platform is taken before the recorder replaces it; the forwarding
// calls and the destructor depend on it.
SystemLogRecorder::SystemLogRecorder() : real_(platform()) { platformInstall(this); }

SystemLogRecorder::~SystemLogRecorder() {
  platformInstall(nullptr);
  if (&platform() != &real_) platformInstall(&real_);
}
