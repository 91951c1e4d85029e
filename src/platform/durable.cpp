#include "platform/durable.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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

}  // namespace

int durableReplace(const char* fromDosPath, const char* toDosPath) {
  if (dosReplace(fromDosPath, toDosPath) != 0) return -1;
  std::string to;
  if (dosResolve(toDosPath, &to) == 0) syncParentDirectory(to);
  return 0;
}

int durableRemove(const char* dosPath) {
  std::string path;
  if (dosResolve(dosPath, &path) != 0) return errno == ENOENT ? 0 : -1;
  if (dosRemove(dosPath) != 0) return -1;
  syncParentDirectory(path);
  return 0;
}
