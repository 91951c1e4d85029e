#include "fronts/ssh_line.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "fronts/line_front.h"
#include "modem/charset.h"
#include "modem/virtual_modem.h"
#include "platform/io.h"
#include "platform/seam.h"
#include "platform/socket.h"
#include "serial/line_device.h"

namespace {

// keyNotRegular: a FIFO, device, directory or socket; keyTooOpen: group or others may use it.
enum class SshLineFailure { none, listen, keyUnreadable, keyDamaged, keyNotMade, keyNotRegular, keyTooOpen };

constexpr size_t keyFileLimitBytes = 65536;   // a longer file is no key of ours
constexpr int acceptPauseMs = 1000;
constexpr int pollSliceMs = 60000;
constexpr int stopFlushMs = 500;  // what is left for a caller when the program ends

struct KeyFree {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using KeyHandle = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// libssh writes its diagnostics to standard error, which is the operator's screen.
void discardLog(int, const char*, const char*, void*) {}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ioWrite(fd, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// A new Ed25519 key, written whole under a temporary name and linked into place: a crash
// leaves no key or the whole key, and a file that appeared meanwhile is never replaced.
SshLineFailure makeHostKey(const std::string& path, KeyHandle* key, int* systemError) {
  *systemError = 0;
  ssh_key made = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &made) != SSH_OK) return SshLineFailure::keyNotMade;
  KeyHandle owned(made);
  char* text = nullptr;
  if (ssh_pki_export_privkey_base64(made, nullptr, nullptr, nullptr, &text) != SSH_OK)
    return SshLineFailure::keyNotMade;
  std::string body = text;
  ssh_string_free_char(text);

  size_t slash = path.rfind('/');
  std::string directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string temp = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) +
                     ".hostkey." + std::to_string(getpid());
  unlink(temp.c_str());
  UniqueFd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    *systemError = errno;
    return SshLineFailure::keyNotMade;
  }
  bool written = writeAll(fd.get(), body) && fsync(fd.get()) == 0;
  if (!written) *systemError = errno;
  if (close(fd.release()) != 0 && written) {
    written = false;
    *systemError = errno;
  }
  if (written && link(temp.c_str(), path.c_str()) != 0) {
    written = false;
    *systemError = errno;
  }
  unlink(temp.c_str());
  if (!written) return SshLineFailure::keyNotMade;
  UniqueFd dirFd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.valid()) fsync(dirFd.get());
  *key = std::move(owned);
  return SshLineFailure::none;
}

// The host key from its file, or a new one when there is no file. A file that is there but
// cannot be read or taken as a private key stops the line: a new key in its place would
// tell every caller who knows the old one that somebody else answers.
// Opened without waiting (a FIFO would hold the start for good, and its writer would choose
// the key), then taken only as a regular file that nobody but its owner may read, as ssh
// clients and servers take private keys.
SshLineFailure loadHostKey(const std::string& path, KeyHandle* key, int* systemError) {
  *systemError = 0;
  std::string text;
  switch (ioReadSecretFile(path, keyFileLimitBytes, true, &text)) {
    case IoFileCheck::ok: break;
    case IoFileCheck::missing: return makeHostKey(path, key, systemError);
    case IoFileCheck::notRegular: return SshLineFailure::keyNotRegular;
    case IoFileCheck::tooOpen: return SshLineFailure::keyTooOpen;
    case IoFileCheck::unreadable:
      *systemError = errno;
      return SshLineFailure::keyUnreadable;
  }
  ssh_key loaded = nullptr;
  if (text.size() > keyFileLimitBytes || text.find('\0') != std::string::npos ||
      ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &loaded) != SSH_OK ||
      !ssh_key_is_private(loaded)) {
    ssh_key_free(loaded);
    return SshLineFailure::keyDamaged;
  }
  key->reset(loaded);
  return SshLineFailure::none;
}

class SshLine;

// One caller's connection, from the accepted socket to its close. Its thread runs the handshake
// within the time limit and hands the session to the modem, whose threads then read and write
// the channel themselves (one at a time, under the modem's lock) until the modem gives it back
// by hanging up; the thread then sees the call out: the modem's last bytes, the exit status,
// the close.
class SshCall {
 public:
  SshCall(SshLine& line, ssh_session session, FrontPeer peer)
      : line_(line), session_(session), peer_(std::move(peer)) {}
  void run();
  const FrontPeer& peer() const { return peer_; }
  FrontCharset charset() const { return charset_; }
  UniqueFd takeSocket() { return std::move(socket_); }

  // While the modem has the call (its threads, under its lock): FrontCall's operations.
  ssize_t receive(uint8_t* buf, size_t max);
  ssize_t transmit(const uint8_t* bytes, size_t size);
  bool holdsInput() const { return arrived_; }
  short outputEvents();
  int64_t outputDueMs() const;
  // The modem is done with the session: after this, only the call's thread touches it.
  void giveBack(FrontHangUp why, const std::string& last);

  std::thread thread;
  std::atomic<bool> done{false};
  std::atomic<bool> handshaking{true};  // from the accept until the call reaches the modem or ends

 private:
  // FrontOutcome::rang when the caller reached the shell, else why not.
  FrontOutcome handshake();
  bool waitUntil(int64_t deadlineMs);
  bool lost();
  bool handToModem();
  void awaitModem();
  void seeOut();
  void closeChannel();

  static int authNone(ssh_session, const char*, void* self) {
    static_cast<SshCall*>(self)->authenticated_ = true;
    return SSH_AUTH_SUCCESS;
  }
  // The host's logon asks for the caller's password; this one only opens the line.
  static int authPassword(ssh_session, const char*, const char*, void* self) {
    static_cast<SshCall*>(self)->authenticated_ = true;
    return SSH_AUTH_SUCCESS;
  }
  static ssh_channel openSession(ssh_session session, void* self);
  static int startShell(ssh_session, ssh_channel, void* self) {
    auto* call = static_cast<SshCall*>(self);
    if (call->shell_) return -1;
    call->shell_ = true;
    return 0;
  }
  static int startCommand(ssh_session session, ssh_channel channel, const char*, void* self) {
    return startShell(session, channel, self);  // whatever the command, the caller gets the line
  }
  // The terminal type and the locale decide the caller's character set.
  static int acceptPty(ssh_session, ssh_channel, const char* term, int, int, int, int, void* self) {
    static_cast<SshCall*>(self)->terminalType_ = term ? term : "";
    return 0;
  }
  static int ignoreWindowChange(ssh_session, ssh_channel, int, int, int, int, void*) { return 0; }
  static int takeEnvironment(ssh_session, ssh_channel, const char* name, const char* value, void* self) {
    auto* call = static_cast<SshCall*>(self);
    std::string v = value ? value : "";
    if (!name) return 0;
    if (std::strcmp(name, "LC_ALL") == 0) call->lcAll_ = v;
    else if (std::strcmp(name, "LC_CTYPE") == 0) call->lcCtype_ = v;
    else if (std::strcmp(name, "LANG") == 0) call->lang_ = v;
    return 0;  // every other variable is taken and goes unused
  }
  static int wakeOnly(socket_t, int, void*) { return 0; }
  // The caller's bytes stay in the channel until the modem reads them (so the channel's window
  // holds the caller back); this only notes that they are there, since the socket they came on
  // no longer says so. A caller's side has no error output for the host: dropped.
  static int noteCallerBytes(ssh_session, ssh_channel, void*, uint32_t len, int isStderr, void* self) {
    if (isStderr) return int(len);
    static_cast<SshCall*>(self)->arrived_ = true;
    return 0;
  }

  SshLine& line_;
  ssh_session session_;
  FrontPeer peer_;
  ssh_event event_ = nullptr;
  ssh_channel channel_ = nullptr;
  ssh_server_callbacks_struct serverCallbacks_{};
  ssh_channel_callbacks_struct channelCallbacks_{};
  bool authenticated_ = false;
  bool shell_ = false;
  std::string terminalType_, lcAll_, lcCtype_, lang_;
  FrontCharset charset_ = FrontCharset::cp437;
  UniqueFd socket_;            // a copy of the session's socket, for the modem's waits
  UniqueFd backFd_;            // signalled when the modem gives the session back
  bool arrived_ = false;       // the channel holds caller's bytes not read yet
  int64_t windowShutSince_ = 0;  // the caller's window has been closed since (0: open)
  bool writeBlocked_ = false;    // the session holds bytes its socket had no room for
  std::atomic<bool> given_{false};
  FrontHangUp givenWhy_ = FrontHangUp::caller;
  std::string last_;           // the modem's last bytes, for the caller after it hung up
};

// The modem's side of an SSH call.
class SshFrontCall : public FrontCall {
 public:
  SshFrontCall(SshCall& call, UniqueFd socket)
      : FrontCall(std::move(socket), call.peer(), call.charset()), call_(call) {}
  ~SshFrontCall() override { giveBack(FrontHangUp::caller); }
  ssize_t receive(uint8_t* buf, size_t max) override { return call_.receive(buf, max); }
  ssize_t transmit(const uint8_t* bytes, size_t size) override { return call_.transmit(bytes, size); }
  bool holdsInput() const override { return call_.holdsInput(); }
  short outputEvents() const override { return call_.outputEvents(); }
  int64_t outputDueMs() const override { return call_.outputDueMs(); }
  bool takeLast(std::string* wire) override {
    last_.append(*wire);
    wire->clear();
    return true;
  }
  void busy() override {
    last_ = "BUSY\r\n";
    giveBack(FrontHangUp::modem);
  }
  void hangUp(FrontHangUp why) override { giveBack(why); }
  bool of(const SshCall* call) const { return &call_ == call; }

 private:
  void giveBack(FrontHangUp why) {
    if (given_) return;
    given_ = true;
    closeFd();
    call_.giveBack(why, last_);
  }

  SshCall& call_;
  std::string last_;
  bool given_ = false;
};

class SshLine : public LineFront {
 public:
  SshLine(Platform& os, const SshLineOptions& options) : options_(options), clock_(os) {}
  // Accept, handshake and closing times, and the system log: the platform handed in.
  int64_t nowMs() const { return clock_.monotonicMs(); }
  Platform& os() const { return clock_; }

  ~SshLine() override {
    stop_.store(true);
    if (stopFd_.valid()) lineWakerSignal(stopFd_.get());  // stays signalled: every call sees it
    if (front_.joinable()) front_.join();
    if (bind_) ssh_bind_free(bind_);
  }

  SshLineFailure open(int* systemError) {
    *systemError = 0;
    ssh_init();
    ssh_set_log_callback(discardLog);
    ssh_set_log_level(SSH_LOG_NOLOG);
    KeyHandle key;
    SshLineFailure failure = loadHostKey(options_.keyPath, &key, systemError);
    if (failure != SshLineFailure::none) return failure;

    bind_ = ssh_bind_new();
    if (!bind_) return SshLineFailure::listen;
    bool readSystemConfig = false;  // the host's own settings only
    ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_PROCESS_CONFIG, &readSystemConfig);
    if (ssh_bind_options_set(bind_, SSH_BIND_OPTIONS_IMPORT_KEY, key.get()) != SSH_OK)
      return SshLineFailure::keyDamaged;
    key.release();  // the bind owns it now

    listen_.reset(lineListenTcp(options_.modem.address, options_.modem.port));
    int listenErrno = errno;
    stopFd_.reset(lineWakerOpen());
    reapFd_.reset(lineWakerOpen());
    int take[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, take) == 0) {
      takeFrom_.reset(take[0]);
      takeTo_.reset(take[1]);
    }
    if (!listen_.valid() || !stopFd_.valid() || !reapFd_.valid() || !handOff_.open() || !takeFrom_.valid()) {
      *systemError = listen_.valid() ? errno : listenErrno;
      return SshLineFailure::listen;
    }
    front_ = std::thread([this] { frontLoop(); });
    return SshLineFailure::none;
  }

  const char* name() const override { return "SSH"; }
  int fd() const override { return handOff_.fd(); }
  int port() const override { return lineBoundPort(listen_.get()); }
  const SshLineOptions& options() const { return options_; }
  bool stopping() const { return stop_.load(); }
  int stopFd() const { return stopFd_.get(); }

  // On the modem's thread: the next call handed over, or nullptr (errno EAGAIN).
  std::unique_ptr<FrontCall> accept() override { return handOff_.take(); }
  // On a call's thread: the call waits for the modem to take it.
  void handOver(SshCall* call) { handOff_.handOver(std::make_unique<SshFrontCall>(*call, call->takeSocket())); }
  // A call the modem has not taken is taken back: true, else the modem has it.
  bool withdraw(SshCall* call) {
    return handOff_.withdraw([call](const FrontCall& c) { return static_cast<const SshFrontCall&>(c).of(call); });
  }
  void callEnded() { lineWakerSignal(reapFd_.get()); }
  // Serves a connected socket as if it had been accepted: 0, or -1.
  int takeCaller(int fd) { return lineSendFd(takeTo_.get(), fd); }

 private:
  void frontLoop() {
    frontBlockHostSignals();
    while (!stop_.load()) {
      int64_t now = nowMs();
      bool listening = now >= acceptPausedUntilMs_;
      pollfd p[4] = {{stopFd_.get(), POLLIN, 0},
                     {reapFd_.get(), POLLIN, 0},
                     {listen_.get(), short(listening ? POLLIN : 0), 0},
                     {takeFrom_.get(), POLLIN, 0}};
      int timeout = listening ? -1 : int(acceptPausedUntilMs_ - now);
      if (poll(p, 4, timeout) < 0 && errno != EINTR) break;
      if (p[1].revents & POLLIN) {
        lineWakerClear(reapFd_.get());
        reap(false);
      }
      if (!stop_.load() && (p[2].revents & POLLIN)) acceptCallers();
      if (!stop_.load() && (p[3].revents & POLLIN)) {
        for (int fd; (fd = lineReceiveFd(takeFrom_.get())) >= 0;) serveCaller(UniqueFd(fd), FrontPeer());
      }
    }
    reap(true);
  }

  void acceptCallers() {
    for (;;) {
      FrontPeer peer;
      UniqueFd fd = frontAcceptTcp(listen_.get(), &peer);
      if (!fd.valid()) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          acceptPausedUntilMs_ = nowMs() + acceptPauseMs;
        return;
      }
      lineTuneCaller(fd.get(), options_.modem.stallTimeoutMs);
      serveCaller(std::move(fd), std::move(peer));
    }
  }

  // A caller's connection gets a call of its own, while the line has room for one, and from
  // the caller's address while it has its share of the handshakes.
  void serveCaller(UniqueFd fd, FrontPeer peer) {
    reap(false);
    int fromAddress = 0;
    for (const auto& call : calls_)
      if (call->handshaking.load() && call->peer().address == peer.address) ++fromAddress;
    FrontOutcome refusal;
    if (!frontAdmit(options_.limits, int(calls_.size()), fromAddress, &refusal)) {
      frontLog(clock_, name(), peer, refusal, nullptr, &refusals_);
      return;  // closed at once
    }
    ssh_session session = ssh_new();
    if (!session) return;
    int raw = fd.release();
    if (ssh_bind_accept_fd(bind_, session, raw) != SSH_OK) {
      bool taken = ssh_get_fd(session) == raw;
      ssh_free(session);
      if (!taken) close(raw);
      return;
    }
    auto call = std::make_unique<SshCall>(*this, session, std::move(peer));
    SshCall* running = call.get();
    calls_.push_back(std::move(call));
    running->thread = std::thread([running] { running->run(); });
  }

  void reap(bool all) {
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (all || (*it)->done.load()) {
        (*it)->thread.join();
        it = calls_.erase(it);
      } else {
        ++it;
      }
    }
  }

  SshLineOptions options_;
  Platform& clock_;
  ssh_bind bind_ = nullptr;
  UniqueFd listen_;
  UniqueFd stopFd_;  // the line ends: every thread of the front sees it
  UniqueFd reapFd_;  // a call's thread has ended
  UniqueFd takeFrom_, takeTo_;  // connected sockets handed to the front thread
  int64_t acceptPausedUntilMs_ = 0;
  std::atomic<bool> stop_{false};
  std::list<std::unique_ptr<SshCall>> calls_;  // the front thread's own
  RefusalTally refusals_;  // what the system log tells of refused connections
  std::thread front_;
  FrontHandOff handOff_;  // calls past the handshake, not yet taken by the modem
};

ssh_channel SshCall::openSession(ssh_session session, void* self) {
  auto* call = static_cast<SshCall*>(self);
  if (!call->authenticated_ || call->channel_) return nullptr;  // one session channel a call
  call->channel_ = ssh_channel_new(session);
  if (!call->channel_) return nullptr;
  ssh_channel_callbacks_struct& c = call->channelCallbacks_;
  c.userdata = call;
  c.channel_pty_request_function = acceptPty;
  c.channel_shell_request_function = startShell;
  c.channel_exec_request_function = startCommand;
  c.channel_env_request_function = takeEnvironment;
  c.channel_pty_window_change_function = ignoreWindowChange;
  c.channel_data_function = noteCallerBytes;
  ssh_callbacks_init(&c);
  ssh_set_channel_callbacks(call->channel_, &c);
  return call->channel_;
}

void SshCall::run() {
  frontBlockHostSignals();
  FrontOutcome outcome = handshake();
  // (the modem tells what became of a caller it was handed)
  if (outcome != FrontOutcome::rang && !line_.stopping()) frontLog(line_.os(), "SSH", peer_, outcome);
  bool served = outcome == FrontOutcome::rang && handToModem();
  handshaking.store(false);
  if (served) {
    awaitModem();
    seeOut();
  }
  if (event_) {
    ssh_event_remove_fd(event_, line_.stopFd());  // (frees what adding it made)
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  // (one who never reached the line is owed nothing; one who only closed his side of the
  // channel still reads what the modem sent before)
  if (served)
    ssh_blocking_flush(session_, line_.stopping() ? stopFlushMs : line_.options().closingLimitMs);
  ssh_disconnect(session_);
  ssh_free(session_);
  done.store(true);
  line_.callEnded();
}

bool SshCall::lost() {
  return (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || !ssh_is_connected(session_);
}

// One wait for the connection or the end of the line, up to the deadline: false when the
// time is up, the line ends or the caller is gone.
bool SshCall::waitUntil(int64_t deadlineMs) {
  int64_t left = deadlineMs - line_.nowMs();
  if (left <= 0 || line_.stopping()) return false;
  if (ssh_event_dopoll(event_, int(std::min<int64_t>(left, pollSliceMs))) == SSH_ERROR) return false;
  return !line_.stopping() && !lost();
}

// Key exchange, authentication and a session channel with a shell, all within the limit, so
// that nobody holds a place on the line without reaching the logon.
FrontOutcome SshCall::handshake() {
  int64_t deadline = line_.nowMs() + line_.options().handshakeLimitMs;
  auto failed = [&] {
    return line_.nowMs() >= deadline ? FrontOutcome::handshakeTimeOut : FrontOutcome::callerClosed;
  };
  ssh_set_blocking(session_, 0);
  serverCallbacks_.userdata = this;
  serverCallbacks_.auth_none_function = authNone;
  serverCallbacks_.auth_password_function = authPassword;
  serverCallbacks_.channel_open_request_session_function = openSession;
  ssh_callbacks_init(&serverCallbacks_);
  ssh_set_server_callbacks(session_, &serverCallbacks_);
  ssh_set_auth_methods(session_, SSH_AUTH_METHOD_NONE | SSH_AUTH_METHOD_PASSWORD);

  int rc = ssh_handle_key_exchange(session_);  // sends our banner; makes the poll context
  event_ = ssh_event_new();
  if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK) return FrontOutcome::callerClosed;
  ssh_event_add_fd(event_, line_.stopFd(), POLLIN, wakeOnly, this);
  while (rc == SSH_AGAIN) {
    if (!waitUntil(deadline)) return failed();
    rc = ssh_handle_key_exchange(session_);
  }
  if (rc != SSH_OK) return FrontOutcome::callerClosed;
  while (!shell_) {
    if (!waitUntil(deadline)) return failed();
  }
  return FrontOutcome::rang;
}

bool SshCall::handToModem() {
  socket_.reset(fcntl(ssh_get_fd(session_), F_DUPFD_CLOEXEC, 0));
  backFd_.reset(lineWakerOpen());
  if (!socket_.valid() || !backFd_.valid()) return false;
  bool utf8 = charsetCallerUtf8(terminalType_, charsetLocale(lcAll_, lcCtype_, lang_));
  charset_ = utf8 ? FrontCharset::utf8 : FrontCharset::cp437;
  // The modem's waits on the session's poll context are for its socket alone.
  ssh_event_remove_fd(event_, line_.stopFd());
  line_.handOver(this);
  return true;
}

// Until the modem gives the session back; a call it never took is taken back when the line
// ends.
void SshCall::awaitModem() {
  for (;;) {
    if (given_.load(std::memory_order_acquire)) return;
    bool stopping = line_.stopping();
    if (stopping && line_.withdraw(this)) {
      givenWhy_ = FrontHangUp::caller;
      return;
    }
    pollfd p[2] = {{backFd_.get(), POLLIN, 0}, {line_.stopFd(), short(stopping ? 0 : POLLIN), 0}};
    poll(p, 2, -1);
  }
}

void SshCall::giveBack(FrontHangUp why, const std::string& last) {
  givenWhy_ = why;
  last_ = last;
  // (signalled first: once given_ is seen, the call may end and close backFd_)
  lineWakerSignal(backFd_.get());
  given_.store(true, std::memory_order_release);
}

ssize_t SshCall::receive(uint8_t* buf, size_t max) {
  // Packets waiting on the socket are taken in first (the caller's bytes among them).
  if (!arrived_) ssh_event_dopoll(event_, 0);
  if (arrived_) {
    int n = ssh_channel_read_nonblocking(channel_, buf, uint32_t(std::min<size_t>(max, UINT32_MAX)), 0);
    if (n > 0) {
      if (size_t(n) < max) arrived_ = false;  // it had no more
      return n;
    }
    arrived_ = false;
  }
  if (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_) || lost()) return 0;
  errno = EAGAIN;
  return -1;
}

// The modem's bytes as the caller's window takes them, and never while the session still has
// earlier ones its socket had no room for: the modem then holds the rest, so that a caller who
// takes nothing holds the host back as on any line.
ssize_t SshCall::transmit(const uint8_t* bytes, size_t size) {
  if (lost() || ssh_channel_is_closed(channel_)) {
    errno = EPIPE;
    return -1;
  }
  // (without a wait when the session has nothing left to send)
  int flushed = ssh_blocking_flush(session_, 0);
  writeBlocked_ = flushed == SSH_AGAIN;
  if (flushed != SSH_OK) {
    errno = writeBlocked_ ? EAGAIN : EPIPE;
    return -1;
  }
  uint32_t window = ssh_channel_window_size(channel_);
  if (window == 0) {
    ssh_event_dopoll(event_, 0);  // (the caller's window adjustments)
    window = ssh_channel_window_size(channel_);
  }
  if (window == 0) {
    // A caller who takes nothing of what we send for the stall time has gone, as on TCP.
    int64_t now = line_.nowMs();
    if (!windowShutSince_) windowShutSince_ = now;
    errno = now - windowShutSince_ >= line_.options().modem.stallTimeoutMs ? ETIMEDOUT : EAGAIN;
    return -1;
  }
  windowShutSince_ = 0;
  int n = ssh_channel_write(channel_, bytes, uint32_t(std::min<size_t>(size, window)));
  if (n == SSH_ERROR) {
    errno = EPIPE;
    return -1;
  }
  if (n == 0) errno = EAGAIN;
  return n > 0 ? n : -1;
}

short SshCall::outputEvents() {
  short events = 0;
  if (writeBlocked_) events |= POLLOUT;
  if (ssh_channel_window_size(channel_) == 0) events |= POLLIN;
  return events ? events : POLLOUT;
}

int64_t SshCall::outputDueMs() const {
  return windowShutSince_ ? windowShutSince_ + line_.options().modem.stallTimeoutMs : 0;
}

// What the modem sent last has gone out: the session ends as a program does, with its status.
void SshCall::closeChannel() {
  ssh_channel_request_send_exit_status(channel_, 0);
  ssh_channel_send_eof(channel_);
  ssh_channel_close(channel_);
}

// After the modem hung up (or was busy): its last bytes as the caller's window takes them, the
// exit status and the close; the caller's program then leaves on its own, and we close. A
// caller who left is owed nothing.
void SshCall::seeOut() {
  if (givenWhy_ == FrontHangUp::caller) return;
  ssh_event_add_fd(event_, line_.stopFd(), POLLIN, wakeOnly, this);
  const SshLineOptions& o = line_.options();
  int64_t by = line_.nowMs() + (line_.stopping() ? stopFlushMs : o.closingLimitMs);
  auto waitMore = [&] {
    int64_t left = by - line_.nowMs();
    return left > 0 && !lost() && !line_.stopping() && ssh_event_dopoll(event_, int(left)) != SSH_ERROR;
  };
  size_t done = 0;
  while (done < last_.size()) {
    uint32_t window = ssh_channel_window_size(channel_);
    if (window > 0) {
      int n = ssh_channel_write(channel_, last_.data() + done, uint32_t(std::min<size_t>(last_.size() - done, window)));
      if (n == SSH_ERROR) return;
      done += size_t(n);
    } else if (!waitMore()) {
      return;
    }
  }
  closeChannel();
  while (waitMore()) {
  }
}

// Why the front did not open, as the operator is told it.
Status sshFailureStatus(SshLineFailure why, int systemError, const SshLineOptions& options) {
  const std::string& name = options.keyName.empty() ? options.keyPath : options.keyName;
  std::string reason = systemError ? std::string(" (") + ioErrorText(systemError) + ")" : "";
  switch (why) {
    case SshLineFailure::keyUnreadable:
      return Status::failure(statusCodeOfErrno(systemError), "Cannot read SSH host key " + name + reason, systemError);
    case SshLineFailure::keyDamaged:
      return Status::failure(StatusCode::invalid, "SSH host key " + name + " is damaged (remove it for a new key)");
    case SshLineFailure::keyNotMade:
      return Status::failure(statusCodeOfErrno(systemError), "Cannot make SSH host key " + name + reason, systemError);
    case SshLineFailure::keyNotRegular:
      return Status::failure(StatusCode::invalid, "SSH host key " + name + " is not a regular file");
    case SshLineFailure::keyTooOpen:
      return Status::failure(StatusCode::denied, frontTooOpenText(name, options.keyPath));
    case SshLineFailure::listen:
    case SshLineFailure::none:
      break;
  }
  return frontSystemFailure(systemError);  // the address
}

}  // namespace

LineFrontPtr sshFrontOpen(Platform& os, const SshLineOptions& options, Status* status) {
  auto front = std::make_unique<SshLine>(os, options);
  int systemError;
  SshLineFailure why = front->open(&systemError);
  if (why == SshLineFailure::none) {
    *status = Status::okStatus();
    return front;
  }
  *status = sshFailureStatus(why, systemError, options);
  return nullptr;
}

LineDevicePtr sshLineOpen(Platform& os, const SshLineOptions& options, Status* status) {
  return virtualModemOpenFront(os, options.modem, sshFrontOpen(os, options, status));
}

int sshLinePort(LineDevice* line) { return virtualModemPort(line); }

int sshLineTakeCaller(LineDevice* line, int fd) {
  return static_cast<SshLine*>(virtualModemFront(line, 0))->takeCaller(fd);
}
