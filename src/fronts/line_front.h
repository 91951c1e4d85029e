// The fronts the line layer builds: TCP and TELNET fronts on a listening socket served by the
// modem's own I/O thread, the base of the fronts whose handshakes run on a thread of their own
// (SSH, WEB), and the admission every front with handshakes applies.
#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "modem/front_call.h"
#include "modem/virtual_modem.h"
#include "platform/status.h"

// A TELNET front's call on a connection: the telnet codec between it and the modem, and the
// character set decided by the terminal type the caller tells.
std::unique_ptr<FrontCall> frontTelnetCall(Platform& os, UniqueFd fd, FrontPeer peer);

// A raw TCP front (telnet false) or a telnet front on address ("" or "*": every address) and
// port (0: any free one). nullptr when the address cannot be bound. A caller whose side takes
// nothing for stallTimeoutMs has hung up.
LineFrontPtr frontOpenTcp(Platform& os, const std::string& address, int port, bool telnet, int stallTimeoutMs);

// Takes a connection from a listening socket (close-on-exec, non-blocking) with its peer; an
// invalid descriptor when none waits (errno as accept4 left it).
UniqueFd frontAcceptTcp(int listenFd, FrontPeer* peer);

// How a front whose handshakes run on a thread of its own (SSH, WEB) gives the modem its
// callers: once a caller is through, the front's thread hands over the call itself, a FrontCall
// whose receive and transmit move the caller's bytes through the front's library (SSH) or on
// the connection itself (WEB); the modem's thread takes it (the front's fd and accept).
class FrontHandOff {
 public:
  // Makes the descriptor the modem watches: false when it cannot.
  bool open();
  // Readable while a call waits to be taken.
  int fd() const { return ready_.get(); }
  // On the front's thread.
  void handOver(std::unique_ptr<FrontCall> call);
  // Takes back a call the modem has not taken, the first that matches: true, else the modem
  // has it (or none matched).
  bool withdraw(const std::function<bool(const FrontCall&)>& matches);
  // On the modem's thread: the next call, or nullptr (errno EAGAIN) when none waits.
  std::unique_ptr<FrontCall> take();

 private:
  std::mutex lock_;
  std::deque<std::unique_ptr<FrontCall>> calls_;
  UniqueFd ready_;
};

// Called first on a front's own thread: it leaves the host's signals (stop, window size) to the
// host's threads, since a poll that a signal interrupts would end its library's wait.
void frontBlockHostSignals();

// How many connections a front with handshakes holds at once: in all (in the handshake or on
// the line), and in their handshake from one address, so that one address cannot keep every
// other caller from the handshake.
struct FrontLimits {
  int total = 16;
  int perAddressInHandshake = 4;
};
// True when one more connection may be taken beside held (in all) and fromAddress (in their
// handshake from the same address); else false with the refusal in *refusal.
bool frontAdmit(const FrontLimits& limits, int held, int fromAddress, FrontOutcome* refusal);

// A front that cannot open says why in a Status: the operator's text (empty when the front has
// no reason of its own, as when its address cannot be bound), the system's error number, and
// the code that goes with them.
// A front that did not open because the system refused: the system's reason.
Status frontSystemFailure(int sysErrno);
// A key that group or others may use: what the operator is told to do about it.
std::string frontTooOpenText(const std::string& name, const std::string& path);

// The modem with one TCP or TELNET front; nullptr when the address cannot be bound.
LineDevicePtr virtualModemOpen(Platform& os, const VirtualModemOptions& options);
