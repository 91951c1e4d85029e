/*
 * Turns listening TCP sockets into callers for the virtual modem, raw or through a telnet codec. A
 * front's accept takes one connection, tunes it and wraps it in a call object that owns the
 * descriptor; the telnet one also runs bytes through the codec both ways and settles the character
 * set. Fronts with handshakes on another thread queue finished calls in a mutex-guarded hand-off,
 * whose descriptor wakes the modem's thread to take them. The rest are helpers for admission
 * limits, signal masks and error texts.
 */
#include "fronts/line_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fronts/telnet_codec.h"
#include "modem/charset.h"
#include "platform/seam.h"
#include "platform/socket.h"

namespace {

// A telnet caller's connection: the codec between it and the modem.
class TelnetCall : public FrontCall {
 public:
  TelnetCall(Platform& os, UniqueFd fd, FrontPeer peer)
      : FrontCall(std::move(fd), std::move(peer), FrontCharset::undecided), clock_(os) {}
  bool plain() const override { return false; }
  void start(std::string* wire) override { codec_.start(wire); }
  void decode(const uint8_t* bytes, size_t size, std::string* data, std::string* wire) override {
    codec_.decode(bytes, size, data, wire, clock_.monotonicMs());
    // Looked at after the decode, because these bytes may be the ones that tell the type. Once the
    // set is decided, a type told later changes nothing here.
    if (charset() == FrontCharset::undecided && codec_.terminalTypeTold())
      decideCharset(charsetCallerUtf8(codec_.terminalType(), std::string()));
  }
  void encode(std::string* data, std::string* wire) override {
    codec_.encode(reinterpret_cast<const uint8_t*>(data->data()), data->size(), wire);
    data->clear();
  }

 private:
  TelnetCodec codec_;
  // Not owned: the Platform must outlive the call.
  Platform& clock_;
};

class TcpFront : public LineFront {
 public:
  TcpFront(Platform& os, UniqueFd listenFd, bool telnet, int stallTimeoutMs)
      : clock_(os), listen_(std::move(listenFd)), telnet_(telnet), stallTimeoutMs_(stallTimeoutMs) {}
  const char* name() const override { return telnet_ ? "TELNET" : "TCP"; }
  int fd() const override { return listen_.get(); }
  // Asked of the socket, so a front opened on port 0 reports the port the system chose.
  int port() const override { return lineBoundPort(listen_.get()); }
  std::unique_ptr<FrontCall> accept() override {
    FrontPeer peer;
    UniqueFd fd = frontAcceptTcp(listen_.get(), &peer);
    if (!fd.valid()) return nullptr;
    // A caller who vanishes without closing is noticed, and one whose side stops taking data
    // ends the call after the stall time.
    lineTuneCaller(fd.get(), stallTimeoutMs_);
    if (telnet_) return frontTelnetCall(clock_, std::move(fd), std::move(peer));
    return std::make_unique<FrontCall>(std::move(fd), std::move(peer));
  }

 private:
  Platform& clock_;
  UniqueFd listen_;
  bool telnet_;
  int stallTimeoutMs_;
};

}  // namespace

std::unique_ptr<FrontCall> frontTelnetCall(Platform& os, UniqueFd fd, FrontPeer peer) {
  return std::make_unique<TelnetCall>(os, std::move(fd), std::move(peer));
}

LineFrontPtr frontOpenTcp(Platform& os, const std::string& address, int port, bool telnet, int stallTimeoutMs) {
  UniqueFd fd(lineListenTcp(address, port));
  // The errno of the failed listen must survive to the caller: frontOpenOne builds its Status from
  // it.
  if (!fd.valid()) return nullptr;
  return std::make_unique<TcpFront>(os, std::move(fd), telnet, stallTimeoutMs);
}

UniqueFd frontAcceptTcp(int listenFd, FrontPeer* peer) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  UniqueFd fd(ioRetry([&] {
    return accept4(listenFd, reinterpret_cast<sockaddr*>(&a), &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
  }));
  if (!fd.valid()) return fd;
  // An address family other than the two below leaves the address empty and the port untouched.
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    peer->port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    auto* in = reinterpret_cast<sockaddr_in6*>(&a);
    inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    peer->port = ntohs(in->sin6_port);
  }
  peer->address = text;
  return fd;
}

bool FrontHandOff::open() {
  ready_.reset(lineWakerOpen());
  return ready_.valid();
}

void FrontHandOff::handOver(std::unique_ptr<FrontCall> call) {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.push_back(std::move(call));
  // Signalled under the lock, so it cannot fall between take's look at an empty queue and its
  // clearing of the waker, which would strand the call.
  lineWakerSignal(ready_.get());
}

bool FrontHandOff::withdraw(const std::function<bool(const FrontCall&)>& matches) {
  std::unique_ptr<FrontCall> taken;  // (ended outside the lock)
  // Must stay below taken: locals are destroyed in reverse order, so the mutex is released before
  // the call's destructor runs.
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = calls_.begin(); it != calls_.end(); ++it) {
    if (!matches(**it)) continue;
    taken = std::move(*it);
    calls_.erase(it);
    return true;
  }
  return false;
}

std::unique_ptr<FrontCall> FrontHandOff::take() {
  std::lock_guard<std::mutex> hold(lock_);
  // Cleared only once the queue is empty: with two calls waiting, two takes leave the descriptor
  // readable and the third clears it. That also absorbs the wake left by a withdrawn call. errno
  // is set last, as the clearing may change it.
  if (calls_.empty()) {
    lineWakerClear(ready_.get());
    errno = EAGAIN;
    return nullptr;
  }
  std::unique_ptr<FrontCall> call = std::move(calls_.front());
  calls_.pop_front();
  return call;
}

bool frontAdmit(const FrontLimits& limits, int held, int fromAddress, FrontOutcome* refusal) {
  // (the address's share first: where both are reached, it is that address that waits)
  if (fromAddress >= limits.perAddressInHandshake) {
    *refusal = FrontOutcome::refusedAddress;
    return false;
  }
  // held excludes the newcomer: with a total of 16 it is admitted at 15 and refused at 16.
  if (held >= limits.total) {
    *refusal = FrontOutcome::refusedTotal;
    return false;
  }
  return true;
}

void frontBlockHostSignals() {
  sigset_t set;
  sigfillset(&set);
  // Signals that a fault raises in the thread itself stay unblocked, so that a handler for them
  // can still run.
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status frontSystemFailure(int sysErrno) {
  return Status::failure(statusCodeOfErrno(sysErrno), sysErrno ? ioErrorText(sysErrno) : "cannot be opened", sysErrno);
}

std::string frontTooOpenText(const std::string& name, const std::string& path) {
  struct stat st;
  char mode[8] = "";
  // Mode 0644 gives "0644 "; if stat fails the text simply names no mode.
  if (stat(path.c_str(), &st) == 0) std::snprintf(mode, sizeof mode, "%04o ", unsigned(st.st_mode & 07777));
  return std::string("Permissions ") + mode + "for " + name + " are too open: chmod 600 it";
}

LineDevicePtr virtualModemOpen(Platform& os, const VirtualModemOptions& options) {
  return virtualModemOpenFront(os, options,
                               frontOpenTcp(os, options.address, options.port, options.telnet, options.stallTimeoutMs));
}
