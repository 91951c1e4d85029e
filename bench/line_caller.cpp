// The caller's end of a transfer benchmark: runs a transfer program (rx, sx, rz, sz) on one end
// of a socket pair and relays its bytes to and from a connection to the host, given as its
// standard input, as a terminal program would.
//
//   line_caller raw|telnet PROGRAM ARGS...
//
// telnet: the host's telnet commands are taken out and its doubled 0xFF made single; the
// program's 0xFF go out doubled. raw: the bytes pass unchanged. Exits with the program's exit
// status once it ended and its last bytes went out. On standard error it reports the time from
// the program's first byte to the host's first byte after it ("first answer after N ms").
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

constexpr int lineFd = 0;
constexpr unsigned char iac = 255;
constexpr size_t chunkBytes = 65536;

double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Bytes on their way to one side. Each read is written on at once, so the buffer is empty at
// nearly every turn and the relay costs one read and one write per piece; what the other side
// had no room for waits here (and its side is not read meanwhile).
struct Pending {
  unsigned char data[2 * chunkBytes + 2];  // a chunk with every 0xFF doubled
  size_t from = 0, to = 0;
  bool empty() const { return from == to; }
  // False when the fd failed (no SIGPIPE: the program may end while the host's closing text
  // is still on its way).
  bool flush(int fd) {
    while (from < to) {
      ssize_t n = send(fd, data + from, to - from, MSG_NOSIGNAL);
      if (n > 0) {
        from += size_t(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
      return false;
    }
    from = to = 0;
    return true;
  }
};

// Telnet input state: bytes of a command still to skip.
struct TelnetIn {
  int state = 0;  // 0 data, 1 after IAC, 2 option byte, 3 in SB, 4 IAC in SB
  void filter(const unsigned char* in, size_t n, Pending* out) {
    size_t i = 0;
    while (i < n) {
      if (state == 0) {
        // Plain data up to the next IAC goes in one copy.
        const void* at = std::memchr(in + i, iac, n - i);
        size_t run = at ? size_t(static_cast<const unsigned char*>(at) - in) - i : n - i;
        std::memcpy(out->data + out->to, in + i, run);
        out->to += run;
        i += run;
        if (i < n) {
          state = 1;
          ++i;
        }
        continue;
      }
      unsigned char c = in[i++];
      switch (state) {
        case 1:
          if (c == iac) { out->data[out->to++] = iac; state = 0; }
          else if (c >= 251 && c <= 254) state = 2;
          else if (c == 250) state = 3;
          else state = 0;
          break;
        case 2: state = 0; break;
        case 3: if (c == iac) state = 4; break;
        case 4: state = c == 240 ? 0 : 3; break;
      }
    }
  }
};

void escapeOut(const unsigned char* in, size_t n, Pending* out) {
  for (size_t i = 0; i < n;) {
    const void* at = std::memchr(in + i, iac, n - i);
    size_t run = at ? size_t(static_cast<const unsigned char*>(at) - in) + 1 - i : n - i;
    std::memcpy(out->data + out->to, in + i, run);
    out->to += run;
    i += run;
    if (at) out->data[out->to++] = iac;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: line_caller raw|telnet PROGRAM ARGS...\n");
    return 2;
  }
  bool telnet = std::strcmp(argv[1], "telnet") == 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 2;
  pid_t child = fork();
  if (child == 0) {
    dup2(pair[1], 0);
    dup2(pair[1], 1);
    close(pair[0]);
    close(pair[1]);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  close(pair[1]);
  int program = pair[0];
  fcntl(program, F_SETFL, fcntl(program, F_GETFL) | O_NONBLOCK);
  fcntl(lineFd, F_SETFL, fcntl(lineFd, F_GETFL) | O_NONBLOCK);
  // A short answer (an ACK) leaves at once instead of waiting for the last segment's ACK (a
  // socket pair ignores this).
  int on = 1;
  setsockopt(lineFd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  static Pending toProgram, toHost;
  TelnetIn in;
  double firstRequestMs = -1, firstAnswerMs = -1;
  bool programOpen = true, lineOpen = true;
  static unsigned char buf[chunkBytes];
  while (programOpen) {
    // A side is read only while what came from it before is gone.
    pollfd p[2] = {{lineFd, short((toProgram.empty() ? POLLIN : 0) | (toHost.empty() ? 0 : POLLOUT)), 0},
                   {program, short((toHost.empty() ? POLLIN : 0) | (toProgram.empty() ? 0 : POLLOUT)), 0}};
    if (!lineOpen) p[0].fd = -1;
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (toProgram.empty() && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(lineFd, buf, sizeof buf);
      if (n > 0) {
        if (firstRequestMs >= 0 && firstAnswerMs < 0) firstAnswerMs = nowMs();
        if (telnet) {
          in.filter(buf, size_t(n), &toProgram);
        } else {
          std::memcpy(toProgram.data, buf, size_t(n));
          toProgram.to = size_t(n);
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        lineOpen = false;
        shutdown(program, SHUT_WR);
      }
    }
    if (toHost.empty() && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(program, buf, sizeof buf);
      if (n > 0) {
        if (firstRequestMs < 0) firstRequestMs = nowMs();
        if (telnet) {
          escapeOut(buf, size_t(n), &toHost);
        } else {
          std::memcpy(toHost.data, buf, size_t(n));
          toHost.to = size_t(n);
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        programOpen = false;
      }
    }
    if (lineOpen && !toHost.empty() && !toHost.flush(lineFd)) lineOpen = false;
    if (!toProgram.empty() && !toProgram.flush(program)) toProgram.from = toProgram.to = 0;
  }
  // The program's last bytes (its final ACK, say) still go to the host.
  fcntl(lineFd, F_SETFL, fcntl(lineFd, F_GETFL) & ~O_NONBLOCK);
  if (lineOpen) toHost.flush(lineFd);
  int status = 0;
  waitpid(child, &status, 0);
  if (firstAnswerMs >= 0) std::fprintf(stderr, "first answer after %.1f ms\n", firstAnswerMs - firstRequestMs);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
