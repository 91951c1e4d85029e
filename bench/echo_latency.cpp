// Keystroke echo latency: the time from a caller's byte to its echo arriving back at the
// caller, over 1000 keystrokes. Each keystroke is one letter (timed) followed by DEL, whose
// erasure is awaited untimed, so the field never fills and the input never ends.
//
//   echo_latency                 the line input on a real line: a pseudo-terminal behind the
//                                serial driver's tty device and I/O thread
//   echo_latency modem           the line input behind the built-in virtual modem: a telnet
//                                caller on loopback, RING, ATA, CONNECT, then a prompt
//   echo_latency HOST PORT       a running host over TCP (telnet), timed at its first-name prompt
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "fronts/line_front.h"
#include "fronts/line_open.h"
#include "line/call.h"
#include "line/dualconsole.h"
#include "line/modem.h"
#include "screen/screen.h"
#include "serial/serial.h"

namespace {

constexpr int keystrokes = 1000;
constexpr int replyTimeoutMs = 5000;
const char* const firstNamePrompt = "Enter First Name : ";

using Clock = std::chrono::steady_clock;

// Reads from fd until the bytes seen (telnet commands removed) end with want; false on a
// time-out or a closed line.
bool awaitText(int fd, const std::string& want, std::string* seen, bool telnet) {
  int iac = 0;  // bytes of a telnet command still to skip
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, replyTimeoutMs) <= 0) return false;
    unsigned char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      unsigned char c = buf[i];
      if (telnet) {
        if (iac > 0) {
          // IAC WILL/WONT/DO/DONT take one option byte more; IAC IAC is a data 0xFF.
          if (iac == 2 && c >= 251 && c <= 254) { iac = 1; continue; }
          if (iac == 2 && c == 255) { iac = 0; seen->push_back(char(c)); continue; }
          if (iac == 2 && c == 250) { iac = 3; continue; }  // subnegotiation until IAC SE
          if (iac == 3) { if (c == 255) iac = 4; continue; }
          if (iac == 4) { iac = c == 240 ? 0 : 3; continue; }
          iac = 0;
          continue;
        }
        if (c == 255) { iac = 2; continue; }
      }
      seen->push_back(char(c));
    }
    if (seen->size() >= want.size() && seen->compare(seen->size() - want.size(), want.size(), want) == 0)
      return true;
    if (seen->size() > 65536) seen->erase(0, seen->size() - 1024);
  }
}

bool writeAll(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, bytes, n);
    if (w <= 0) return false;
    bytes += w;
    n -= size_t(w);
  }
  return true;
}

// The caller's side: keystrokes, each timed until its echo is back. Empty on a failure.
std::vector<double> typeAndTime(int fd, bool telnet) {
  std::vector<double> micros;
  std::string seen;
  for (int i = 0; i < keystrokes; ++i) {
    char c = char('a' + i % 26);
    seen.clear();
    Clock::time_point sent = Clock::now();
    if (!writeAll(fd, &c, 1) || !awaitText(fd, std::string(1, c), &seen, telnet)) return {};
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
    seen.clear();
    if (!writeAll(fd, "\x7f", 1) || !awaitText(fd, "\b \b", &seen, telnet)) return {};
  }
  return micros;
}

void report(const char* what, std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[size_t(q * double(micros.size() - 1))]; };
  std::printf("echo latency, %s: %zu keystrokes, median %.1f us, p90 %.1f us, p99 %.1f us, max %.1f us\n",
              what, micros.size(), at(0.5), at(0.9), at(0.99), micros.back());
}

int benchPseudoTerminal() {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    std::perror("posix_openpt");
    return 1;
  }
  // The caller's end stays raw so that bytes pass unchanged.
  LineOptions pty;
  pty.tty = ptsname(master);
  static Config config{};
  static char response[responseBytes];
  static Screen screen;
  config.baudRate = 38400;
  Call call = callStart(config, response, serialOpen(platform(), pty), screen);
  if (!call.port) {
    std::fprintf(stderr, "cannot open %s\n", pty.tty.c_str());
    return 1;
  }
  serialSetLine(call.port, config.baudRate, 'N', 8, 1);

  std::atomic<bool> finished{false};
  std::vector<double> micros;
  std::thread caller([&] {
    micros = typeAndTime(master, false);
    finished = true;
    writeAll(master, "\r", 1);
  });
  char line[61];
  while (!finished) readLine(call, 60, line, echoPlain, 60000);
  caller.join();
  serialClose(call.port);
  close(master);
  if (micros.empty()) {
    std::fprintf(stderr, "no echo\n");
    return 1;
  }
  report("line input on a pseudo-terminal", micros);
  return 0;
}

int connectTo(const char* host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1 || connect(fd, (sockaddr*)&a, sizeof a) != 0) {
    std::perror("connect");
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int benchVirtualModem() {
  VirtualModemOptions options;
  options.port = 0;
  LineDevicePtr modem = virtualModemOpen(platform(), options);
  if (!modem) {
    std::fprintf(stderr, "cannot open the virtual modem\n");
    return 1;
  }
  int tcpPort = virtualModemPort(modem.get());
  static Config config{};
  static char response[responseBytes];
  static Screen screen;
  config.baudRate = 38400;
  Call call = callStart(config, response, serialOpenDevice(platform(), std::move(modem), true), screen);
  serialSetLine(call.port, config.baudRate, 'N', 8, 1);

  std::atomic<bool> finished{false};
  std::vector<double> micros;
  std::thread caller([&] {
    int fd = connectTo("127.0.0.1", tcpPort);
    std::string seen;
    if (fd >= 0 && awaitText(fd, "Name: ", &seen, true)) micros = typeAndTime(fd, true);
    finished = true;
    if (fd >= 0) {
      writeAll(fd, "\r", 1);
      close(fd);
    }
  });
  // The host's side of answering: RING, ATA, the connect reply.
  do modemReadResponse(call.port, response, 1000);
  while (!std::strstr(response, "RING") && !finished);
  sendText(call.port, "ATA\r", 1000);
  do modemReadResponse(call.port, response, 10000);
  while (response[0] == 0 && !finished);
  call.connectSpeed = modemConnectSpeed(callModem(call), call.connectSpeed);
  showText(call, "Name: ");
  char line[61];
  while (!finished) readLine(call, 60, line, echoPlain, 60000);
  caller.join();
  serialClose(call.port);
  if (micros.empty()) {
    std::fprintf(stderr, "no echo\n");
    return 1;
  }
  report("line input behind the virtual modem, telnet on loopback", micros);
  return 0;
}

int benchHost(const char* host, int port) {
  int fd = connectTo(host, port);
  if (fd < 0) return 1;
  std::string seen;
  // The host answers the ring, connects and shows its welcome: allow for the ring cycle.
  for (int tries = 0; tries < 12 && !awaitText(fd, firstNamePrompt, &seen, true); ++tries) {
  }
  if (seen.find(firstNamePrompt) == std::string::npos) {
    std::fprintf(stderr, "no first-name prompt\n");
    return 1;
  }
  std::vector<double> micros = typeAndTime(fd, true);
  close(fd);
  if (micros.empty()) {
    std::fprintf(stderr, "no echo\n");
    return 1;
  }
  report("host at its first-name prompt over TCP", micros);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) return benchHost(argv[1], std::atoi(argv[2]));
  if (argc == 2 && std::strcmp(argv[1], "modem") == 0) return benchVirtualModem();
  return benchPseudoTerminal();
}
