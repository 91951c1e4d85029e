// What the virtual modem serves: fronts (the doors by which callers reach its one line) and
// the calls they hand it. A front owns its sockets and hands the modem one caller at a time as
// a FrontCall; the modem rings for a caller while the line is idle and turns away (busy)
// whoever comes while it is taken. TCP and TELNET calls are a socket served by the modem's own
// I/O thread (the telnet protocol a codec of the call); SSH and WEB run their library's
// handshakes on threads of their own and then hand the modem the call itself: an SSH call's
// receive and transmit move the caller's bytes through the library's session, a WEB call is a
// socket again, with the WebSocket's framing as its codec.
#pragma once
#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "modem/refusal_tally.h"
#include "platform/io.h"
#include "platform/seam.h"

// What became of a connection on a front, as the system log tells it.
enum class FrontOutcome {
  accepted,          // a connection came in
  waiting,           // its address has its share in the handshake: it waits its turn, unread
  rang,              // put through to the modem: it rings
  answered,          // the host took the call
  busy,              // the line was taken
  refusedAddress,    // as many from that address are in their handshake already
  refusedTotal,      // as many as the front serves are connected already
  refusedOrigin,     // a WebSocket opened by a page of another site
  handshakeTimeOut,  // the handshake did not end in time
  callerClosed,      // the caller left (before the host took the call, as the log tells it)
  charsetChosen,     // the character set, decided after the host took the call
  idleClosed,        // waited for another request: closed to make room for a new connection
  hungUp,            // the modem ended the call
};

// Who ended a call.
enum class FrontHangUp { modem, caller };

// A caller's address and port.
struct FrontPeer {
  std::string address;
  int port = 0;
};

// The character set of a caller's terminal as its front decided it, once a call (charset.h):
// CP437 gets the host's bytes untouched, UTF-8 translated. Undecided (a telnet caller who has
// not told its terminal type yet) is untouched meanwhile.
enum class FrontCharset { undecided, cp437, utf8 };
// "CP437", "UTF-8", or that it is not known yet.
const char* frontCharsetName(FrontCharset charset);

// One line in os's system log: "<front> connection from <address> port <port>: <outcome>", and
// ", <detail>" when given. With the tally of the front (or modem) that logs, refusals (BUSY and
// the refused) of an address past the first few of a minute are summed in a line of their own.
void frontLog(Platform& os, const char* front, const FrontPeer& peer, FrontOutcome outcome,
              const char* detail = nullptr, RefusalTally* tally = nullptr);

// One caller's connection as the modem serves it: a non-blocking stream socket, and what the
// front's protocol makes of the bytes on it (raw: nothing).
class FrontCall {
 public:
  FrontCall(UniqueFd fd, FrontPeer peer, FrontCharset charset = FrontCharset::cp437)
      : fd_(std::move(fd)), peer_(std::move(peer)), charset_(charset) {}
  virtual ~FrontCall() = default;
  FrontCall(const FrontCall&) = delete;
  FrontCall& operator=(const FrontCall&) = delete;

  int fd() const { return fd_.get(); }
  const FrontPeer& peer() const { return peer_; }
  FrontCharset charset() const { return charset_; }
  // True when the connection carries the caller's bytes as they are (decode and encode
  // change nothing).
  virtual bool plain() const { return true; }
  // The first bytes of a call (a protocol's offers) onto *wire.
  virtual void start(std::string* /*wire*/) {}
  // Bytes that came on the connection: the caller's own bytes onto *data, the protocol's
  // answers onto *wire.
  virtual void decode(const uint8_t* bytes, size_t size, std::string* data, std::string* /*wire*/) {
    data->append(reinterpret_cast<const char*>(bytes), size);
  }
  // The modem's bytes for the caller (*data, emptied) onto *wire as the connection carries them.
  virtual void encode(std::string* data, std::string* wire);
  // Tells a caller who came while the line was taken, then closes: "BUSY" and a CR LF on the
  // stream. (A handing front that tells BUSY in a way of its own gives its calls their own.)
  virtual void busy();
  // Ends the connection: after the modem hung up, the bytes already sent still reach the
  // caller; after the caller closed, nothing is owed.
  virtual void hangUp(FrontHangUp why);

  // The connection's bytes as recv and send move them on the socket (a front whose protocol
  // runs over the socket in a library's hands moves them through it): the count; receive 0
  // when the caller has gone; -1 with errno (EAGAIN: nothing now, no room now).
  virtual ssize_t receive(uint8_t* buf, size_t max);
  virtual ssize_t transmit(const uint8_t* bytes, size_t size);
  // True when the caller's bytes were taken off the socket but not read yet: a wait on the
  // socket would not see them.
  virtual bool holdsInput() const { return false; }
  // What a wait on the socket watches for while bytes for the caller wait: room (POLLOUT), or
  // for a protocol whose peer opens a window, that peer's packets (POLLIN) too.
  virtual short outputEvents() const { return POLLOUT; }
  // When a blocked transmit is to be tried again though the socket says nothing (the time a
  // caller who takes nothing is given ends then): a monotonic time, 0 for never.
  virtual int64_t outputDueMs() const { return 0; }
  // The modem hangs up with bytes for the caller still waiting (*wire): a call that still
  // delivers them itself after hangUp takes them (true); else the modem keeps sending them.
  virtual bool takeLast(std::string* /*wire*/) { return false; }

  // When the call's protocol wants keep called though nothing came on the connection (its
  // keep-alive): a monotonic time, 0 for never.
  virtual int64_t keepDueMs() const { return 0; }
  // Then: what the protocol sends to keep the call onto *wire; false when the caller is taken
  // to have gone (he answered nothing in time).
  virtual bool keep(std::string* /*wire*/) { return true; }

 protected:
  void closeFd() { fd_.reset(); }
  // The first decision stands for the rest of the call.
  void decideCharset(bool utf8) {
    if (charset_ == FrontCharset::undecided) charset_ = utf8 ? FrontCharset::utf8 : FrontCharset::cp437;
  }

 private:
  UniqueFd fd_;
  FrontPeer peer_;
  FrontCharset charset_;
};

class LineFront {
 public:
  virtual ~LineFront() = default;
  // "TCP", "TELNET", "SSH", "WEB": the name in the system log.
  virtual const char* name() const = 0;
  // Readable when a caller waits to be taken.
  virtual int fd() const = 0;
  // The next waiting caller, or nullptr when none waits (errno EMFILE, ENFILE, ENOBUFS or
  // ENOMEM: none can be taken now, the modem looks again a little later).
  virtual std::unique_ptr<FrontCall> accept() = 0;
  // The TCP port callers connect to (the free one chosen for port 0).
  virtual int port() const = 0;
};

using LineFrontPtr = std::unique_ptr<LineFront>;
