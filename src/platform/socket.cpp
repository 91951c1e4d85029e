/*
 * Makes and tunes the sockets of the lines and passes descriptors between threads or processes. A
 * listening call tries its addresses or name and gives up ownership of the descriptor only on
 * success; until then a UniqueFd closes it. Over a local socket, lineSendFd packs a note and a
 * descriptor into one message, and lineReceiveFd unpacks it, with FdMessage as the layout both
 * share. Sending and receiving there never wait, whatever the mode of the socket.
 */
#include "platform/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/io.h"

int lineWakerOpen() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void lineWakerSignal(int fd) {
  uint64_t one = 1;
  // An eventfd takes exactly eight bytes and adds them to its counter, so several signals before a
  // clear merge into one wake-up.
  ioWrite(fd, &one, sizeof one);
}

void lineWakerClear(int fd) {
  uint64_t count;
  // One read returns the whole count and sets it back to zero; with nothing signalled it fails at
  // once, as the descriptor is non-blocking.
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
  // With no host, AI_PASSIVE makes getaddrinfo return the wildcard addresses.
  const char* host = address.empty() || address == "*" ? nullptr : address.c_str();
  if (getaddrinfo(host, service.c_str(), &hints, &found) != 0) {
    errno = EADDRNOTAVAIL;  // an address that names no interface of this host
    return -1;
  }
  int listenFd = -1;
  int error = 0;  // why the last address did not take: the caller's errno
  // The first address that both binds and listens ends the loop, so one socket is opened even when
  // the name has several addresses. The error is kept aside because the closing and freeing that
  // follow may change errno.
  for (addrinfo* a = found; a && listenFd < 0; a = a->ai_next) {
    UniqueFd fd(socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd.valid()) {
      error = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd.get(), a->ai_addr, a->ai_addrlen) == 0 && listen(fd.get(), SOMAXCONN) == 0)
      listenFd = fd.release();
    else
      error = errno;
  }
  freeaddrinfo(found);
  if (listenFd < 0) errno = error;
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
  // Probes start after 60 idle seconds and follow every 10. Where the user time-out above is set,
  // it decides when unanswered probes end the connection, not their count.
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
  // One byte longer than the longest note and zeroed, so a note always ends in a zero.
  char note[lineNoteBytes + 1] = {};
  iovec io{note, sizeof note};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  FdMessage() {
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
  }
  // m points into the object itself, so a copy would still refer to the buffers of the first.
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

}  // namespace

int lineSendNote(int socketFd, const std::string& note) {
  // A longer note is cut: 300 bytes send 255. An empty one would reach lineReceiveFd as a length
  // of 0, which it takes for a closed connection.
  size_t length = std::min(note.size(), lineNoteBytes);
  ssize_t r = ioRetry([&] { return send(socketFd, note.data(), length, MSG_DONTWAIT | MSG_NOSIGNAL); });
  return r == ssize_t(length) ? 0 : -1;
}

int lineSendFd(int socketFd, int fd, const std::string& note) {
  FdMessage message;
  msghdr& m = message.m;
  size_t length = std::min(note.size(), lineNoteBytes);
  std::memcpy(message.note, note.data(), length);
  // A descriptor needs at least one byte of data beside it. For an empty note that is a zero byte,
  // which lineReceiveFd turns back into an empty string.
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
  ssize_t r = ioRetry([&] { return recvmsg(socketFd, &m, MSG_DONTWAIT | MSG_CMSG_CLOEXEC); });
  if (r <= 0) {
    if (r == 0) errno = EPIPE;
    return -1;
  }
  // Filled in before the descriptor is looked for, so that a note that came alone still reaches
  // the caller. It ends at the first zero byte.
  if (note) note->assign(message.note, strnlen(message.note, std::min(size_t(r), lineNoteBytes)));
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
    errno = ENOMSG;  // a message without a descriptor: its note alone
    return -1;
  }
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  // This flag belongs to the open file, not the descriptor, so the sender's copy becomes
  // non-blocking as well.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

namespace {

// The address of an abstract Unix socket (no file: it goes with the last descriptor).
socklen_t abstractAddress(const std::string& name, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The zero first byte of sun_path marks the name as abstract. The returned length must count
  // just the bytes used, since trailing zeros would be part of the name: "abc" gives the family
  // field plus 1 + 3 bytes.
  size_t length = std::min(name.size(), sizeof address->sun_path - 1);
  std::memcpy(address->sun_path + 1, name.data(), length);
  return socklen_t(offsetof(sockaddr_un, sun_path) + 1 + length);
}

}  // namespace

int lineListenLocal(const std::string& name) {
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un address;
  socklen_t length = abstractAddress(name, &address);
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd.get(), 32) != 0)
    return -1;
  return fd.release();
}

int lineConnectLocal(const std::string& name) {
  // Left blocking, unlike the accepted end, so connect may wait for room in the listener's queue.
  UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address;
  socklen_t length = abstractAddress(name, &address);
  if (!fd.valid() || ioRetry([&] { return connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length); }) != 0)
    return -1;
  return fd.release();
}

int lineAcceptLocal(int listenFd, int* pid) {
  // An accepted socket does not inherit these flags from the listening one on Linux, so they are
  // asked for here.
  UniqueFd fd(ioRetry([&] { return accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK); }));
  if (!fd.valid()) return -1;
  ucred credentials;
  // The kernel recorded these credentials when the other side connected; *pid is written only once
  // the user matches.
  socklen_t length = sizeof credentials;
  // Only a process of this program's own user is taken.
  if (getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || credentials.uid != getuid()) {
    errno = EACCES;
    return -1;
  }
  *pid = int(credentials.pid);
  return fd.release();
}
