#include "platform/seam.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace {

// The system's clocks and a wake-up descriptor; no keyboard, no signals.
class SystemPlatform : public Platform {
 public:
  SystemPlatform() { wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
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
    int64_t left = untilMs - monotonicMs();
    if (left <= 0) return;
    pollfd p{wakeFd_, POLLIN, 0};
    int r = poll(&p, 1, int(left > 60000 ? 60000 : left));
    if (r > 0) {
      uint64_t v;
      while (read(wakeFd_, &v, sizeof v) < 0 && errno == EINTR) {
      }
    }
  }
  void wake() override {
    uint64_t one = 1;
    while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
  int keyReady() override { return 0; }
  int keyRead() override {
    // No keyboard: wait for ever, as a real keyboard that nobody touches would.
    for (;;) waitUntil(monotonicMs() + 60000);
  }
  int stopSignalled() override { return 0; }

 private:
  int wakeFd_ = -1;
};

SystemPlatform& systemPlatform() {
  static SystemPlatform p;
  return p;
}

Platform* installed = nullptr;

}  // namespace

Platform& platform() { return installed ? *installed : systemPlatform(); }

void platformInstall(Platform* p) { installed = p; }
