// A WebSocket caller of the WEB line for benchmarks, with no cost of its own to speak of: relays
// between a stream socket on its standard input and output and a WebSocket to
// ws://127.0.0.1:PORT/line, as a browser's page would.
//
//   ws_caller PORT
//
// The bytes read go out as one masked binary message a read; binary messages that arrive are
// written back as they are, pings are answered, a text message goes to standard error. Exits 0
// when the line closes the WebSocket.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int localFd = 0;  // and 1: one socket
constexpr size_t chunkBytes = 65536;

bool writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      pollfd pf{fd, POLLOUT, 0};
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && poll(&pf, 1, 10000) > 0) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// One masked frame (the mask is zero: the payload goes as it is).
bool sendFrame(int fd, unsigned opcode, const char* data, size_t n) {
  unsigned char head[14];
  size_t h = 0;
  head[h++] = 0x80 | opcode;
  if (n < 126) {
    head[h++] = 0x80 | n;
  } else if (n < 65536) {
    head[h++] = 0x80 | 126;
    head[h++] = n >> 8;
    head[h++] = n & 0xff;
  } else {
    head[h++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) head[h++] = (uint64_t(n) >> shift) & 0xff;
  }
  std::memset(head + h, 0, 4);
  h += 4;
  std::string frame(reinterpret_cast<char*>(head), h);
  frame.append(data, n);
  return writeAll(fd, frame.data(), frame.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ws_caller PORT\n");
    return 2;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string request = "GET /line HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!writeAll(fd, request.data(), request.size())) return 1;
  std::string in;
  char buf[chunkBytes];
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return 1;
    in.append(buf, size_t(n));
  }
  if (in.compare(0, 12, "HTTP/1.1 101") != 0) return 1;
  in.erase(0, in.find("\r\n\r\n") + 4);

  for (;;) {
    // Whole frames from the line.
    for (;;) {
      if (in.size() < 2) break;
      const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
      unsigned opcode = p[0] & 0x0f;
      size_t len = p[1] & 0x7f, at = 2;
      if (len == 126) {
        if (in.size() < 4) break;
        len = size_t(p[2]) << 8 | p[3];
        at = 4;
      } else if (len == 127) {
        if (in.size() < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | p[2 + i];
        at = 10;
      }
      if (in.size() < at + len) break;
      const char* payload = in.data() + at;
      if (opcode == 0x0 || opcode == 0x2) {
        if (!writeAll(1, payload, len)) return 1;
      } else if (opcode == 0x1) {
        std::fprintf(stderr, "text %.*s\n", int(len), payload);
      } else if (opcode == 0x9) {
        sendFrame(fd, 0xA, payload, len);
      } else if (opcode == 0x8) {
        sendFrame(fd, 0x8, payload, len);
        return 0;
      }
      in.erase(0, at + len);
    }
    pollfd p[2] = {{localFd, POLLIN, 0}, {fd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return 1;
    if (p[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(localFd, buf, sizeof buf);
      if (n <= 0) {
        sendFrame(fd, 0x8, "\x03\xe8", 2);
        return 0;
      }
      if (!sendFrame(fd, 0x2, buf, size_t(n))) return 1;
    }
    if (p[1].revents & (POLLIN | POLLHUP)) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return 1;
      in.append(buf, size_t(n));
    }
  }
}
