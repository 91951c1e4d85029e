/*
 * Puts system calls behind ioRetry and descriptors in a UniqueFd, which closes them on every way
 * out. ioReadSecretFile builds on both and judges the descriptor it has opened, so the file
 * checked is the file read. ioPathInside compares text alone and needs both paths resolved
 * beforehand.
 */
#include "platform/io.h"

#include <fcntl.h>
#include <sys/stat.h>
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
  // The slash test keeps siblings out: for root /srv/a, the path /srv/ab matches in six
  // characters, but its next one is b.
  return real == rootReal ||
         (real.size() > rootReal.size() && real.compare(0, rootReal.size(), rootReal) == 0 &&
          real[rootReal.size()] == '/');
}

IoFileCheck ioReadSecretFile(const std::string& path, size_t limitBytes, bool ownerOnly, std::string* text) {
  text->clear();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return IoFileCheck::missing;
    if (errno == ENXIO) return IoFileCheck::notRegular;  // a socket
    return IoFileCheck::unreadable;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return IoFileCheck::unreadable;
  if (!S_ISREG(st.st_mode)) return IoFileCheck::notRegular;
  if (ownerOnly && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) return IoFileCheck::tooOpen;
  char buf[4096];
  // A pass may overshoot: with a limit of 5000 the text grows to 4096, then 8192, and is cut to
  // 5001, the extra byte showing the caller that the file is too long.
  while (text->size() <= limitBytes) {
    ssize_t n = ioRead(fd.get(), buf, sizeof buf);
    if (n < 0) return IoFileCheck::unreadable;
    if (n == 0) break;
    text->append(buf, size_t(n));
  }
  if (text->size() > limitBytes + 1) text->resize(limitBytes + 1);
  return IoFileCheck::ok;
}
