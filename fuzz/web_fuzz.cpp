// The WEB front from a client's side, over a real TCP connection to a line on loopback whose
// modem runs (its host reads what it says, but nobody answers its rings). The first byte
// chooses what the rest is:
//   even: an HTTP request from its request line on (the page's files, methods, headers);
//   odd: WebSocket frames after an upgrade to /line that the front takes.
// Then the client sends no more. Whatever came, the line answers in HTTP or not at all, closes
// the connection within its limits, and serves nothing from outside the page's directory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "fronts/web_line.h"
#include "fuzz_check.h"
#include "serial/serial.h"
#include "support/fake_platform.h"

namespace {

constexpr int handshakeLimitMs = 2000;
constexpr int closeSlackMs = 8000;  // the line's own pace: a poll slice ending, a busy machine
const char outsideMark[] = "NOT-A-FILE-OF-THE-PAGE";

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

SystemLogRecorder& quietLog() {
  static SystemLogRecorder recorder;
  return recorder;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

SerialPort* theSerial = nullptr;

// The line's TCP port: a page with a file in a folder, and a file beside the page that is none
// of its own.
int thePort() {
  quietLog();
  static int port = [] {
    static char directory[] = "/tmp/corvella-web-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(directory) != nullptr);
    std::string page = std::string(directory) + "/page";
    FUZZ_CHECK(mkdir(page.c_str(), 0700) == 0 && mkdir((page + "/assets").c_str(), 0700) == 0);
    writeFile(page + "/index.html", "<p>the page</p>");
    writeFile(page + "/assets/app.js", "let a = 1;");
    writeFile(std::string(directory) + "/secret.html", outsideMark);
    writeFile(std::string(directory) + "/secret.js", outsideMark);
    symlink("../secret.html", (page + "/link.html").c_str());
    WebLineOptions o;
    o.modem.address = "127.0.0.1";
    o.modem.port = 0;
    o.pageDirectory = page;
    o.handshakeLimitMs = handshakeLimitMs;
    Status failure;
    LineDevicePtr line = webLineOpen(platform(), o, &failure);
    FUZZ_CHECK(line != nullptr);
    int tcpPort = webLinePort(line.get());
    theSerial = serialOpenDevice(platform(), std::move(line), true);
    FUZZ_CHECK(theSerial != nullptr);
    return tcpPort;
  }();
  return port;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  FUZZ_CHECK(r == 0 || errno == EINPROGRESS);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int port = thePort();
  // The host takes what its modem told it (the RINGs) as a host waiting for a call does: a
  // modem whose host takes nothing reads its caller no more, as on any line.
  uint8_t said[4096];
  while (serialGetWaiting(theSerial, said, sizeof said) > 0) {
  }
  bool frames = data[0] & 1;
  std::string toSend;
  if (frames)
    toSend = "GET /line HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
             "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  toSend.append(reinterpret_cast<const char*>(data + 1), size - 1);
  int fd = connectTo(port);

  // Sends while taking what the line answers, so that neither side waits on a full socket;
  // then the end of the client's sending, and the line must close.
  int64_t deadline = nowMs() + handshakeLimitMs + closeSlackMs;
  size_t sent = 0;
  bool closed = false, shut = false;
  char buf[65536];
  std::string answer;
  while (!closed) {
    if (sent == toSend.size() && !shut) {
      shutdown(fd, SHUT_WR);
      shut = true;
    }
    int64_t left = deadline - nowMs();
    FUZZ_CHECK(left > 0);
    pollfd p = {fd, short(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, int(left)) < 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0 && answer.size() < (1u << 20)) answer.append(buf, size_t(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) closed = true;
    }
    if (!closed && !shut && (p.revents & POLLOUT)) {
      ssize_t n = send(fd, toSend.data() + sent, toSend.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) sent = toSend.size();  // the line has gone
    }
  }
  close(fd);
  FUZZ_CHECK(answer.empty() || answer.compare(0, 7, "HTTP/1.") == 0);
  FUZZ_CHECK(answer.find(outsideMark) == std::string::npos);
  return 0;
}
