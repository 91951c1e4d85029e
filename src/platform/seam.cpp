#include "platform/seam.h"

#include <atomic>

#include "platform/terminal.h"

namespace {

Platform* installed = nullptr;
std::atomic<void (*)()> waitHook{nullptr};

}  // namespace

Platform& platform() { return installed ? *installed : terminalPlatform(); }

void platformInstall(Platform* p) { installed = p; }

void platformSetWaitHook(void (*hook)()) { waitHook.store(hook); }

void platformBeforeWait() {
  void (*hook)() = waitHook.load(std::memory_order_relaxed);
  if (hook) hook();
}
