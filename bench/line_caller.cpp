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
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int lineFd = 0;
constexpr unsigned char iac = 255;

double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Telnet input state: bytes of a command still to skip.
struct TelnetIn {
  int state = 0;  // 0 data, 1 after IAC, 2 option byte, 3 in SB, 4 IAC in SB
  void filter(const unsigned char* in, size_t n, std::string* out) {
    for (size_t i = 0; i < n; ++i) {
      unsigned char c = in[i];
      switch (state) {
        case 0:
          if (c == iac) state = 1;
          else out->push_back(char(c));
          break;
        case 1:
          if (c == iac) { out->push_back(char(c)); state = 0; }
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

// Writes what it can of pending to the socket fd; false when it failed (no SIGPIPE: the
// program may end while the host's closing text is still on its way).
bool flushSome(int fd, std::string* pending) {
  while (!pending->empty()) {
    ssize_t n = send(fd, pending->data(), pending->size(), MSG_NOSIGNAL);
    if (n > 0) {
      pending->erase(0, size_t(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    return false;
  }
  return true;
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

  std::string toProgram, toHost;
  TelnetIn in;
  double firstRequestMs = -1, firstAnswerMs = -1;
  bool programOpen = true, lineOpen = true;
  unsigned char buf[65536];
  while (programOpen) {
    pollfd p[2] = {{lineFd, short(POLLIN | (toHost.empty() ? 0 : POLLOUT)), 0},
                   {program, short(POLLIN | (toProgram.empty() ? 0 : POLLOUT)), 0}};
    if (!lineOpen) p[0].fd = -1;
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(lineFd, buf, sizeof buf);
      if (n > 0) {
        if (firstRequestMs >= 0 && firstAnswerMs < 0) firstAnswerMs = nowMs();
        if (telnet) in.filter(buf, size_t(n), &toProgram);
        else toProgram.append(reinterpret_cast<char*>(buf), size_t(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        lineOpen = false;
        shutdown(program, SHUT_WR);
      }
    }
    if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = read(program, buf, sizeof buf);
      if (n > 0) {
        if (firstRequestMs < 0) firstRequestMs = nowMs();
        for (ssize_t i = 0; i < n; ++i) {
          toHost.push_back(char(buf[i]));
          if (telnet && buf[i] == iac) toHost.push_back(char(iac));
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        programOpen = false;
      }
    }
    if (lineOpen && !flushSome(lineFd, &toHost)) lineOpen = false;
    if (!flushSome(program, &toProgram)) toProgram.clear();
  }
  // The program's last bytes (its final ACK, say) still go to the host.
  fcntl(lineFd, F_SETFL, fcntl(lineFd, F_GETFL) & ~O_NONBLOCK);
  if (lineOpen) flushSome(lineFd, &toHost);
  int status = 0;
  waitpid(child, &status, 0);
  if (firstAnswerMs >= 0) std::fprintf(stderr, "first answer after %.1f ms\n", firstAnswerMs - firstRequestMs);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
