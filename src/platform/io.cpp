/*
 * Retries interrupted reads and writes through ioRetry, closes owned descriptors and compares
 * resolved paths.
 */
#include "platform/io.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

ssize_t ioRead(int fd, void* buffer, size_t count) {
  return ioRetry([&] { return ::read(fd, buffer, count); });
}

ssize_t ioWrite(int fd, const void* buffer, size_t count) {
  return ioRetry([&] { return ::write(fd, buffer, count); });
}

const char* ioErrorText(int error) { return std::strerror(error); }

void UniqueFd::reset(int fd) {
  // Passing the descriptor already held leaves it open; closing it would store a dead number.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

std::string ioRealPath(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  if (!r) return std::string();
  std::string s(r);
  std::free(r);
  return s;
}

bool ioPathInside(const std::string& real, const std::string& rootReal) {
  if (rootReal == "/") return !real.empty() && real[0] == '/';
  // The slash after the prefix matters: with root /srv/a, /srv/a/b is inside but /srv/ab is not.
  return real == rootReal ||
         (real.size() > rootReal.size() && real.compare(0, rootReal.size(), rootReal) == 0 &&
          real[rootReal.size()] == '/');
}
