#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/dosfs.h"

namespace {

constexpr const char* lockFileName = ".corvella-locks";
constexpr int bootDriveIndex = 2;  // C:
constexpr uint64_t lockBytes = uint64_t(1) << 30;

// FNV-1a: the byte of the lock file that stands for key.
off_t keyOffset(const char* key) {
  uint64_t hash = 14695981039346656037ull;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) {
    hash ^= *p;
    hash *= 1099511628211ull;
  }
  return off_t(hash % lockBytes);
}

}  // namespace

int fileLockTake(FileLock& lock, const char* key) {
  fileLockRelease(lock);
  const std::string& root = dosCurrentTable().drives[bootDriveIndex].hostRoot;
  if (root.empty()) return -1;
  std::string path = root + "/" + lockFileName;
  UniqueFd fd(ioRetry([&] { return open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600); }));
  if (!fd.valid()) return -1;
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = keyOffset(key);
  range.l_len = 1;
  if (ioRetry([&] { return fcntl(fd.get(), F_OFD_SETLKW, &range); }) != 0) return -1;
  lock.fd = std::move(fd);
  return 0;
}

// Closing the lock file's last descriptor of this open file description gives the lock back.
void fileLockRelease(FileLock& lock) { lock.fd.reset(); }
