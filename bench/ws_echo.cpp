// The least a WebSocket server can do, for benchmarks: a floor to hold a browser's page against.
// Serves WebSockets on 127.0.0.1:PORT, each on its own blocking socket and thread: every
// binary message the page sends is answered at once by one binary message, the same bytes
// (REPLY 0) or REPLY bytes (a block of a file, as a host sending one would answer its ACK).
//
//   ws_echo PORT [REPLY]
//
// A request with a WebSocket key is taken as the upgrade (no origin, no path), any other gets an
// empty page for the script to run in: this is no server for anything else.
#include <arpa/inet.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

bool writeAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// One unmasked frame, as a server sends it.
bool sendFrame(int fd, unsigned opcode, const char* data, size_t n) {
  std::string frame;
  frame += char(0x80 | opcode);
  if (n < 126) {
    frame += char(n);
  } else {
    frame += char(126);
    frame += char(n >> 8);
    frame += char(n & 0xff);
  }
  frame.append(data, n);
  return writeAll(fd, frame.data(), frame.size());
}

// The handshake's answer to the request's key.
std::string acceptOf(const std::string& request) {
  const char name[] = "Sec-WebSocket-Key:";
  size_t at = request.find(name);
  if (at == std::string::npos) return std::string();
  at += sizeof name - 1;
  while (request[at] == ' ') ++at;
  std::string key = request.substr(at, request.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[20];
  lws_SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  char text[64];
  lws_b64_encode_string(reinterpret_cast<const char*>(digest), 20, text, sizeof text);
  return text;
}

void serve(int fd, size_t replyBytes) {
  std::string in;
  char buf[65536];
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, size_t(n));
  }
  if (in.find("Sec-WebSocket-Key:") == std::string::npos) {  // the empty page the script runs in
    static const char page[] = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 15\r\n"
                               "Connection: close\r\n\r\n<html></html>\r\n";
    writeAll(fd, page, sizeof page - 1);
    return;
  }
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + acceptOf(in) + "\r\n\r\n";
  if (!writeAll(fd, answer.data(), answer.size())) return;
  in.erase(0, in.find("\r\n\r\n") + 4);
  std::string reply(replyBytes, 'x');
  for (;;) {
    for (;;) {
      if (in.size() < 6) break;
      const unsigned char* p = reinterpret_cast<const unsigned char*>(in.data());
      unsigned opcode = p[0] & 0x0f;
      size_t len = p[1] & 0x7f, at = 2;
      if (len == 126) {
        len = size_t(p[2]) << 8 | p[3];
        at = 4;
      } else if (len == 127) {
        return;  // nothing this large is sent here
      }
      if (in.size() < at + 4 + len) break;
      const unsigned char* mask = p + at;
      std::string payload = in.substr(at + 4, len);
      for (size_t i = 0; i < len; ++i) payload[i] = char(payload[i] ^ mask[i % 4]);
      in.erase(0, at + 4 + len);
      if (opcode == 0x8) {
        sendFrame(fd, 0x8, payload.data(), payload.size());
        return;
      }
      if (opcode == 0x9) {
        sendFrame(fd, 0xA, payload.data(), payload.size());
        continue;
      }
      const std::string& out = replyBytes ? reply : payload;
      if (!sendFrame(fd, 0x2, out.data(), out.size())) return;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, size_t(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ws_echo PORT [REPLY]\n");
    return 2;
  }
  size_t replyBytes = argc > 2 ? size_t(std::atol(argv[2])) : 0;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::atoi(argv[1])));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener, 8) != 0) return 1;
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // (a browser may open a connection ahead that carries no request for a while)
    std::thread([fd, replyBytes] {
      serve(fd, replyBytes);
      close(fd);
    }).detach();
  }
}
