#include "support/held_resources.h"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/seam.h"

namespace {

int entries(const char* dir) {
  DIR* d = opendir(dir);
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// A joined thread stays in the task list for a moment after the join returns, so the first
// count waits for the warm-up thread itself to be gone.
void startFirstThread() {
  static const bool started = [] {
    std::atomic<long> tid{0};
    std::thread([&] { tid = syscall(SYS_gettid); }).join();
    std::string task = "/proc/self/task/" + std::to_string(tid.load());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (access(task.c_str(), F_OK) == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }();
  (void)started;
}

}  // namespace

int heldDescriptors() {
  platform().wake();
  startFirstThread();
  return entries("/proc/self/fd");
}

int heldThreads() {
  platform().wake();
  startFirstThread();
  return entries("/proc/self/task");
}
