#include "serial/line_device.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "platform/io.h"
#include "serial/ssh_line.h"
#include "serial/tty_device.h"
#include "serial/virtual_modem.h"
#include "serial/web_line.h"

int lineWakerOpen() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void lineWakerSignal(int fd) {
  uint64_t one = 1;
  ioWrite(fd, &one, sizeof one);
}

void lineWakerClear(int fd) {
  uint64_t count;
  ioRead(fd, &count, sizeof count);
}

void lineWakerClose(int fd) {
  if (fd >= 0) close(fd);
}

int lineListenTcp(const std::string& address, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  const char* host = address.empty() || address == "*" ? nullptr : address.c_str();
  if (getaddrinfo(host, service.c_str(), &hints, &found) != 0) return -1;
  int listenFd = -1;
  for (addrinfo* a = found; a && listenFd < 0; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, SOMAXCONN) == 0) {
      listenFd = fd;
    } else {
      close(fd);
    }
  }
  freeaddrinfo(found);
  return listenFd;
}

int lineBoundPort(int listenFd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getsockname(listenFd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return -1;
}

void lineTuneCaller(int fd, int stallTimeoutMs) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // (the user time-out also covers a zero window)
  unsigned stallMs = unsigned(stallTimeoutMs);
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &stallMs, sizeof stallMs);
  int idleS = 60, intervalS = 10, probes = 6;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalS, sizeof intervalS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

namespace {

// One byte with room for one descriptor beside it: what lineSendFd sends and lineReceiveFd takes.
struct FdMessage {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  FdMessage() {
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

}  // namespace

int lineSendFd(int socketFd, int fd) {
  FdMessage message;
  msghdr& m = message.m;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t r = ioRetry([&] { return sendmsg(socketFd, &m, MSG_DONTWAIT | MSG_NOSIGNAL); });
  return r == 1 ? 0 : -1;
}

int lineReceiveFd(int socketFd) {
  FdMessage message;
  msghdr& m = message.m;
  ssize_t r = ioRetry([&] { return recvmsg(socketFd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
  if (r <= 0) {
    if (r == 0) errno = EPIPE;
    return -1;
  }
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
    errno = EAGAIN;  // a message without a descriptor: nothing to take
    return -1;
  }
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

namespace {

// The SSH line, with its host key where the options say.
LineDevicePtr sshDeviceOpen(const char* address, const LineOptions& lineOptions, std::string* failure) {
  SshLineOptions options;
  options.modem.isdn = lineOptions.isdn;
  if (!virtualModemParseAddress(address, &options.modem)) return nullptr;
  options.keyPath = lineOptions.sshKeyPath;
  const std::string& keyName = lineOptions.sshKeyName;
  SshLineFailure why;
  int systemError;
  LineDevicePtr line(sshLineOpen(options, &why, &systemError));
  if (line || !failure) return line;
  std::string reason = systemError ? std::string(" (") + ioErrorText(systemError) + ")" : "";
  switch (why) {
    case SshLineFailure::keyUnreadable:
      *failure = std::string("Cannot read SSH host key ") + keyName + reason;
      break;
    case SshLineFailure::keyDamaged:
      *failure = std::string("SSH host key ") + keyName + " is damaged (remove it for a new key)";
      break;
    case SshLineFailure::keyNotMade:
      *failure = std::string("Cannot make SSH host key ") + keyName + reason;
      break;
    case SshLineFailure::keyNotRegular:
      *failure = std::string("SSH host key ") + keyName + " is not a regular file";
      break;
    case SshLineFailure::keyTooOpen: {
      struct stat st;
      char mode[8] = "";
      if (stat(options.keyPath.c_str(), &st) == 0)
        std::snprintf(mode, sizeof mode, "%04o ", unsigned(st.st_mode & 07777));
      *failure = std::string("Permissions ") + mode + "for " + keyName +
                 " are too open: chmod 600 it";
      break;
    }
    default:  // the address: as for any line that does not open
      break;
  }
  return nullptr;
}

// The WEB line, with its page and, when the configuration names them, its certificate and key.
LineDevicePtr webDeviceOpen(const char* address, const LineOptions& lineOptions, std::string* failure) {
  WebLineOptions options;
  options.modem.isdn = lineOptions.isdn;
  if (!virtualModemParseAddress(address, &options.modem)) return nullptr;
  options.pageDirectory = lineOptions.webPageDirectory;
  options.certPath = lineOptions.webCertPath;
  options.keyPath = lineOptions.webKeyPath;
  WebLineFailure why;
  int systemError;
  LineDevicePtr line(webLineOpen(options, &why, &systemError));
  if (line || !failure) return line;
  std::string reason = systemError ? std::string(" (") + ioErrorText(systemError) + ")" : "";
  const std::string& cert = lineOptions.webCertName;
  const std::string& key = lineOptions.webKeyName;
  switch (why) {
    case WebLineFailure::certUnreadable:
      *failure = "Cannot read TLS certificate " + cert + reason;
      break;
    case WebLineFailure::keyUnreadable:
      *failure = "Cannot read TLS key " + key + reason;
      break;
    case WebLineFailure::certDamaged:
      *failure = "TLS certificate " + cert + " is damaged";
      break;
    case WebLineFailure::keyDamaged:
      *failure = "TLS key " + key + " is damaged";
      break;
    case WebLineFailure::tlsRefused:
      *failure = "TLS certificate " + cert + " and key " + key + " do not go together";
      break;
    default:  // the address: as for any line that does not open
      break;
  }
  return nullptr;
}

}  // namespace

LineDevicePtr lineDeviceOpen(const LineOptions& line, std::string* failure) {
  const char* device = line.device.c_str();
  int comPort = line.comPort;
  if (!*device) {
    if (comPort < 1 || comPort > 4) return nullptr;
    char path[16];
    std::snprintf(path, sizeof path, "/dev/ttyS%d", comPort - 1);
    return ttyDeviceOpen(path);
  }
  if (strncasecmp(device, "SSH:", 4) == 0) return sshDeviceOpen(device + 4, line, failure);
  if (strncasecmp(device, "WEB:", 4) == 0) return webDeviceOpen(device + 4, line, failure);
  bool telnet = strncasecmp(device, "TELNET:", 7) == 0;
  if (telnet || strncasecmp(device, "TCP:", 4) == 0) {
    VirtualModemOptions options;
    options.telnet = telnet;
    options.isdn = line.isdn;
    if (!virtualModemParseAddress(device + (telnet ? 7 : 4), &options)) return nullptr;
    return virtualModemOpen(options);
  }
  return ttyDeviceOpen(device);
}
