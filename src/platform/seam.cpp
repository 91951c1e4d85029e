/*
 * Holds the installed platform and the default parts of Platform. One lock guards the list of wait
 * sources; a wait calls waitSourcesBefore, then waitSourcesFd, which remembers whose descriptor it
 * gave, then waitSourcesReady, which asks that source.
 */
#include "platform/seam.h"

#include <syslog.h>

#include <mutex>

#include "platform/terminal.h"

namespace {

Platform* installed = nullptr;

}  // namespace

void Platform::systemLog(const char* line) {
  static std::once_flag opened;
  std::call_once(opened, [] { openlog("corvella", LOG_PID, LOG_DAEMON); });
  syslog(LOG_INFO, "%s", line);
}

Platform& platform() { return installed ? *installed : terminalPlatform(); }

void platformInstall(Platform* p) { installed = p; }

void Platform::waitSourceAdd(WaitSource* source) {
  std::lock_guard<std::mutex> hold(sourcesLock_);
  sources_.push_back(source);
}

void Platform::waitSourceRemove(WaitSource* source) {
  std::lock_guard<std::mutex> hold(sourcesLock_);
  // Forgotten here too, or waitSourcesReady could call a source that is already destroyed.
  if (watched_ == source) watched_ = nullptr;
  for (auto it = sources_.begin(); it != sources_.end(); ++it) {
    if (*it != source) continue;
    sources_.erase(it);
    return;
  }
}

void Platform::waitSourcesBefore() {
  std::lock_guard<std::mutex> hold(sourcesLock_);
  // The sources run with the lock held, so they must not add or remove one from here: the mutex is
  // not recursive.
  for (WaitSource* source : sources_) source->waitBefore();
}

int Platform::waitSourcesFd() {
  std::lock_guard<std::mutex> hold(sourcesLock_);
  watched_ = nullptr;
  for (WaitSource* source : sources_) {
    int fd = source->waitFd();
    if (fd < 0) continue;
    watched_ = source;
    return fd;
  }
  return -1;
}

bool Platform::waitSourcesReady() {
  std::lock_guard<std::mutex> hold(sourcesLock_);
  return watched_ ? watched_->waitReady() : false;
}
