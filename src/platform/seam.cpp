#include "platform/seam.h"

#include <atomic>

#include "platform/terminal.h"

namespace {

Platform* installed = nullptr;
std::atomic<void (*)()> waitHook{nullptr};
std::atomic<int (*)()> sourceFd{nullptr};
std::atomic<bool (*)()> sourceReady{nullptr};

}  // namespace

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
