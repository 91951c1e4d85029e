#include "platform/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "platform/dosfs.h"
#include "platform/io.h"

namespace {

// Forces the entries of the directory that holds hostPath to the disk.
void syncParentDirectory(const std::string& hostPath) {
  std::string::size_type slash = hostPath.rfind('/');
  std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : hostPath.substr(0, slash);
  UniqueFd fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return;
  ioRetry([&] { return fsync(fd.get()); });
}

// A replaced file this large has its blocks given back by another thread: freeing them takes
// the file system tens of milliseconds for a 100 MB log, which the rename would otherwise wait
// for. The rename is on the disk before the replaced file is let go, and a crash meanwhile
// leaves only an orphan that the file system frees when it mounts.
constexpr off_t freeAsideBytes = 1 << 20;

void letGo(UniqueFd fd) {
  if (!fd.valid()) return;
  struct stat st;
  if (fstat(fd.get(), &st) == 0 && st.st_size >= freeAsideBytes && st.st_nlink == 0) {
    try {
      // The thread owns the descriptor from here and closes it.
      std::thread([held = std::move(fd)]() mutable { held.reset(); }).detach();
      return;
    } catch (const std::system_error&) {
    }
  }
}

}  // namespace

int durableReplace(const char* fromDosPath, const char* toDosPath) {
  std::string to;
  bool resolved = dosResolve(toDosPath, &to) == 0;
  // Held open across the rename, so that the rename does not free the old file's blocks.
  UniqueFd old(resolved ? open(to.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK) : -1);
  if (dosReplace(fromDosPath, toDosPath) != 0) return -1;
  if (resolved || dosResolve(toDosPath, &to) == 0) syncParentDirectory(to);
  letGo(std::move(old));
  return 0;
}

int durableRemove(const char* dosPath) {
  std::string path;
  if (dosResolve(dosPath, &path) != 0) return errno == ENOENT ? 0 : -1;
  if (dosRemove(dosPath) != 0) return -1;
  syncParentDirectory(path);
  return 0;
}
