// The SSH front before a session exists: the input is what a client sends from the start of
// its connection (version line, key exchange, anything), over a socket pair handed to the
// line as an accepted caller; then the client sends no more. Whatever came, the line answers
// with its version line, closes the connection within its handshake limit and serves the next
// one.
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

#include "fronts/ssh_line.h"
#include "fuzz_check.h"
#include "support/fake_platform.h"

namespace {

constexpr int handshakeLimitMs = 2000;
constexpr int closeSlackMs = 3000;  // the line's own pace: reaping, a poll slice ending
constexpr size_t versionChars = 64;

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The line's system log lines stay in the run (one for each input), not in the machine's log.
SystemLogRecorder& quietLog() {
  static SystemLogRecorder recorder;
  return recorder;
}

LineDevice* theLine() {
  quietLog();
  static LineDevicePtr line = [] {
    static char directory[] = "/tmp/corvella-ssh-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(directory) != nullptr);
    SshLineOptions o;
    o.keyPath = std::string(directory) + "/SSHHOST.KEY";
    o.modem.address = "127.0.0.1";
    o.modem.port = 0;
    o.handshakeLimitMs = handshakeLimitMs;
    o.limits.total = 16;
    Status failure;
    LineDevicePtr opened = sshLineOpen(platform(), o, &failure);
    FUZZ_CHECK(opened != nullptr);
    // The line holds its key from the open on; a run that ends at its time limit leaves nothing.
    unlink(o.keyPath.c_str());
    rmdir(directory);
    return opened;
  }();
  return line.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LineDevice* line = theLine();
  quietLog().lines.clear();
  int pair[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) == 0);
  FUZZ_CHECK(sshLineTakeCaller(line, pair[1]) == 0);
  close(pair[1]);

  // Sends the input while taking what the line answers, so that neither side waits on a full
  // socket; then the end of the client's sending, and the line must close.
  int64_t deadline = nowMs() + handshakeLimitMs + closeSlackMs;
  size_t sent = 0;
  bool closed = false, shut = false;
  char buf[65536];
  std::string answer;
  while (!closed) {
    if (sent == size && !shut) {
      shutdown(pair[0], SHUT_WR);
      shut = true;
    }
    int64_t left = deadline - nowMs();
    FUZZ_CHECK(left > 0);
    pollfd p = {pair[0], short(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, int(left)) < 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(pair[0], buf, sizeof buf, 0);
      if (n > 0 && answer.size() < versionChars) answer.append(buf, size_t(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed = true;
    }
    if (!closed && !shut && (p.revents & POLLOUT)) {
      ssize_t n = send(pair[0], data + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) sent = size;  // the line has gone
    }
  }
  close(pair[0]);
  // The line speaks first, with its version line; or, with no room for a caller, not at all.
  FUZZ_CHECK(answer.empty() || answer.compare(0, 8, "SSH-2.0-") == 0);
  return 0;
}
