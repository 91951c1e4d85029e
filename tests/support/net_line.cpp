#include "support/net_line.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

#include "serial/serial.h"

int64_t netLineNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void StreamPeer::send(const std::string& bytes) const {
  for (size_t off = 0; off < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

bool StreamPeer::readUntil(const std::string& want, int timeoutMs) {
  int64_t end = netLineNowMs() + timeoutMs;
  while (got.find(want) == std::string::npos) {
    if (!readSome(end)) return false;
  }
  return true;
}

bool StreamPeer::readCount(size_t count, int timeoutMs) {
  int64_t end = netLineNowMs() + timeoutMs;
  while (got.size() < count) {
    if (!readSome(end)) return false;
  }
  return true;
}

bool StreamPeer::closedWithin(int timeoutMs) {
  int64_t end = netLineNowMs() + timeoutMs;
  while (readSome(end)) {
  }
  return netLineNowMs() < end;
}

bool StreamPeer::readSome(int64_t endMs) {
  int64_t left = endMs - netLineNowMs();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, int(left)) <= 0) return false;
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  got.append(buf, size_t(n));
  return true;
}

void hostSend(SerialPort* port, const std::string& text) {
  for (char c : text) serialSendWatched(port, uint8_t(c), nullptr);
  serialPush(port);
}

bool hostHears(SerialPort* port, std::string* heard, const std::string& want, int timeoutMs) {
  int64_t end = netLineNowMs() + timeoutMs;
  while (heard->find(want) == std::string::npos) {
    int64_t left = end - netLineNowMs();
    if (left <= 0) return false;
    int b = serialGetTimed(port, int32_t(std::min<int64_t>(left, 500)));
    if (b >= 0) heard->push_back(char(b));
  }
  return true;
}
