// Line throughput: bytes per second through the serial driver and the virtual modem, against a
// plain socat relay of the same bytes on loopback in the same run.
//
//   line_throughput [MEGABYTES]      (8 by default)
//
//   out:  serialPut (serialSendWatched) -> transmit ring -> I/O thread -> virtual modem -> TCP -> sink
//   in:   source -> TCP -> virtual modem -> I/O thread -> receive ring -> serialGet
//   socat: source -> TCP -> socat -> TCP -> sink
// Both the raw TCP modem and the telnet modem are measured (the data holds no 0xFF and no CR,
// so telnet passes it unchanged and the byte counts match).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fronts/line_front.h"
#include "serial/line_device.h"
#include "serial/serial.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < 200; ++i) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    close(fd);
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    usleep(10000);
  }
  close(fd);
  return -1;
}

int listenAny(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 4);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

void sendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

// Reads until count bytes came (after `skip` bytes of preamble); the count read.
size_t readCount(int fd, size_t count) {
  char buf[65536];
  size_t got = 0;
  while (got < count) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  return got;
}

// Reads until `want` has come.
bool hostHears(SerialPort* port, const std::string& want) {
  std::string heard;
  while (heard.find(want) == std::string::npos) {
    int b = serialGetTimed(port, 5000);
    if (b < 0) return false;
    heard.push_back(char(b));
  }
  return true;
}

struct Figures {
  double out = 0, in = 0;
};

Figures throughModem(bool telnet, const std::string& data) {
  VirtualModemOptions o;
  o.telnet = telnet;
  o.port = 0;
  LineDevicePtr device = virtualModemOpen(platform(), o);
  int tcpPort = virtualModemPort(device.get());
  SerialPort* port = serialOpenDevice(platform(), std::move(device), true);
  serialSetLine(port, 38400, 'N', 8, 1);
  int caller = connectTo(tcpPort);
  int one = 1;
  setsockopt(caller, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Figures f;
  if (!hostHears(port, "RING")) return f;
  for (char c : std::string("ATA\r")) serialSendWatched(port, uint8_t(c), nullptr);
  if (!hostHears(port, "CONNECT 38400\r\n")) return f;
  if (telnet) {
    // The caller agrees to binary both ways, then the opening negotiation is out of the way.
    sendAll(caller, "\xFF\xFD\x01\xFF\xFD\x03\xFF\xFD" + std::string(1, '\0') + "\xFF\xFB" + std::string(1, '\0'));
    std::string pre;
    char buf[64];
    while (pre.size() < 12) {
      ssize_t n = recv(caller, buf, sizeof buf, 0);
      if (n <= 0) break;
      pre.append(buf, size_t(n));
    }
  }

  size_t sunk = 0;
  auto t0 = Clock::now();
  std::thread sink([&] { sunk = readCount(caller, data.size()); });
  for (char c : data) serialSendWatched(port, uint8_t(c), nullptr);
  sink.join();
  f.out = double(sunk) / since(t0);

  std::thread source([&] { sendAll(caller, data); });
  t0 = Clock::now();
  size_t got = 0;
  while (got < data.size()) {
    if (serialGet(port) >= 0) ++got;
    else if (serialGetTimed(port, 3000) >= 0) ++got;
    else break;
  }
  f.in = double(got) / since(t0);
  source.join();
  if (sunk != data.size() || got != data.size())
    std::fprintf(stderr, "short: out %zu in %zu of %zu\n", sunk, got, data.size());
  close(caller);
  serialClose(port);
  return f;
}

double throughSocat(const std::string& data) {
  int sinkPort = 0;
  int sinkListen = listenAny(&sinkPort);
  int probePort = 0;
  close(listenAny(&probePort));  // a port that was free a moment ago
  pid_t pid = fork();
  if (pid == 0) {
    std::string from = "TCP-LISTEN:" + std::to_string(probePort) + ",bind=127.0.0.1,reuseaddr";
    std::string to = "TCP:127.0.0.1:" + std::to_string(sinkPort);
    execlp("socat", "socat", from.c_str(), to.c_str(), (char*)nullptr);
    _exit(127);
  }
  int source = connectTo(probePort);
  int sink = accept(sinkListen, nullptr, nullptr);
  size_t sunk = 0;
  auto t0 = Clock::now();
  std::thread reader([&] { sunk = readCount(sink, data.size()); });
  sendAll(source, data);
  reader.join();
  double rate = double(sunk) / since(t0);
  close(source);
  close(sink);
  close(sinkListen);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc >= 2 ? size_t(std::atoi(argv[1])) : 8;
  std::string data(megabytes << 20, '\0');
  unsigned x = 12345;
  for (char& c : data) {
    x = x * 1103515245 + 12345;
    unsigned char b = (unsigned char)(x >> 16);
    c = char(b == 0xFF || b == '\r' ? 'x' : b);
  }
  double socat = throughSocat(data);
  Figures raw = throughModem(false, data);
  Figures tel = throughModem(true, data);
  auto line = [&](const char* what, double rate) {
    std::printf("  %-34s %8.1f MB/s  %5.0f %% of socat\n", what, rate / 1e6, 100.0 * rate / socat);
  };
  std::printf("%zu MiB each way on loopback\n", megabytes);
  std::printf("  %-34s %8.1f MB/s\n", "socat relay", socat / 1e6);
  line("serialPut -> TCP modem -> sink", raw.out);
  line("source -> TCP modem -> serialGet", raw.in);
  line("serialPut -> telnet modem -> sink", tel.out);
  line("source -> telnet modem -> serialGet", tel.in);
  return 0;
}
