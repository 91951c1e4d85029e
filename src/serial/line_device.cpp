/*
 * Opens the line device that the options name: a tty for a COM number or a path, or one virtual
 * modem behind a comma-separated list of network fronts. lineDeviceOpen splits the list and has
 * frontOpen parse each address and start the matching front; sshFront and webFront also turn key
 * and certificate failures into text for the operator. Other failures give only a null pointer and
 * leave that text as it was. The rest are independent socket helpers: a waker, a TCP listener,
 * caller tuning and the passing of a descriptor with a short note.
 */
#include "serial/line_device.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <strings.h>

#include "platform/io.h"
#include "serial/ssh_line.h"
#include "serial/tty_device.h"
#include "serial/virtual_modem.h"
#include "serial/web_line.h"

// Non-blocking, so that a clear with no signal pending returns at once instead of hanging the
// thread; close-on-exec keeps the descriptor out of child programs.
int lineWakerOpen() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

// An eventfd takes writes of 8 bytes and adds them up: three signals before a clear leave the
// count at 3 and cause one wake, not three.
void lineWakerSignal(int fd) {
  uint64_t one = 1;
  ioWrite(fd, &one, sizeof one);
}

// One read takes the whole count and sets it back to zero, so the number itself does not matter.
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
  // A null host together with AI_PASSIVE yields the wildcard addresses, so an empty address and
  // "*" both listen on every interface.
  const char* host = address.empty() || address == "*" ? nullptr : address.c_str();
  if (getaddrinfo(host, service.c_str(), &hints, &found) != 0) return -1;
  int listenFd = -1;
  // The addresses are tried in the resolver's order and the first that both binds and listens
  // wins; release keeps that socket open past the end of its turn.
  for (addrinfo* a = found; a && listenFd < 0; a = a->ai_next) {
    UniqueFd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd.valid()) continue;
    int one = 1;
    // Without this, a restart could fail to bind while connections of the previous run linger in
    // TIME_WAIT.
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd.get(), a->ai_addr, a->ai_addrlen) == 0 && listen(fd.get(), SOMAXCONN) == 0)
      listenFd = fd.release();
  }
  freeaddrinfo(found);
  return listenFd;
}

// Asks the socket itself, so a listener opened with port 0 reports the port the kernel chose.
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
  // Probes start after 60 s of silence and repeat every 10 s, so six lost ones make about 120 s.
  // On Linux a non-zero TCP_USER_TIMEOUT overrides that count in deciding when the connection is
  // dropped.
  int idleS = 60, intervalS = 10, probes = 6;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idleS, sizeof idleS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intervalS, sizeof intervalS);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

namespace {

// A note (at least one byte) with room for one descriptor beside it: what lineSendFd sends and
// lineReceiveFd takes.
struct FdMessage {
  char note[lineNoteBytes + 1] = {};
  iovec io{note, sizeof note};
  // CMSG_FIRSTHDR reads a cmsghdr straight out of this buffer, so it needs that type's alignment.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  FdMessage() {
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
  }
  // io and m point into the object itself; a copy would still point at the original's buffers.
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

}  // namespace

// The receiver gets its own duplicate of fd; the caller's stays open and is still the caller's to
// close. A note longer than lineNoteBytes is cut.
int lineSendFd(int socketFd, int fd, const std::string& note) {
  FdMessage message;
  msghdr& m = message.m;
  size_t length = std::min(note.size(), lineNoteBytes);
  std::memcpy(message.note, note.data(), length);
  // A stream socket carries a descriptor only beside at least one byte of data, so an empty note
  // goes out as a single zero byte, which lineReceiveFd turns back into an empty note.
  message.io.iov_len = length > 0 ? length : 1;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t r = ioRetry([&] { return sendmsg(socketFd, &m, MSG_DONTWAIT | MSG_NOSIGNAL); });
  return r == ssize_t(message.io.iov_len) ? 0 : -1;
}

int lineReceiveFd(int socketFd, std::string* note) {
  FdMessage message;
  msghdr& m = message.m;
  // MSG_CMSG_CLOEXEC marks the descriptor as it arrives, leaving no moment in which a child
  // started by another thread could inherit it.
  ssize_t r = ioRetry([&] { return recvmsg(socketFd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
  if (r <= 0) {
    // An end of file sets no errno, so the closed peer gets one that differs from the EAGAIN of an
    // empty socket.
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
  // O_NONBLOCK belongs to the open file description, so the sender's copy of the descriptor
  // becomes non-blocking too.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  if (note) note->assign(message.note, strnlen(message.note, std::min(size_t(r), lineNoteBytes)));
  return fd;
}

namespace {

// A key file that group or others may use: what the operator is told to do about it.
std::string tooOpenText(const std::string& name, const std::string& path) {
  struct stat st;
  char mode[8] = "";
  // The mask leaves at most four octal digits, as in "0644 ", which fits mode. When stat fails,
  // mode stays empty and the sentence still reads properly without it.
  if (stat(path.c_str(), &st) == 0) std::snprintf(mode, sizeof mode, "%04o ", unsigned(st.st_mode & 07777));
  return std::string("Permissions ") + mode + "for " + name + " are too open: chmod 600 it";
}

// The SSH front, with its host key where the options say.
LineFrontPtr sshFront(const VirtualModemOptions& modem, const LineOptions& lineOptions, std::string* failure) {
  SshLineOptions options;
  options.modem = modem;
  options.keyPath = lineOptions.sshKeyPath;
  const std::string& keyName = lineOptions.sshKeyName;
  SshLineFailure why;
  int systemError;
  LineFrontPtr front = sshFrontOpen(options, &why, &systemError);
  // why and systemError are looked at only after a failure, and only when the caller wants a text.
  if (front || !failure) return front;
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
    case SshLineFailure::keyTooOpen:
      *failure = tooOpenText(keyName, options.keyPath);
      break;
    default:  // the address: as for any line that does not open
      break;
  }
  return nullptr;
}

// The WEB front, with its page and, when the configuration names them, its certificate and key.
LineFrontPtr webFront(const VirtualModemOptions& modem, const LineOptions& lineOptions, std::string* failure) {
  WebLineOptions options;
  options.modem = modem;
  options.pageDirectory = lineOptions.webPageDirectory;
  options.certPath = lineOptions.webCertPath;
  options.keyPath = lineOptions.webKeyPath;
  WebLineFailure why;
  int systemError;
  LineFrontPtr front = webFrontOpen(options, &why, &systemError);
  if (front || !failure) return front;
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
    case WebLineFailure::certNotRegular:
      *failure = "TLS certificate " + cert + " is not a regular file";
      break;
    case WebLineFailure::keyNotRegular:
      *failure = "TLS key " + key + " is not a regular file";
      break;
    // The message shows the key's configured name, while the path is what stat needs to find its
    // mode.
    case WebLineFailure::keyTooOpen:
      *failure = tooOpenText(key, options.keyPath);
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

// One front of a DEVICE: list ("TELNET:address:port" and the like): it listening, or nullptr.
LineFrontPtr frontOpen(const std::string& text, const LineOptions& line, std::string* failure) {
  VirtualModemOptions options;
  const char* item = text.c_str();
  if (strncasecmp(item, "SSH:", 4) == 0) {
    if (!virtualModemParseAddress(item + 4, &options)) return nullptr;
    return sshFront(options, line, failure);
  }
  if (strncasecmp(item, "WEB:", 4) == 0) {
    if (!virtualModemParseAddress(item + 4, &options)) return nullptr;
    return webFront(options, line, failure);
  }
  bool telnet = strncasecmp(item, "TELNET:", 7) == 0;
  // TELNET: and TCP: open the same kind of front and differ only in the telnet flag; an item with
  // any other prefix, or an empty one, fails here.
  if (!telnet && strncasecmp(item, "TCP:", 4) != 0) return nullptr;
  if (!virtualModemParseAddress(item + (telnet ? 7 : 4), &options)) return nullptr;
  return frontOpenTcp(options.address, options.port, telnet, options.stallTimeoutMs);
}

}  // namespace

// Only the start of the string is tested, so the first item decides for a whole list: one that
// begins with a tty path is taken as a single path, commas included.
bool lineIsNetwork(const std::string& device) {
  const char* d = device.c_str();
  return strncasecmp(d, "TELNET:", 7) == 0 || strncasecmp(d, "TCP:", 4) == 0 ||
         strncasecmp(d, "SSH:", 4) == 0 || strncasecmp(d, "WEB:", 4) == 0;
}

LineDevicePtr lineDeviceOpen(const LineOptions& line, std::string* failure) {
  const char* device = line.device.c_str();
  int comPort = line.comPort;
  if (!*device) {
    if (comPort < 1 || comPort > 4) return nullptr;
    char path[16];
    // COM1 to COM4 become /dev/ttyS0 to /dev/ttyS3.
    std::snprintf(path, sizeof path, "/dev/ttyS%d", comPort - 1);
    return ttyDeviceOpen(path);
  }
  if (!lineIsNetwork(line.device)) return ttyDeviceOpen(device);
  // One modem behind every front of the list. The fronts that read files of their own (WEB,
  // then SSH) open first, each before it listens, so that a file that stops the start does so
  // before any front has taken a caller in.
  std::vector<std::string> items;
  // The bound includes the size itself, so a trailing comma yields a last, empty item: "TCP:2323,"
  // gives "TCP:2323" and "", and the empty one makes the whole open fail.
  for (size_t at = 0; at <= line.device.size();) {
    size_t comma = std::min(line.device.find(',', at), line.device.size());
    items.push_back(line.device.substr(at, comma - at));
    at = comma + 1;
  }
  std::vector<LineFrontPtr> fronts(items.size());
  for (const char* kind : {"WEB:", "SSH:", ""}) {
    for (size_t i = 0; i < items.size(); ++i) {
      // The last pass, with the empty kind, takes whatever is still unopened. For
      // "TCP:23,SSH:22,WEB:80" the items open in the order 2, 1, 0, yet each front keeps its place
      // in the list.
      bool ofKind = *kind ? strncasecmp(items[i].c_str(), kind, 4) == 0 : !fronts[i];
      if (!ofKind || fronts[i]) continue;
      fronts[i] = frontOpen(items[i], line, failure);
      // One item that does not open gives up the whole list; the modem never starts with only some
      // of its fronts.
      if (!fronts[i]) return nullptr;
    }
  }
  VirtualModemOptions options;
  options.isdn = line.isdn;
  return virtualModemOpenFronts(options, std::move(fronts));
}
