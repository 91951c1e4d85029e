#include "platform/generation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/dosfs.h"
#include "platform/filelock.h"
#include "platform/io.h"

namespace {

constexpr int bootDriveIndex = 2;  // C:

// ".corvella-<name>" in the boot directory; empty before the drives are set.
std::string counterPath(const char* name) {
  const std::string& root = dosCurrentTable().drives[bootDriveIndex].hostRoot;
  return root.empty() ? std::string() : root + "/.corvella-" + name;
}

}  // namespace

long generationRead(const char* name) {
  std::string path = counterPath(name);
  if (path.empty()) return 0;
  UniqueFd fd(ioRetry([&] { return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }));
  if (!fd.valid()) return 0;
  char text[24] = {};
  ssize_t n = ioRead(fd.get(), text, sizeof text - 1);
  return n > 0 ? std::strtol(text, nullptr, 10) : 0;
}

// The new value goes to a file of its own that replaces the counter in one step, so that a
// reader sees the old value or the new one, never a part of one.
long generationRaise(const char* name) {
  std::string path = counterPath(name);
  if (path.empty()) return -1;
  std::string key = std::string("generation ") + name;
  FileLock lock;
  fileLockTake(lock, key.c_str());
  long next = generationRead(name) + 1;
  std::string temporary = path + ".new";
  UniqueFd fd(ioRetry([&] { return open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  if (!fd.valid()) return -1;
  char text[24];
  int length = std::snprintf(text, sizeof text, "%ld\n", next);
  bool written = ioWrite(fd.get(), text, size_t(length)) == length && ioRetry([&] { return fsync(fd.get()); }) == 0;
  fd.reset();
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return -1;
  }
  return next;
}
