#include "serial/virtual_modem.h"

#include <fcntl.h>
#include <libtelnet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/io.h"
#include "platform/seam.h"
#include "serial/line_device.h"
#include "serial/serial.h"

namespace {

constexpr size_t toCallerLimitBytes = 16384;  // held for a slow caller before the host waits
constexpr size_t toHostCapBytes = 65536;      // results and echoes a host never reads are dropped
constexpr size_t commandLimitBytes = 60;      // characters after AT
constexpr int readChunkBytes = 4096;  // read ahead from the caller
// While a batch file's program has the line, bytes go between its socket and the call in large
// runs: a streaming protocol would otherwise cost a few system calls every 4 KB.
constexpr int pumpChunkBytes = 65536;
constexpr int acceptPauseMs = 1000;
constexpr int escapeLength = 3;         // escape characters in a row
constexpr uint8_t escapeOffAbove = 127;  // register S2 above this turns the escape off

const telnet_telopt_t telnetOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

ssize_t sendSome(int fd, const void* buf, size_t n) {
  return ioRetry([&] { return send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

ssize_t recvSome(int fd, void* buf, size_t n) {
  return ioRetry([&] { return recv(fd, buf, n, MSG_DONTWAIT); });
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Ends a connection after the last bytes for it: no more sending, unread input discarded, so
// that closing does not reset the connection while those bytes are still on their way.
void closeGently(int fd) {
  shutdown(fd, SHUT_WR);
  char sink[512];
  while (recvSome(fd, sink, sizeof sink) > 0) {
  }
  close(fd);
}

// What libtelnet is given of a telnet caller's bytes. A subnegotiation is held until it ends and
// then given whole; one that runs past subnegotiationLimitBytes is given up, and what follows is
// the caller's data again (libtelnet alone would swallow 16 KB of it first). Subnegotiations of
// the compression options are dropped: libtelnet would start to inflate the caller's input on
// its own, though nobody agreed to it.
class TelnetSubnegotiationGuard {
 public:
  static constexpr size_t subnegotiationLimitBytes = 512;

  // Appends to out what libtelnet is to see of data.
  void take(const uint8_t* data, size_t size, std::string* out) {
    size_t i = 0;
    while (i < size) {
      if (state_ == State::data) {
        const void* at = std::memchr(data + i, TELNET_IAC, size - i);
        size_t end = at ? size_t(static_cast<const uint8_t*>(at) - data) : size;
        out->append(reinterpret_cast<const char*>(data + i), end - i);
        if (!at) return;
        state_ = State::iac;
        i = end + 1;
        continue;
      }
      uint8_t b = data[i++];
      switch (state_) {
        case State::iac:
          if (b == TELNET_SB) {
            held_.assign({char(TELNET_IAC), char(TELNET_SB)});
            state_ = State::sbOption;
            break;
          }
          out->push_back(char(TELNET_IAC));
          out->push_back(char(b));
          state_ = b >= TELNET_WILL && b <= TELNET_DONT ? State::option : State::data;
          break;
        case State::option:
          out->push_back(char(b));
          state_ = State::data;
          break;
        case State::sbOption:
          held_.push_back(char(b));
          heldBytes_ = 0;
          state_ = State::sb;
          break;
        case State::sb:
          if (b == TELNET_IAC) {
            state_ = State::sbIac;
          } else if (heldBytes_ == subnegotiationLimitBytes) {
            giveUp();
            --i;  // the first byte past the limit is data
          } else {
            held_.push_back(char(b));
            ++heldBytes_;
          }
          break;
        case State::sbIac:
          if (b == TELNET_SE) {
            finish(out);
            state_ = State::data;
          } else if (b != TELNET_IAC) {
            // A command inside: the subnegotiation ends there and the command counts.
            finish(out);
            state_ = State::iac;
            --i;
          } else if (heldBytes_ == subnegotiationLimitBytes) {
            giveUp();
            out->append(2, char(TELNET_IAC));
          } else {
            held_.append(2, char(TELNET_IAC));
            ++heldBytes_;
            state_ = State::sb;
          }
          break;
        case State::data:
          break;
      }
    }
  }

 private:
  enum class State { data, iac, option, sbOption, sb, sbIac };
  static constexpr uint8_t compressOption = 85;  // MCCP version 1; COMPRESS2 is version 2

  void finish(std::string* out) {
    uint8_t option = uint8_t(held_[2]);
    if (option != compressOption && option != TELNET_TELOPT_COMPRESS2) {
      out->append(held_);
      out->push_back(char(TELNET_IAC));
      out->push_back(char(TELNET_SE));
    }
    held_.clear();
  }

  void giveUp() {
    held_.clear();
    state_ = State::data;
  }

  State state_ = State::data;
  std::string held_;      // the subnegotiation so far as it came, from its IAC SB
  size_t heldBytes_ = 0;  // its bytes after the option (a doubled IAC is one)
};

enum class CallState { idle, ringing, online, onlineCommand };

class VirtualModem : public LineDevice {
 public:
  explicit VirtualModem(const VirtualModemOptions& o) : options_(o), clock_(platform()) { resetProfile(); }

  ~VirtualModem() override {
    if (suspended_) lineResume();
    if (callFd_ >= 0) endCall(false);
    if (listenFd_ >= 0) close(listenFd_);
    lineWakerClose(pumpWake_);
  }

  bool listen() {
    listenFd_ = options_.callerFeedFd >= 0 ? options_.callerFeedFd
                                           : lineListenTcp(options_.address, options_.port);
    return listenFd_ >= 0;
  }

  int boundPort() const { return lineBoundPort(listenFd_); }

  void lineWait(int wakeFd, bool wantRead, bool wantWrite) override {
    ioWakeFd_.store(wakeFd);
    serve(wakeFd, wantRead, wantWrite, -1, 0, nullptr);
  }

  int lineClaimRead() override {
    std::lock_guard<std::mutex> hold(lock_);
    if (suspended_ || callFd_ < 0) return -1;
    hostReads_ = true;
    return callFd_;
  }

  int lineRead(uint8_t* buf, int max) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (hostReads_ && toHost_.empty() && callFd_ >= 0) {
      // No more than fits: the rest stays in the socket (telnet decoding only shrinks it).
      int fd = callFd_;
      readCaller(std::min(max, readChunkBytes));
      // Telnet replies the caller's side had no room for, or a call that ended, are the I/O
      // thread's to finish.
      int wakeFd = ioWakeFd_.load();
      if ((callFd_ != fd || !toCaller_.empty()) && wakeFd >= 0) lineWakerSignal(wakeFd);
    }
    int n = int(std::min(toHost_.size(), size_t(max)));
    std::memcpy(buf, toHost_.data(), size_t(n));
    toHost_.erase(0, size_t(n));
    return n;
  }

  int lineWrite(const uint8_t* buf, int count) override {
    std::lock_guard<std::mutex> hold(lock_);
    int64_t timerBefore = escapeAtMs_;
    int taken = 0;
    while (taken < count) {
      if (state_ == CallState::online) {
        if (toCaller_.size() >= toCallerLimitBytes) break;
        int run = int(std::min(size_t(count - taken), toCallerLimitBytes - toCaller_.size()));
        dataFromHost(buf + taken, run);
        taken += run;
      } else {
        commandByte(buf[taken++]);  // may go online: the rest is data
      }
    }
    // Sent at once: the host pushes its output when it waits for an answer.
    if (!toCaller_.empty()) flushCaller();
    // What is left for the I/O thread: bytes the caller's side had no room for, replies and
    // echoes for the host, a call that ended, an escape whose guard time runs.
    bool left = !toCaller_.empty() || !toHost_.empty() || escapeAtMs_ != timerBefore ||
                state_ != CallState::online;
    int wakeFd = ioWakeFd_.load();
    if (left && wakeFd >= 0) lineWakerSignal(wakeFd);
    return taken;
  }

  int lineStatus() override { return status_.load(); }
  // DCD is the caller's connection: it drops when the caller hangs up, never otherwise.
  bool lineCarrierExact() override { return true; }

  void lineControl(int bits) override {
    int before = control_.exchange(bits);
    if (bits & modemControlDtr) dtrRaises_.fetch_add(1);
    else if (before & modemControlDtr) dtrDrops_.fetch_add(1);
    if ((bits ^ before) & modemControlDtr) dtrChanges_.fetch_add(1);
  }

  void lineSpeed(int32_t speed, char, int, int) override { speed_.store(speed); }

  int lineSuspend() override {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    if (pumpWake_ < 0) pumpWake_ = lineWakerOpen();
    pairModem_ = pair[0];
    pairChild_ = pair[1];
    setNonBlocking(pairModem_);
    toHost_.clear();
    suspended_ = true;
    hostReads_ = false;
    pumpStop_.store(false);
    pump_ = std::thread([this] { pumpLoop(); });
    return pairChild_;
  }

  void lineResume() override {
    if (!suspended_) return;
    // (the pump has stopped: from here on this thread is the only one serving the modem)
    pumpStop_.store(true);
    lineWakerSignal(pumpWake_);
    pump_.join();
    // What the child wrote last is still owed to the caller.
    close(pairChild_);
    uint8_t buf[readChunkBytes];
    for (ssize_t n; !childEof_ && (n = recvSome(pairModem_, buf, sizeof buf)) > 0;) hostBytes(buf, n);
    flushCaller();
    close(pairModem_);
    pairModem_ = pairChild_ = -1;
    toHost_.clear();
    suspended_ = false;
    childTold_ = false;
    childEof_ = false;
    escapePluses_ = 0;
    escapeAtMs_ = 0;
    lastHostByteMs_ = clock_.monotonicMs();
  }

 private:
  // One round of the modem's work: wait for whatever is due, then serve it.
  void serve(int wakeFd, bool wantRead, bool wantWrite, int extraFd, short extraEvents,
             short* extraRevents) {
    std::unique_lock<std::mutex> hold(lock_);
    takeControl();
    int64_t now = clock_.monotonicMs();
    int timeout = -1;
    auto due = [&](int64_t at) {
      if (at <= 0) return;
      int64_t left = std::max<int64_t>(0, at - now);
      if (timeout < 0 || left < timeout) timeout = int(std::min<int64_t>(left, 60000));
    };
    due(nextRingMs_);
    due(riOffMs_);
    due(escapeAtMs_);
    if (wantRead && !toHost_.empty()) timeout = 0;
    if (wantWrite && (state_ != CallState::online || toCaller_.size() < toCallerLimitBytes)) timeout = 0;

    pollfd p[4];
    int n = 0;
    p[n++] = {wakeFd, POLLIN, 0};
    // Out of descriptors, a waiting caller cannot be taken: look again a little later instead
    // of being told about him again and again.
    bool listening = now >= acceptPausedUntilMs_;
    if (!listening) due(acceptPausedUntilMs_);
    p[n++] = {listenFd_, short(listening ? POLLIN : 0), 0};
    int callIndex = -1, extraIndex = -1;
    if (callFd_ >= 0) {
      short events = 0;
      // Input the host reads itself is not watched here (the host's wait does).
      if (toHost_.size() < size_t(readAheadBytes()) && !hostReads_) events |= POLLIN;
      if (!toCaller_.empty()) events |= POLLOUT;
      callIndex = n;
      p[n++] = {callFd_, events, 0};
    }
    if (extraFd >= 0) {
      extraIndex = n;
      p[n++] = {extraFd, extraEvents, 0};
    }
    hold.unlock();  // the host may push its output meanwhile
    int r = poll(p, nfds_t(n), timeout);
    hold.lock();
    if (extraRevents) *extraRevents = (r > 0 && extraIndex >= 0) ? p[extraIndex].revents : 0;
    if (r > 0) {
      if (p[1].revents & POLLIN) acceptCallers();
      if (callIndex >= 0 && callFd_ >= 0 && callFd_ == p[callIndex].fd) {
        short ev = p[callIndex].revents;
        if (ev & POLLOUT) flushCaller();
        if (callFd_ >= 0 && (ev & (POLLIN | POLLHUP | POLLERR)))
          readCaller(readAheadBytes());
      }
    }
    runTimers(clock_.monotonicMs());
    takeControl();
  }

  int readAheadBytes() const { return suspended_ ? pumpChunkBytes : readChunkBytes; }

  // DTR changes written by the host: a drop hangs up a call, a raise answers in ISDN mode.
  void takeControl() {
    // Only a real change of DTR is the host at work: writing the same bits again is not.
    unsigned changes = dtrChanges_.load();
    if (changes != seenChanges_) {
      seenChanges_ = changes;
      hostActive(clock_.monotonicMs());
    }
    unsigned drops = dtrDrops_.load();
    if (drops != seenDrops_) {
      seenDrops_ = drops;
      if (state_ == CallState::online || state_ == CallState::onlineCommand) endCall(false);
    }
    unsigned raises = dtrRaises_.load();
    if (raises != seenRaises_) {
      seenRaises_ = raises;
      if (options_.isdn && state_ == CallState::ringing) connect(false);
    }
  }

  void acceptCallers() {
    for (;;) {
      bool fed = options_.callerFeedFd >= 0;
      int fd = fed ? lineReceiveFd(listenFd_) : accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          acceptPausedUntilMs_ = clock_.monotonicMs() + acceptPauseMs;
        return;
      }
      if (callFd_ >= 0) {
        // One line: whoever calls while it rings or is in use hears the busy signal.
        static const char busy[] = "BUSY\r\n";
        sendSome(fd, busy, sizeof busy - 1);
        closeGently(fd);
        continue;
      }
      // A caller who vanishes without closing is noticed, and one whose side stops taking
      // data ends the call after the stall time. (A fed caller's front end watches its own.)
      if (!fed) lineTuneCaller(fd, options_.stallTimeoutMs);
      callFd_ = fd;
      hostReads_ = false;  // until the host's next wait claims it
      state_ = CallState::ringing;
      startCall();
      flushCaller();
      nextRingMs_ = clock_.monotonicMs();  // the first ring at once
      lastRingMs_ = 0;
    }
  }

  // A new caller's line: telnet starts with our offers.
  void startCall() {
    callerBinary_ = false;
    pendingCr_ = false;
    if (!options_.telnet) return;
    subnegotiations_ = TelnetSubnegotiationGuard();
    telnet_ = telnet_init(telnetOptions, telnetEvent, 0, this);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
  }

 public:
  // A connected call without a socket (virtualModemTelnetExchange).
  void exchange(const std::vector<std::string>& pieces, std::string* hostGot, std::string* callerGot) {
    startCall();
    connect(false);
    for (const std::string& piece : pieces) {
      if (telnet_) telnetFromCaller(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
      else dataFromCaller(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
      std::string got;
      got.swap(toHost_);
      hostGot->append(got);
      dataFromHost(reinterpret_cast<const uint8_t*>(got.data()), int(got.size()));
    }
    callerGot->swap(toCaller_);
    endCall(false);
  }

 private:
  static void telnetEvent(telnet_t*, telnet_event_t* ev, void* user) {
    auto* m = static_cast<VirtualModem*>(user);
    switch (ev->type) {
      case TELNET_EV_DATA:
        m->dataFromCaller(reinterpret_cast<const uint8_t*>(ev->data.buffer), ev->data.size);
        break;
      case TELNET_EV_SEND:
        m->toCaller_.append(ev->data.buffer, ev->data.size);
        break;
      case TELNET_EV_WILL:
        if (ev->neg.telopt == TELNET_TELOPT_BINARY) m->callerBinary_ = true;
        break;
      case TELNET_EV_WONT:
        if (ev->neg.telopt == TELNET_TELOPT_BINARY) m->callerBinary_ = false;
        break;
      default:  // other options are refused by the table; protocol errors are skipped
        break;
    }
  }

  void readCaller(int max) {
    uint8_t buf[pumpChunkBytes];
    ssize_t n = recvSome(callFd_, buf, size_t(max));
    if (n > 0) {
      if (telnet_) telnetFromCaller(buf, size_t(n));
      else dataFromCaller(buf, size_t(n));
      if (!toCaller_.empty()) flushCaller();
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    endCall(true);  // the caller hung up
  }

  void telnetFromCaller(const uint8_t* data, size_t size) {
    telnetInput_.clear();
    subnegotiations_.take(data, size, &telnetInput_);
    if (!telnetInput_.empty()) telnet_recv(telnet_, telnetInput_.data(), telnetInput_.size());
  }

  void dataFromCaller(const uint8_t* data, size_t size) {
    if (state_ != CallState::online) return;  // nothing is connected to the host yet
    int64_t now = clock_.monotonicMs();
    uint8_t escape = registers_[2];
    for (size_t i = 0; i < size; ++i) {
      uint8_t b = data[i];
      if (!pendingCr_ && b != '\r' && b != escape) {
        // A run of bytes that neither the escape nor the CR handling looks at goes in one copy,
        // with what watchCallerEscape does for each of them.
        size_t end = i + 1;
        while (end < size && data[end] != '\r' && data[end] != escape) ++end;
        toHost_.append(reinterpret_cast<const char*>(data + i), end - i);
        lastCallerByteMs_ = now;
        callerEscapeRun_ = 0;
        if (!callerEscapeAtMs_.empty()) callerEscapeAtMs_.clear();
        i = end - 1;
        continue;
      }
      if (pendingCr_) {
        pendingCr_ = false;
        if (b == '\n' || b == 0) continue;  // CR LF and CR NUL of a text-mode telnet are one CR
      }
      if (b == '\r' && telnet_ && !callerBinary_) pendingCr_ = true;
      watchCallerEscape(b, now);
      toHost_.push_back(char(b));
    }
  }

  // A caller who types an escape with its guard times gets it echoed by the host, and the echo
  // has the guard times too. Each escape character of such a run is noted, so that the host's
  // echo of it can be told from an escape of the host's own.
  void watchCallerEscape(uint8_t b, int64_t now) {
    int64_t quiet = now - lastCallerByteMs_;
    lastCallerByteMs_ = now;
    bool shaped = b == registers_[2] &&
                  (callerEscapeRun_ == 0 ? quiet >= options_.guardMs
                                         : callerEscapeRun_ < escapeLength && quiet < options_.guardMs);
    if (!shaped) {
      callerEscapeRun_ = 0;
      callerEscapeAtMs_.clear();
      return;
    }
    ++callerEscapeRun_;
    callerEscapeAtMs_.push_back(now);
  }

  // True for the host's echo of an escape character the caller just sent (it takes that one).
  bool echoOfCaller(uint8_t b, int64_t now) {
    while (!callerEscapeAtMs_.empty() && now - callerEscapeAtMs_.front() > options_.echoWindowMs)
      callerEscapeAtMs_.pop_front();
    if (b != registers_[2] || callerEscapeAtMs_.empty()) return false;
    callerEscapeAtMs_.pop_front();
    return true;
  }

  void dataFromHost(const uint8_t* data, int count) {
    if (!suspended_ && count > 0) {
      int64_t now = clock_.monotonicMs();
      uint8_t escape = registers_[2];
      if (escape > escapeOffAbove) {
        // What watchEscape does for bytes that are not the escape character, once.
        lastHostByteMs_ = now;
        escapePluses_ = 0;
        escapeAtMs_ = 0;
      } else {
        // Once a byte other than the escape character has gone, no escape character of the
        // same run has its guard time before it, so the rest changes nothing: unless notes of
        // the caller's own escape wait for their echo.
        for (int i = 0; i < count; ++i) {
          watchEscape(data[i], now);
          if (data[i] != escape && callerEscapeAtMs_.empty() && options_.guardMs > 0) break;
        }
      }
    }
    if (telnet_) telnet_send(telnet_, reinterpret_cast<const char*>(data), size_t(count));
    else toCaller_.append(reinterpret_cast<const char*>(data), size_t(count));
  }

  // "+++" (the character of register S2) with a guard time of silence before and after it
  // returns to command mode; S2 above 127 turns the escape off. Only what the host sends counts,
  // and of that not the echo of the caller's own escape.
  void watchEscape(uint8_t b, int64_t now) {
    int64_t quiet = now - lastHostByteMs_;
    lastHostByteMs_ = now;
    if (registers_[2] > escapeOffAbove || b != registers_[2] || echoOfCaller(b, now)) {
      escapePluses_ = 0;
      escapeAtMs_ = 0;
      return;
    }
    if (escapePluses_ == 0 ? quiet >= options_.guardMs
                           : (escapePluses_ < escapeLength && quiet < options_.guardMs)) {
      ++escapePluses_;
    } else {
      escapePluses_ = 0;
    }
    escapeAtMs_ = escapePluses_ == escapeLength ? now + options_.guardMs : 0;
  }

  void flushCaller() {
    while (callFd_ >= 0 && !toCaller_.empty()) {
      ssize_t n = sendSome(callFd_, toCaller_.data(), toCaller_.size());
      if (n > 0) {
        toCaller_.erase(0, size_t(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      endCall(true);
      return;
    }
  }

  void runTimers(int64_t now) {
    if (state_ == CallState::ringing && nextRingMs_ > 0 && now >= nextRingMs_) {
      if (!options_.isdn) result("RING", 2);
      status_.fetch_or(lineStatusRi);
      riOffMs_ = now + options_.ringOnMs;
      nextRingMs_ = now + options_.ringIntervalMs;
      lastRingMs_ = now;
      repeatMissedRing();
    }
    if (riOffMs_ > 0 && now >= riOffMs_) {
      status_.fetch_and(~lineStatusRi);
      riOffMs_ = 0;
    }
    if (state_ == CallState::online && escapeAtMs_ > 0 && now >= escapeAtMs_) {
      escapeAtMs_ = 0;
      escapePluses_ = 0;
      state_ = CallState::onlineCommand;
      result("OK", 0);
    }
  }

  void connect(bool announce) {
    state_ = CallState::online;
    nextRingMs_ = 0;
    riOffMs_ = 0;
    escapePluses_ = 0;
    escapeAtMs_ = 0;
    lastHostByteMs_ = clock_.monotonicMs();
    lastCallerByteMs_ = lastHostByteMs_;
    callerEscapeRun_ = 0;
    callerEscapeAtMs_.clear();
    status_.store(lineStatusDcd);
    if (announce) connectResult();
  }

  void connectResult() {
    int32_t speed = speed_.load();
    if (speed <= 0) speed = 9600;
    char text[24];
    std::snprintf(text, sizeof text, "CONNECT %d", int(speed));
    int code = 1;
    switch (speed) {
      case 1200: code = 5; break;
      case 2400: code = 10; break;
      case 4800: code = 11; break;
      case 9600: code = 12; break;
      case 7200: code = 13; break;
      case 14400: code = 15; break;
      case 19200: code = 16; break;
      case 38400: code = 28; break;
    }
    result(text, code);
  }

  // Ends the call: callerClosed gives "NO CARRIER" when the call was connected.
  void endCall(bool callerClosed) {
    bool connected = state_ == CallState::online || state_ == CallState::onlineCommand;
    if (callFd_ >= 0) {
      if (!callerClosed) flushCaller();
      if (callFd_ >= 0) closeGently(callFd_);
      callFd_ = -1;
    }
    if (telnet_) {
      telnet_t* t = telnet_;
      telnet_ = nullptr;
      telnet_free(t);
    }
    toCaller_.clear();
    state_ = CallState::idle;
    nextRingMs_ = 0;
    riOffMs_ = 0;
    escapeAtMs_ = 0;
    escapePluses_ = 0;
    status_.store(0);
    if (callerClosed && connected) result("NO CARRIER", 3);
  }

  void toHost(const char* text) {
    if (toHost_.size() < toHostCapBytes) toHost_.append(text);
  }

  void result(const char* text, int code) {
    if (quiet_) return;
    if (verbose_) {
      toHost("\r\n");
      toHost(text);
      toHost("\r\n");
    } else {
      char numeric[8];
      std::snprintf(numeric, sizeof numeric, "%d\r", code);
      toHost(numeric);
    }
  }

  void resetProfile() {
    echo_ = true;
    verbose_ = true;
    quiet_ = false;
    std::memset(registers_, 0, sizeof registers_);
    registers_[2] = '+';
    registers_[3] = '\r';
    registers_[4] = '\n';
    registers_[5] = 8;
  }

  // The host spoke to the modem: a RING given shortly before may have gone into its replies
  // or a purge of its input, so it is repeated once the host has been quiet a while.
  void hostActive(int64_t now) {
    hostActiveMs_ = now;
    repeatMissedRing();
  }

  void repeatMissedRing() {
    if (state_ != CallState::ringing || lastRingMs_ == 0) return;
    if (hostActiveMs_ <= lastRingMs_ - options_.missedRingRepeatMs) return;
    // Counted from the host's latest activity, so a command sent byte by byte across a few
    // milliseconds gives one repeat, not one for its first byte and another for its last.
    int64_t repeatAt = std::max(lastRingMs_, hostActiveMs_) + options_.missedRingRepeatMs;
    nextRingMs_ = std::min(lastRingMs_ + options_.ringIntervalMs, repeatAt);
  }

  // A byte of the host in command mode: collected into an AT command line and echoed.
  void commandByte(uint8_t b) {
    hostActive(clock_.monotonicMs());
    if (echo_) {
      char e[2] = {char(b), 0};
      if (b) toHost(e);
    }
    if (!inCommand_) {
      bool isA = b == 'A' || b == 'a';
      bool isT = b == 'T' || b == 't';
      if (sawA_ && isT) {
        inCommand_ = true;
        command_.clear();
        sawA_ = false;
      } else {
        sawA_ = isA;
      }
      return;
    }
    if (b == '\r') {
      inCommand_ = false;
      if (command_.size() > commandLimitBytes) result("ERROR", 4);
      else execute(command_);
      return;
    }
    if (b == 8 || b == 127) {
      if (!command_.empty()) command_.pop_back();
      return;
    }
    if (b == '\n' || b == ' ' || b < 32) return;
    if (command_.size() <= commandLimitBytes) command_.push_back(char(b >= 'a' && b <= 'z' ? b - 32 : b));
  }

  static int number(const std::string& s, size_t* i) {
    int v = 0;
    while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9' && v < 1000) v = v * 10 + (s[(*i)++] - '0');
    return v;
  }

  void execute(const std::string& c) {
    size_t i = 0;
    while (i < c.size()) {
      char k = c[i++];
      switch (k) {
        case 'A':
          if (state_ == CallState::ringing) connect(true);
          else result("NO CARRIER", 3);
          return;
        case 'D':
          result("NO CARRIER", 3);  // no outgoing line
          return;
        case 'O':
          number(c, &i);
          if (state_ == CallState::onlineCommand) {
            state_ = CallState::online;
            lastHostByteMs_ = clock_.monotonicMs();
            connectResult();
          } else {
            result("NO CARRIER", 3);
          }
          return;
        case 'H':
          if (number(c, &i) == 0 && (state_ == CallState::online || state_ == CallState::onlineCommand))
            endCall(false);
          break;
        case 'Z':
          number(c, &i);
          resetProfile();
          break;
        case 'E': echo_ = number(c, &i) != 0; break;
        case 'V': verbose_ = number(c, &i) != 0; break;
        case 'Q': quiet_ = number(c, &i) != 0; break;
        case 'S': {
          int reg = number(c, &i);
          if (i < c.size() && c[i] == '=') {
            ++i;
            int v = number(c, &i);
            if (reg >= 0 && reg < 256) registers_[reg] = uint8_t(v);
          } else if (i < c.size() && c[i] == '?') {
            ++i;
            char text[8];
            std::snprintf(text, sizeof text, "%03d", reg < 256 ? registers_[reg] : 0);
            result(text, 0);
          }
          break;
        }
        case '&':
          if (i < c.size()) {
            char f = c[i++];
            number(c, &i);
            if (f == 'F') resetProfile();
          }
          break;
        default:  // X, M, L, B, C, &C, &D and the like: set-up the emulation does not need
          while (i < c.size() && ((c[i] >= '0' && c[i] <= '9') || c[i] == '=' || c[i] == ',')) ++i;
          break;
      }
    }
    result("OK", 0);
  }

  // Bytes of the host (or of the child) taken whole, whatever the caller's backlog.
  void hostBytes(const uint8_t* buf, ssize_t n) {
    for (ssize_t i = 0; i < n;) {
      if (state_ == CallState::online) {
        dataFromHost(buf + i, int(n - i));
        return;
      }
      commandByte(buf[i++]);
    }
  }

  // While suspended: the child's socket end stands in for the host's rings.
  void pumpLoop() {
    uint8_t buf[pumpChunkBytes];
    while (!pumpStop_.load()) {
      short events = 0;
      bool canTake = !childEof_ && (state_ != CallState::online || toCaller_.size() < toCallerLimitBytes);
      if (canTake) events |= POLLIN;
      if (!toHost_.empty() && !childTold_) events |= POLLOUT;
      short revents = 0;
      serve(pumpWake_, false, false, pairModem_, events, &revents);
      lineWakerClear(pumpWake_);
      if (!toHost_.empty() && !childTold_) {
        ssize_t n = sendSome(pairModem_, toHost_.data(), toHost_.size());
        if (n > 0) toHost_.erase(0, size_t(n));
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) toHost_.clear();
      }
      if (canTake && (revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = recvSome(pairModem_, buf, sizeof buf);
        if (n > 0) {
          hostBytes(buf, n);  // the escape is not watched while suspended
          if (!toCaller_.empty()) flushCaller();  // at once, not after one more round of waiting
        }
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) childEof_ = true;
      }
      if (callFd_ < 0 && !childTold_) {
        // The caller hung up: what is left goes to the child, then it reads end of file.
        if (!toHost_.empty()) sendSome(pairModem_, toHost_.data(), toHost_.size());
        toHost_.clear();
        shutdown(pairModem_, SHUT_WR);
        childTold_ = true;
      }
    }
  }

  VirtualModemOptions options_;
  Platform& clock_;  // ring, guard and accept times: the platform of the run, chosen before the open
  int listenFd_ = -1;
  int callFd_ = -1;
  telnet_t* telnet_ = nullptr;
  TelnetSubnegotiationGuard subnegotiations_;
  std::string telnetInput_;  // what the guard lets through of one read
  CallState state_ = CallState::idle;
  std::string toHost_;
  std::string toCaller_;
  bool callerBinary_ = false;
  bool pendingCr_ = false;

  int64_t acceptPausedUntilMs_ = 0;
  int64_t nextRingMs_ = 0;
  int64_t lastRingMs_ = 0;    // when the ringing call last rang
  int64_t hostActiveMs_ = 0;  // when the host last sent a command byte or changed DTR
  int64_t riOffMs_ = 0;
  int64_t lastHostByteMs_ = 0;
  int64_t escapeAtMs_ = 0;
  int escapePluses_ = 0;
  int64_t lastCallerByteMs_ = 0;
  int callerEscapeRun_ = 0;
  std::deque<int64_t> callerEscapeAtMs_;  // the caller's escape characters the host may echo

  bool echo_ = true;
  bool verbose_ = true;
  bool quiet_ = false;
  uint8_t registers_[256];
  bool sawA_ = false;
  bool inCommand_ = false;
  std::string command_;

  std::atomic<int> status_{0};
  std::atomic<int> control_{0};
  std::atomic<int32_t> speed_{0};
  std::atomic<unsigned> dtrRaises_{0};
  std::atomic<unsigned> dtrDrops_{0};
  std::atomic<unsigned> dtrChanges_{0};
  unsigned seenRaises_ = 0;
  unsigned seenDrops_ = 0;
  unsigned seenChanges_ = 0;

  bool suspended_ = false;
  int pairModem_ = -1;
  int pairChild_ = -1;
  int pumpWake_ = -1;
  bool childTold_ = false;  // the child was given end of file
  bool childEof_ = false;   // the child's side gives no more
  std::atomic<bool> pumpStop_{false};
  std::thread pump_;

  bool hostReads_ = false;  // the host reads the call itself (lineClaimRead) while it waits
  std::mutex lock_;               // the host's lineWrite against the I/O thread's serving
  std::atomic<int> ioWakeFd_{-1};  // the I/O thread's waker, as lineWait last gave it
};

}  // namespace

LineDevicePtr virtualModemOpen(const VirtualModemOptions& options) {
  auto modem = std::make_unique<VirtualModem>(options);
  if (!modem->listen()) return nullptr;
  return modem;
}

int virtualModemPort(LineDevice* modem) { return static_cast<VirtualModem*>(modem)->boundPort(); }

bool virtualModemParseAddress(const char* text, VirtualModemOptions* options) {
  std::string s = text;
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::string address = s.substr(0, colon), port = s.substr(colon + 1);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int value = std::stoi(port);
  if (value > 65535) return false;
  options->address = address;
  options->port = value;
  return true;
}

void virtualModemTelnetExchange(bool telnet, const std::vector<std::string>& callerPieces,
                                std::string* hostGot, std::string* callerGot) {
  VirtualModemOptions options;
  options.telnet = telnet;
  VirtualModem modem(options);
  modem.exchange(callerPieces, hostGot, callerGot);
}
