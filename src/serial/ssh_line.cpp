#include "serial/ssh_line.h"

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
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/io.h"
#include "platform/seam.h"
#include "serial/charset.h"
#include "serial/line_device.h"
#include "serial/line_front.h"
#include "serial/virtual_modem.h"

namespace {

constexpr size_t keyFileLimitBytes = 65536;   // a longer file is no key of ours
// The caller's bytes read ahead of the modem, and the modem's taken for the caller at once: a
// streaming transfer then costs a few system calls per run, not per SSH packet.
constexpr size_t relayBytes = 65536;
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
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid() && errno == ENOENT) return makeHostKey(path, key, systemError);
  if (!fd.valid() && errno == ENXIO) return SshLineFailure::keyNotRegular;  // a socket
  if (!fd.valid()) {
    *systemError = errno;
    return SshLineFailure::keyUnreadable;
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    *systemError = errno;
    return SshLineFailure::keyUnreadable;
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return S_ISREG(st.st_mode) ? SshLineFailure::keyTooOpen : SshLineFailure::keyNotRegular;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ioRead(fd.get(), buf, sizeof buf);
    if (n < 0) {
      *systemError = errno;
      return SshLineFailure::keyUnreadable;
    }
    if (n == 0) break;
    text.append(buf, size_t(n));
    if (text.size() > keyFileLimitBytes) break;
  }
  fd.reset();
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

// Bytes on their way between the channel and the modem's socket: taken in at the tail, given
// out from the head, moved to the front only when the tail has reached the end.
struct SshRun {
  char bytes[relayBytes];
  size_t head = 0, tail = 0;
  size_t held() const { return tail - head; }
  bool empty() const { return head == tail; }
  size_t room() {
    if (head == tail) head = tail = 0;
    if (tail == sizeof bytes && head > 0) {
      std::memmove(bytes, bytes + head, tail - head);
      tail -= head;
      head = 0;
    }
    return sizeof bytes - tail;
  }
};

// One caller's connection, from the accepted socket to its close, on a thread of its own: the
// handshake within the time limit, then the channel pumped to and from the modem's socket.
class SshCall {
 public:
  SshCall(SshLine& line, ssh_session session, FrontPeer peer)
      : line_(line), session_(session), peer_(std::move(peer)) {}
  void run();
  const FrontPeer& peer() const { return peer_; }

  std::thread thread;
  std::atomic<bool> done{false};
  std::atomic<bool> handshaking{true};  // from the accept until the call reaches the modem or ends

 private:
  // FrontOutcome::rang when the caller reached the shell, else why not.
  FrontOutcome handshake();
  bool waitUntil(int64_t deadlineMs);
  bool lost();
  bool handToModem();
  void pump();
  void deliverLast();
  void closeChannel();
  void setPairEvents(short events);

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
  // The caller's bytes go from the packet straight to the run for the modem: the relay then
  // needs no read (and no look at the connection) of its own. What does not fit stays in the
  // channel, which holds the caller back by its window.
  static int takeCallerBytes(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* self) {
    auto* call = static_cast<SshCall*>(self);
    if (isStderr) return int(len);  // a caller's side has no error output for the host
    size_t n = std::min<size_t>(len, call->toModem_.room());
    std::memcpy(call->toModem_.bytes + call->toModem_.tail, data, n);
    call->toModem_.tail += n;
    if (n < len) call->channelBehind_ = true;
    return int(n);
  }
  static int pairReady(socket_t, int revents, void* self) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) static_cast<SshCall*>(self)->pairReadable_ = true;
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
  int pairFd_ = -1;
  short pairEvents_ = 0;
  SshRun toModem_, toCaller_;
  bool channelBehind_ = false;  // the channel holds caller's bytes that toModem_ had no room for
  bool pairReadable_ = true;    // the modem's socket may hold more than was taken from it
};

class SshLine : public HandingFront {
 public:
  explicit SshLine(const SshLineOptions& options) : options_(options), clock_(platform()) {}
  // Accept, handshake and closing times: the platform of the run, chosen before the open.
  int64_t nowMs() const { return clock_.monotonicMs(); }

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

    if (!openFeed()) {
      *systemError = errno;
      return SshLineFailure::listen;
    }
    listen_.reset(lineListenTcp(options_.modem.address, options_.modem.port));
    stopFd_.reset(lineWakerOpen());
    reapFd_.reset(lineWakerOpen());
    int take[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, take) == 0) {
      takeFrom_.reset(take[0]);
      takeTo_.reset(take[1]);
    }
    if (!listen_.valid() || !stopFd_.valid() || !reapFd_.valid() || !takeFrom_.valid()) {
      *systemError = errno;
      return SshLineFailure::listen;
    }
    front_ = std::thread([this] { frontLoop(); });
    return SshLineFailure::none;
  }

  const char* name() const override { return "SSH"; }
  int port() const override { return lineBoundPort(listen_.get()); }
  const SshLineOptions& options() const { return options_; }
  bool stopping() const { return stop_.load(); }
  int stopFd() const { return stopFd_.get(); }
  // Gives the modem its end of a caller's socket pair: 0, or -1.
  int handOver(int fd, const FrontPeer& peer, FrontCharset charset) {
    return HandingFront::handOver(fd, peer, std::string(), charset);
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
      frontLog(name(), peer, refusal);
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
  std::thread front_;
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
  c.channel_data_function = takeCallerBytes;
  ssh_callbacks_init(&c);
  ssh_set_channel_callbacks(call->channel_, &c);
  return call->channel_;
}

void SshCall::run() {
  frontBlockHostSignals();
  FrontOutcome outcome = handshake();
  // (the modem tells what became of a caller it was handed)
  if (outcome != FrontOutcome::rang && !line_.stopping()) frontLog("SSH", peer_, outcome);
  bool served = outcome == FrontOutcome::rang && handToModem();
  handshaking.store(false);
  if (served) pump();
  if (pairFd_ >= 0) {
    setPairEvents(0);
    close(pairFd_);  // the modem reads the end of its caller
  }
  if (event_) {
    ssh_event_remove_fd(event_, line_.stopFd());  // (frees what adding it made)
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
  }
  // (one who never reached the line is owed nothing)
  if (served) ssh_blocking_flush(session_, line_.stopping() ? stopFlushMs : line_.options().closingLimitMs);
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
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  fcntl(pair[0], F_SETFL, fcntl(pair[0], F_GETFL) | O_NONBLOCK);
  bool utf8 = charsetCallerUtf8(terminalType_, charsetLocale(lcAll_, lcCtype_, lang_));
  int handed = line_.handOver(pair[1], peer_, utf8 ? FrontCharset::utf8 : FrontCharset::cp437);
  close(pair[1]);
  if (handed != 0) {
    close(pair[0]);
    return false;
  }
  pairFd_ = pair[0];
  return true;
}

void SshCall::setPairEvents(short events) {
  if (events == pairEvents_) return;
  if (pairEvents_) ssh_event_remove_fd(event_, pairFd_);
  if (events) ssh_event_add_fd(event_, pairFd_, events, pairReady, this);
  pairEvents_ = events;
}

// The caller has gone: what he sent before reaches the modem, within the closing time.
void SshCall::deliverLast() {
  SshRun* run = &toModem_;
  int64_t by = line_.nowMs() + line_.options().closingLimitMs;
  while (!run->empty() && !line_.stopping()) {
    ssize_t n = send(pairFd_, run->bytes + run->head, run->held(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      run->head += size_t(n);
      continue;
    }
    int64_t left = by - line_.nowMs();
    if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || left <= 0) return;
    pollfd p[2] = {{pairFd_, POLLOUT, 0}, {line_.stopFd(), POLLIN, 0}};
    poll(p, 2, int(left));
  }
}

// What the modem sent last has gone out: the session ends as a program does, with its status.
void SshCall::closeChannel() {
  ssh_channel_request_send_exit_status(channel_, 0);
  ssh_channel_send_eof(channel_);
  ssh_channel_close(channel_);
}

// Moves the caller's bytes to the modem and the modem's to the caller, each side only as fast
// as the other takes them: the channel's window holds the caller back, the socket the modem.
// Nothing is left in the channel while the pump waits: a wait is for the caller's connection
// or the modem's socket, and bytes the channel already holds wake neither.
void SshCall::pump() {
  const SshLineOptions& o = line_.options();
  bool callerDone = false, modemDone = false;
  int64_t stalledSince = 0, closingBy = 0;
  for (;;) {
    for (;;) {
      if (channelBehind_ && !callerDone) {
        // (a poll of the channel first, so that no packet is taken in during the read)
        int held = ssh_channel_poll(channel_, 0);
        size_t room = toModem_.room();
        if (held > 0 && room > 0) {
          int n = ssh_channel_read_nonblocking(channel_, toModem_.bytes + toModem_.tail,
                                               uint32_t(std::min<size_t>(room, size_t(held))), 0);
          if (n > 0) toModem_.tail += size_t(n);
          if (n < 0) callerDone = true;
          if (n >= 0 && n == held) channelBehind_ = false;
        } else if (held <= 0) {
          channelBehind_ = false;
          if (held < 0) callerDone = true;
        }
      }
      if (toModem_.empty() || modemDone) break;
      ssize_t n = send(pairFd_, toModem_.bytes + toModem_.head, toModem_.held(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        toModem_.head += size_t(n);
        if (!channelBehind_) break;  // all the channel had is on its way
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) modemDone = true;
      break;
    }
    if (!channelBehind_ && (ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_) || lost()))
      callerDone = true;
    if (callerDone) {
      if (!modemDone) deliverLast();
      return;  // the modem reads the end of its caller: NO CARRIER
    }

    // The modem's socket is read only when its wait said so, or when the last read filled all
    // it asked for: a wake-up for the caller's bytes costs no read that finds nothing.
    uint32_t window = ssh_channel_window_size(channel_);
    while (!modemDone && window > 0) {
      if (toCaller_.empty()) {
        if (!pairReadable_) break;
        size_t want = std::min<size_t>(window, toCaller_.room());
        ssize_t n = recv(pairFd_, toCaller_.bytes + toCaller_.tail, want, MSG_DONTWAIT);
        if (n > 0) toCaller_.tail += size_t(n);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) modemDone = true;
        pairReadable_ = n > 0 && size_t(n) == want;
        if (n <= 0) break;
      }
      int n = ssh_channel_write(channel_, toCaller_.bytes + toCaller_.head,
                                uint32_t(std::min<size_t>(toCaller_.held(), window)));
      if (n == SSH_ERROR) return;
      toCaller_.head += size_t(n);
      if (!toCaller_.empty()) break;
      window = ssh_channel_window_size(channel_);
    }
    if (modemDone && toCaller_.empty()) {
      closeChannel();  // the modem hung up (or was busy)
      // The caller's program leaves on its own once it has the status; then we close.
      int64_t by = line_.nowMs() + o.closingLimitMs;
      while (!lost() && !line_.stopping() && line_.nowMs() < by &&
             ssh_event_dopoll(event_, int(std::max<int64_t>(1, by - line_.nowMs()))) != SSH_ERROR) {
      }
      return;
    }
    if (line_.stopping()) return;

    // A caller who takes nothing of what we send for the stall time has gone, as on TCP.
    int64_t now = line_.nowMs();
    int timeout = -1;
    window = ssh_channel_window_size(channel_);
    if (window == 0) {
      if (!stalledSince) stalledSince = now;
      if (now - stalledSince >= o.modem.stallTimeoutMs) return;
      timeout = int(stalledSince + o.modem.stallTimeoutMs - now);
    } else {
      stalledSince = 0;
    }
    if (modemDone) {
      if (!closingBy) closingBy = now + o.closingLimitMs;
      if (now >= closingBy) return;
      int left = int(closingBy - now);
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }

    short events = 0;
    if (!modemDone && toCaller_.empty() && window > 0) events |= POLLIN;
    if (!modemDone && !toModem_.empty()) events |= POLLOUT;
    setPairEvents(events);
    if (ssh_event_dopoll(event_, timeout < 0 ? pollSliceMs : timeout) == SSH_ERROR) return;
  }
}

}  // namespace

LineFrontPtr sshFrontOpen(const SshLineOptions& options, SshLineFailure* failure, int* systemError) {
  auto front = std::make_unique<SshLine>(options);
  *failure = front->open(systemError);
  if (*failure != SshLineFailure::none) return nullptr;
  return front;
}

LineDevicePtr sshLineOpen(const SshLineOptions& options, SshLineFailure* failure, int* systemError) {
  return virtualModemOpenFront(options.modem, sshFrontOpen(options, failure, systemError));
}

int sshLinePort(LineDevice* line) { return virtualModemPort(line); }

int sshLineTakeCaller(LineDevice* line, int fd) {
  return static_cast<SshLine*>(virtualModemFront(line, 0))->takeCaller(fd);
}
