/*
 * Keeps the process-wide platform pointer and the callbacks that a platform's wait runs, each with
 * a fallback while unset: the terminal platform, no hook, descriptor -1, not ready.
 */
#include "platform/seam.h"

#include <syslog.h>

#include <atomic>
#include <mutex>

#include "platform/terminal.h"

namespace {

Platform* installed = nullptr;
std::atomic<void (*)()> waitHook{nullptr};
std::atomic<int (*)()> sourceFd{nullptr};
std::atomic<bool (*)()> sourceReady{nullptr};

}  // namespace

void Platform::systemLog(const char* line) {
  static std::once_flag opened;
  // call_once lets several threads log their first line together and still open the log once.
  std::call_once(opened, [] { openlog("corvella", LOG_PID, LOG_DAEMON); });
  // The fixed format keeps percent signs in line from being read as conversions.
  syslog(LOG_INFO, "%s", line);
}

Platform& platform() { return installed ? *installed : terminalPlatform(); }

void platformInstall(Platform* p) { installed = p; }

void platformSetWaitHook(void (*hook)()) { waitHook.store(hook); }

void platformBeforeWait() {
  void (*hook)() = waitHook.load(std::memory_order_relaxed);
  if (hook) hook();
}

void platformSetWaitSource(int (*fd)(), bool (*ready)()) {
  sourceReady.store(ready);
  sourceFd.store(fd);
}

int platformWaitSourceFd() {
  int (*fd)() = sourceFd.load(std::memory_order_relaxed);
  return fd ? fd() : -1;
}

bool platformWaitSourceReady() {
  bool (*ready)() = sourceReady.load(std::memory_order_relaxed);
  return ready ? ready() : false;
}
