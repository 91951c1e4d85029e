// Owners of the system's descriptors and streams, and the one way to call the system again when
// a signal interrupts it.
#pragma once
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>

// Runs a system call again while a signal interrupts it (-1 with EINTR); its result.
template <typename Call>
auto ioRetry(Call call) -> decltype(call()) {
  decltype(call()) r;
  do r = call();
  while (r < 0 && errno == EINTR);
  return r;
}

// read and write, again after EINTR.
ssize_t ioRead(int fd, void* buffer, size_t count);
ssize_t ioWrite(int fd, const void* buffer, size_t count);

// The text of a system error number, as the operator is shown it.
const char* ioErrorText(int error);

// Where a path really leads, links followed; empty when it leads nowhere.
std::string ioRealPath(const std::string& path);
// True when real (a path as ioRealPath gives it) is rootReal or lies below it.
bool ioPathInside(const std::string& real, const std::string& rootReal);

// How ioReadSecretFile found a key or certificate file.
enum class IoFileCheck { ok, missing, unreadable, notRegular, tooOpen };
// Reads a key or certificate that the host did not make itself, up to limitBytes + 1 bytes (a
// longer file is none of ours): opened without waiting (a FIFO would hold the start for good,
// and its writer would choose the contents), taken only as a regular file, and with ownerOnly
// only when neither group nor others may use it. ok, or what is wrong (errno kept for
// missing and unreadable).
IoFileCheck ioReadSecretFile(const std::string& path, size_t limitBytes, bool ownerOnly, std::string* text);

// A descriptor closed with its owner; -1 owns nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A stdio stream closed with its owner.
struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<FILE, FileCloser>;
