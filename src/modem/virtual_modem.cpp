#include "modem/virtual_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "modem/charset.h"
#include "platform/io.h"
#include "platform/seam.h"
#include "platform/socket.h"
#include "serial/line_device.h"

namespace {

constexpr size_t toCallerLimitBytes = 16384;  // held for a slow caller before the host waits
constexpr size_t noLimit = std::numeric_limits<size_t>::max();
constexpr int readChunkBytes = 4096;  // read ahead from the caller
// While a batch file's program has the line, bytes go between its socket and the call in large
// runs: a streaming protocol would otherwise cost a few system calls every 4 KB.
constexpr int pumpChunkBytes = 65536;
constexpr int acceptPauseMs = 1000;
// After the modem hung up, what it sent before has this long to reach a slow caller.
constexpr int closingLimitMs = 10000;

ssize_t sendSome(int fd, const void* buf, size_t n) {
  return ioRetry([&] { return send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

ssize_t recvSome(int fd, void* buf, size_t n) {
  return ioRetry([&] { return recv(fd, buf, n, MSG_DONTWAIT); });
}

bool outOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

class VirtualModem : public LineDevice {
 public:
  VirtualModem(Platform& os, const VirtualModemOptions& o, std::vector<LineFrontPtr> fronts)
      : options_(o), clock_(os), modem_(o), fronts_(std::move(fronts)) {
    readyFd_.reset(lineWakerOpen());
    if (readyFd_.valid()) lineWakerSignal(readyFd_.get());  // never cleared
  }

  ~VirtualModem() override {
    if (suspended_) lineResume();
    if (call_) endCall(false);
    endClosing();
  }

  LineFront* front(size_t index) const { return index < fronts_.size() ? fronts_[index].get() : nullptr; }

  void lineWait(int wakeFd, bool wantRead, bool wantWrite) override {
    ioWakeFd_.store(wakeFd);
    ioThread_.store(std::this_thread::get_id());
    serve(wakeFd, wantRead, wantWrite, -1, 0, nullptr);
  }

  int lineClaimRead() override {
    std::lock_guard<std::mutex> hold(lock_);
    if (suspended_ || !call_) return -1;
    hostReads_ = true;
    // Bytes already off the socket would not wake a wait on it: the wait ends at once instead.
    if ((!modem_.toHost.empty() || call_->holdsInput()) && readyFd_.valid()) return readyFd_.get();
    return call_->fd();
  }

  int lineRead(uint8_t* buf, int max) override {
    std::lock_guard<std::mutex> hold(lock_);
    std::string& toHost = modem_.toHost;
    bool read = hostReads_ && toHost.empty() && call_;
    Watched before = watched();
    // No more than fits: the rest stays in the socket (telnet decoding only shrinks it).
    if (read) readCaller(std::min(max, readChunkBytes));
    int n = int(std::min(toHost.size(), size_t(max)));
    std::memcpy(buf, toHost.data(), size_t(n));
    toHost.erase(0, size_t(n));
    // Telnet replies the caller's side had no room for, or a call that ended, are the I/O
    // thread's to finish; what the host has just taken itself is not (asked after the take, or
    // every read would wake the thread).
    if (read) wakeIfChanged(before);
    return n;
  }

  int lineWrite(const uint8_t* buf, int count) override {
    std::lock_guard<std::mutex> hold(lock_);
    Watched before = watched();
    size_t room = wire_.size() < toCallerLimitBytes ? toCallerLimitBytes - wire_.size() : 0;
    int taken = modem_.fromHost(buf, count, clock_.monotonicMs(), room);
    settle();
    // Sent at once: the host pushes its output when it waits for an answer.
    if (!wire_.empty()) flushCaller();
    // What is left for the I/O thread: bytes the caller's side had no room for, replies and
    // echoes for the host, a call that ended, an escape whose guard time runs.
    wakeIfChanged(before);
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

  void lineSpeed(int32_t speed, char, int, int) override {
    std::lock_guard<std::mutex> hold(lock_);
    modem_.setSpeed(speed);
  }

  int lineSuspend() override {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    if (!pumpWake_.valid()) pumpWake_.reset(lineWakerOpen());
    pairModem_.reset(pair[0]);
    pairChild_.reset(pair[1]);
    fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    modem_.toHost.clear();
    modem_.setTransparent(true);  // the escape is not watched while suspended
    suspended_ = true;
    followCharset();  // the child gets the bytes untouched
    hostReads_ = false;
    pumpStop_.store(false);
    pump_ = std::thread([this] { pumpLoop(); });
    return pairChild_.get();
  }

  void lineResume() override {
    if (!suspended_) return;
    // (the pump has stopped: from here on this thread is the only one serving the modem)
    pumpStop_.store(true);
    lineWakerSignal(pumpWake_.get());
    pump_.join();
    // What the child wrote last is still owed to the caller.
    pairChild_.reset();
    uint8_t buf[readChunkBytes];
    for (ssize_t n; !childEof_ && (n = recvSome(pairModem_.get(), buf, sizeof buf)) > 0;) hostBytes(buf, n);
    flushCaller();
    pairModem_.reset();
    modem_.toHost.clear();
    suspended_ = false;
    followCharset();
    childTold_ = false;
    childEof_ = false;
    modem_.setTransparent(false);
    modem_.restartGuard(clock_.monotonicMs());
  }

  // While clean, a transfer engine has the line: its bytes pass untouched.
  void lineClean(bool clean) override {
    std::lock_guard<std::mutex> hold(lock_);
    clean_ = clean;
    followCharset();
  }

  // A connected call without a socket (virtualModemTelnetExchange).
  void exchange(std::unique_ptr<FrontCall> call, const std::vector<std::string>& pieces, std::string* hostGot,
                std::string* callerGot) {
    call_ = std::move(call);
    charset_ = CharsetFilter();
    followCharset();
    call_->start(&wire_);
    modem_.incoming(0);
    static const uint8_t answer[] = "ATA\r";
    modem_.fromHost(answer, 4, 0, noLimit);
    modem_.toHost.clear();
    for (const std::string& piece : pieces) {
      takeFromCaller(reinterpret_cast<const uint8_t*>(piece.data()), piece.size());
      std::string got;
      got.swap(modem_.toHost);
      hostGot->append(got);
      modem_.fromHost(reinterpret_cast<const uint8_t*>(got.data()), int(got.size()), 0, noLimit);
      encodeForCaller();
    }
    callerGot->swap(wire_);
    call_.reset();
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
    due(modem_.nextDueMs());
    if (wantRead && !modem_.toHost.empty()) timeout = 0;
    if (wantWrite && (modem_.state() != AtCallState::online || wire_.size() < toCallerLimitBytes)) timeout = 0;

    polls_.clear();
    polls_.push_back({wakeFd, POLLIN, 0});
    // Out of descriptors, a waiting caller cannot be taken: look again a little later instead
    // of being told about him again and again.
    bool listening = now >= acceptPausedUntilMs_;
    if (!listening) due(acceptPausedUntilMs_);
    for (const LineFrontPtr& front : fronts_) polls_.push_back({front->fd(), short(listening ? POLLIN : 0), 0});
    int callIndex = -1, extraIndex = -1, closingIndex = -1;
    if (closing_) {
      due(closingByMs_);
      closingIndex = int(polls_.size());
      polls_.push_back({closing_->fd(), POLLOUT, 0});
    }
    FrontCall* call = call_.get();
    bool held = false;  // the call holds input the socket will not tell of
    if (call) {
      short events = 0;
      // Input the host reads itself is not watched here (the host's wait does).
      bool wantInput = modem_.toHost.size() < size_t(readAheadBytes()) && !hostReads_;
      if (wantInput) events |= POLLIN;
      if (wantInput && call->holdsInput()) {
        held = true;
        timeout = 0;
      }
      if (!wire_.empty()) {
        events |= call->outputEvents();
        due(call->outputDueMs());
      }
      due(call->keepDueMs());
      callIndex = int(polls_.size());
      polls_.push_back({call->fd(), events, 0});
    }
    if (extraFd >= 0) {
      extraIndex = int(polls_.size());
      polls_.push_back({extraFd, extraEvents, 0});
    }
    hold.unlock();  // the host may push its output meanwhile
    int r = poll(polls_.data(), nfds_t(polls_.size()), timeout);
    hold.lock();
    if (extraRevents) *extraRevents = (r > 0 && extraIndex >= 0) ? polls_[size_t(extraIndex)].revents : 0;
    if (r > 0 && closingIndex >= 0 && polls_[size_t(closingIndex)].revents) flushClosing();
    if (closing_ && clock_.monotonicMs() >= closingByMs_) endClosing();
    if (r > 0) {
      for (size_t i = 0; i < fronts_.size(); ++i)
        if (polls_[i + 1].revents & POLLIN) acceptCallers(*fronts_[i]);
      // A front may tell the call's character set apart from its bytes (a node's exchange does):
      // it holds from the bytes read next.
      if (call_) noteCharset();
    }
    // (the call the poll watched, not one that came since)
    if (callIndex >= 0 && call_.get() == call) {
      short ev = r > 0 ? polls_[size_t(callIndex)].revents : 0;
      int64_t outputDue = call->outputDueMs();
      if ((ev & call->outputEvents()) || (outputDue && clock_.monotonicMs() >= outputDue)) flushCaller();
      if (call_.get() == call && (held || (ev & (POLLIN | POLLHUP | POLLERR)))) readCaller(readAheadBytes());
      if (call_.get() == call) keepCall();
    }
    modem_.tick(clock_.monotonicMs());
    settle();
    takeControl();
  }

  // What the I/O thread's wait was set up from. A change from outside that thread wakes it so
  // that it waits anew; the same state again does not (a caller who takes nothing would have the
  // thread wake itself for every try to send to him).
  struct Watched {
    bool wireEmpty, toHostEmpty;
    int64_t dueMs;
    AtCallState state;
    const FrontCall* call;
  };
  Watched watched() const {
    return {wire_.empty(), modem_.toHost.empty(), modem_.nextDueMs(), modem_.state(), call_.get()};
  }
  void wakeIfChanged(const Watched& before) {
    Watched now = watched();
    bool changed = (before.wireEmpty && !now.wireEmpty) || (before.toHostEmpty && !now.toHostEmpty) ||
                   before.dueMs != now.dueMs || before.state != now.state || before.call != now.call;
    int wakeFd = ioWakeFd_.load();
    if (changed && wakeFd >= 0 && std::this_thread::get_id() != ioThread_.load()) lineWakerSignal(wakeFd);
  }

  int readAheadBytes() const { return suspended_ ? pumpChunkBytes : readChunkBytes; }

  // DTR changes written by the host: a drop hangs up a call, a raise answers in ISDN mode.
  void takeControl() {
    // Only a real change of DTR is the host at work: writing the same bits again is not.
    unsigned changes = dtrChanges_.load();
    if (changes != seenChanges_) {
      seenChanges_ = changes;
      modem_.dtrChanged(clock_.monotonicMs());
    }
    unsigned drops = dtrDrops_.load();
    if (drops != seenDrops_) {
      seenDrops_ = drops;
      modem_.dtrDropped();
    }
    unsigned raises = dtrRaises_.load();
    if (raises != seenRaises_) {
      seenRaises_ = raises;
      modem_.dtrRaised(clock_.monotonicMs());
    }
    settle();
  }

  // After the modem has taken something: its bytes for the caller onto the connection, its
  // line status for the host, and a call that it took or ended.
  void settle() {
    encodeForCaller();
    status_.store(modem_.status());
    if (call_ && !answered_ && modem_.connected()) {
      answered_ = true;
      loggedCharset_ = call_->charset();
      frontLog(clock_, callFront_, call_->peer(), FrontOutcome::answered, frontCharsetName(loggedCharset_));
    }
    if (modem_.takeHangUp() && call_) endCall(false);
  }

  // The modem's bytes for the caller onto the connection, in the caller's character set.
  void encodeForCaller() {
    if (modem_.toCaller.empty()) return;
    if (!call_) {
      modem_.toCaller.clear();
      return;
    }
    followCharset();
    charset_.toCaller(&modem_.toCaller);
    call_->encode(&modem_.toCaller, &wire_);
  }

  // Translation is on while the call's terminal speaks UTF-8 and neither a transfer engine nor
  // a child program has the line.
  void followCharset() {
    charset_.turn(call_ && call_->charset() == FrontCharset::utf8 && !clean_ && !suspended_);
  }

  // Bytes that came on the caller's connection: its protocol's answers onto the wire, the
  // caller's own bytes to the modem.
  void takeFromCaller(const uint8_t* bytes, size_t size) {
    int64_t now = clock_.monotonicMs();
    // A plain call may have learnt its character set beside its bytes (a node's call does).
    if (call_->plain()) noteCharset();
    if (call_->plain() && !charset_.on()) {
      modem_.fromCaller(bytes, size, now);
      return;
    }
    decoded_.clear();
    if (call_->plain()) {
      decoded_.append(reinterpret_cast<const char*>(bytes), size);
    } else {
      call_->decode(bytes, size, &decoded_, &wire_);
      noteCharset();
    }
    if (charset_.on()) {
      translated_.clear();
      charset_.fromCaller(reinterpret_cast<const uint8_t*>(decoded_.data()), decoded_.size(), &translated_);
      decoded_.swap(translated_);
    }
    modem_.fromCaller(reinterpret_cast<const uint8_t*>(decoded_.data()), decoded_.size(), now);
  }

  // A telnet caller tells its terminal type after the call has begun: translation follows from
  // there, and a call already answered says so in the system log.
  void noteCharset() {
    followCharset();
    FrontCharset charset = call_->charset();
    if (!answered_ || charset == loggedCharset_) return;
    loggedCharset_ = charset;
    frontLog(clock_, callFront_, call_->peer(), FrontOutcome::charsetChosen, frontCharsetName(charset));
  }

  void acceptCallers(LineFront& front) {
    for (;;) {
      std::unique_ptr<FrontCall> caller = front.accept();
      if (!caller) {
        if (outOfDescriptors(errno)) acceptPausedUntilMs_ = clock_.monotonicMs() + acceptPauseMs;
        return;
      }
      if (call_) {
        // One line: whoever calls while it rings or is in use hears the busy signal.
        frontLog(clock_, front.name(), caller->peer(), FrontOutcome::busy, nullptr, &refusals_);
        caller->busy();
        continue;
      }
      call_ = std::move(caller);
      callFront_ = front.name();
      answered_ = false;
      charset_ = CharsetFilter();
      followCharset();
      hostReads_ = false;  // until the host's next wait claims it
      call_->start(&wire_);
      modem_.incoming(clock_.monotonicMs());
      frontLog(clock_, callFront_, call_->peer(), FrontOutcome::rang);
      flushCaller();
    }
  }

  // The call's keep-alive, when it is due.
  void keepCall() {
    int64_t due = call_->keepDueMs();
    if (!due || clock_.monotonicMs() < due) return;
    if (!call_->keep(&wire_)) {
      endCall(true);  // the caller has gone without a word
      return;
    }
    if (!wire_.empty()) flushCaller();
  }

  void readCaller(int max) {
    uint8_t buf[pumpChunkBytes];
    ssize_t n = call_->receive(buf, size_t(max));
    if (n > 0) {
      takeFromCaller(buf, size_t(n));
      if (!wire_.empty()) flushCaller();
      return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    endCall(true);  // the caller hung up
  }

  void flushCaller() {
    while (call_ && !wire_.empty()) {
      ssize_t n = call_->transmit(reinterpret_cast<const uint8_t*>(wire_.data()), wire_.size());
      if (n > 0) {
        wire_.erase(0, size_t(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      endCall(true);
      return;
    }
  }

  // Ends the call: callerClosed when the caller's side has gone (NO CARRIER when it was
  // connected), else the modem hung up and what it sent last still goes out.
  void endCall(bool callerClosed) {
    if (!callerClosed) flushCaller();  // (which ends the call itself when the caller has gone)
    if (!call_) return;
    std::unique_ptr<FrontCall> call = std::move(call_);
    if (callerClosed && !answered_) frontLog(clock_, callFront_, call->peer(), FrontOutcome::callerClosed);
    if (!callerClosed && !wire_.empty() && !call->takeLast(&wire_)) {
      // The line is free at once; the bytes the caller's side had no room for yet still go.
      endClosing();
      closing_ = std::move(call);
      closingWire_.swap(wire_);
      closingByMs_ = clock_.monotonicMs() + closingLimitMs;
    } else {
      call->hangUp(callerClosed ? FrontHangUp::caller : FrontHangUp::modem);
    }
    wire_.clear();
    if (callerClosed) modem_.callerGone();
    status_.store(modem_.status());
  }

  // The last bytes of a call the modem hung up, as the caller takes them.
  void flushClosing() {
    while (!closingWire_.empty()) {
      ssize_t n = closing_->transmit(reinterpret_cast<const uint8_t*>(closingWire_.data()), closingWire_.size());
      if (n > 0) {
        closingWire_.erase(0, size_t(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else {
        break;  // the caller has gone meanwhile
      }
    }
    endClosing();
  }

  void endClosing() {
    if (!closing_) return;
    closing_->hangUp(FrontHangUp::modem);
    closing_.reset();
    closingWire_.clear();
  }

  // Bytes of the host (or of the child) taken whole, whatever the caller's backlog.
  void hostBytes(const uint8_t* buf, ssize_t n) {
    modem_.fromHost(buf, int(n), clock_.monotonicMs(), noLimit);
    settle();
  }

  // While suspended: the child's socket end stands in for the host's rings.
  void pumpLoop() {
    uint8_t buf[pumpChunkBytes];
    int pairFd = pairModem_.get();
    std::string& toHost = modem_.toHost;
    while (!pumpStop_.load()) {
      short events = 0;
      bool canTake = !childEof_ && (modem_.state() != AtCallState::online || wire_.size() < toCallerLimitBytes);
      if (canTake) events |= POLLIN;
      if (!toHost.empty() && !childTold_) events |= POLLOUT;
      short revents = 0;
      serve(pumpWake_.get(), false, false, pairFd, events, &revents);
      lineWakerClear(pumpWake_.get());
      if (!toHost.empty() && !childTold_) {
        ssize_t n = sendSome(pairFd, toHost.data(), toHost.size());
        if (n > 0) toHost.erase(0, size_t(n));
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) toHost.clear();
      }
      if (canTake && (revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = recvSome(pairFd, buf, sizeof buf);
        if (n > 0) {
          hostBytes(buf, n);
          if (!wire_.empty()) flushCaller();  // at once, not after one more round of waiting
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          childEof_ = true;
        }
      }
      if (!call_ && !childTold_) {
        // The caller hung up: what is left goes to the child, then it reads end of file.
        if (!toHost.empty()) sendSome(pairFd, toHost.data(), toHost.size());
        toHost.clear();
        shutdown(pairFd, SHUT_WR);
        childTold_ = true;
      }
    }
  }

  VirtualModemOptions options_;
  Platform& clock_;  // ring, guard and accept times: the platform of the run, chosen before the open
  AtModem modem_;
  std::vector<LineFrontPtr> fronts_;
  std::unique_ptr<FrontCall> call_;
  std::unique_ptr<FrontCall> closing_;  // hung up by the modem, its last bytes still going
  std::string closingWire_;
  int64_t closingByMs_ = 0;
  const char* callFront_ = "";  // the name of the call's front
  bool answered_ = false;       // the host has taken the call
  std::string wire_;            // for the caller's connection, as its front encodes it
  std::string decoded_;         // the caller's bytes as the front's codec gave them
  std::string translated_;      // and in CP437
  CharsetFilter charset_;       // the call's translation for the caller's terminal
  FrontCharset loggedCharset_ = FrontCharset::undecided;  // as the system log told it
  bool clean_ = false;          // a transfer engine has the line
  std::vector<pollfd> polls_;
  int64_t acceptPausedUntilMs_ = 0;
  RefusalTally refusals_;  // what the system log tells of callers told BUSY

  std::atomic<int> status_{0};
  std::atomic<int> control_{0};
  std::atomic<unsigned> dtrRaises_{0};
  std::atomic<unsigned> dtrDrops_{0};
  std::atomic<unsigned> dtrChanges_{0};
  unsigned seenRaises_ = 0;
  unsigned seenDrops_ = 0;
  unsigned seenChanges_ = 0;

  bool suspended_ = false;
  UniqueFd pairModem_;
  UniqueFd pairChild_;
  UniqueFd pumpWake_;
  bool childTold_ = false;  // the child was given end of file
  bool childEof_ = false;   // the child's side gives no more
  std::atomic<bool> pumpStop_{false};
  std::thread pump_;

  bool hostReads_ = false;  // the host reads the call itself (lineClaimRead) while it waits
  UniqueFd readyFd_;        // always readable: the host's wait for input that has come already
  std::mutex lock_;               // the host's lineWrite against the I/O thread's serving
  std::atomic<int> ioWakeFd_{-1};  // the I/O thread's waker, as lineWait last gave it
  std::atomic<std::thread::id> ioThread_{};  // and that thread, which needs no wake-up of its own
};

}  // namespace

LineDevicePtr virtualModemOpenFront(Platform& os, const VirtualModemOptions& options, LineFrontPtr front) {
  if (!front) return nullptr;
  std::vector<LineFrontPtr> fronts;
  fronts.push_back(std::move(front));
  return virtualModemOpenFronts(os, options, std::move(fronts));
}

LineDevicePtr virtualModemOpenFronts(Platform& os, const VirtualModemOptions& options, std::vector<LineFrontPtr> fronts) {
  if (fronts.empty()) return nullptr;
  return std::make_unique<VirtualModem>(os, options, std::move(fronts));
}

int virtualModemPort(LineDevice* modem, size_t front) {
  LineFront* f = virtualModemFront(modem, front);
  return f ? f->port() : -1;
}

LineFront* virtualModemFront(LineDevice* modem, size_t front) {
  return static_cast<VirtualModem*>(modem)->front(front);
}

void virtualModemExchange(Platform& os, std::unique_ptr<FrontCall> call, const std::vector<std::string>& callerPieces,
                          std::string* hostGot, std::string* callerGot) {
  VirtualModem modem(os, VirtualModemOptions{}, {});
  modem.exchange(std::move(call), callerPieces, hostGot, callerGot);
}
