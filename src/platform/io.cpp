#include "platform/io.h"

#include <unistd.h>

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
