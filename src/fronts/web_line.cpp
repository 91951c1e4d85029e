#include "fronts/web_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libwebsockets.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fronts/line_front.h"
#include "fronts/ws_codec.h"
#include "modem/virtual_modem.h"
#include "platform/io.h"
#include "platform/seam.h"
#include "platform/socket.h"
#include "serial/line_device.h"

namespace {

enum class WebLineFailure {
  none,
  listen,
  certUnreadable,
  keyUnreadable,
  certNotRegular,  // a FIFO, device or directory: never opened to wait on it
  keyNotRegular,
  keyTooOpen,  // group or others may read the key
  certDamaged,
  keyDamaged,
  tlsRefused,
};

constexpr size_t chunkBytes = 16384;         // one read of a file
constexpr size_t pemLimitBytes = 65536;      // a longer file is no certificate or key of ours
constexpr int acceptPauseMs = 1000;
const char protocolName[] = "corvella";
const char linePath[] = "/line";

struct ContentType {
  const char* extension;
  const char* type;
};
// The files a page is made of; any other is not served.
const ContentType contentTypes[] = {
    {"html", "text/html; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},   {"png", "image/png"},
    {"svg", "image/svg+xml"},             {"woff2", "font/woff2"},
    {"json", "application/json"},         {"map", "application/json"},
    {"ico", "image/x-icon"},
};

const char placeholderPage[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Corvella</title></head>\n"
    "<body><h1>Corvella</h1><p>This is the web line of a Corvella dial-in host. The caller's page is "
    "not installed here; a terminal program that speaks WebSocket reaches the line at "
    "<code>/line</code> (binary messages, the line's bytes untouched).</p></body></html>\n";

// The content type of a request's file, or nullptr when it is no file of a page.
const char* contentTypeOf(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return nullptr;
  std::string extension = name.substr(dot + 1);
  for (const ContentType& c : contentTypes)
    if (extension == c.extension) return c.type;
  return nullptr;
}

// The request's path below the page's directory ("index.html" for a directory), or "" when it
// names no file a page may have: no empty, "." or ".." level, no hidden name.
std::string pagePath(const std::string& uri) {
  if (uri.empty() || uri[0] != '/' || uri.find('\0') != std::string::npos) return std::string();
  std::string relative = uri.substr(1);
  if (relative.empty() || relative.back() == '/') relative += "index.html";
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    if (end == start || relative[start] == '.') return std::string();
    start = end + 1;
  }
  return relative;
}

bool authorityParts(const std::string& authority, int defaultPort, std::string* host, int* port);

// A URL's scheme, host and port as an origin compares them ("http://Host:80" and "http://host"
// are one): false when text is no origin (a path, user, query or "null" after the host).
bool originParts(const std::string& text, std::string* scheme, std::string* host, int* port) {
  size_t colon = text.find("://");
  if (colon == std::string::npos) return false;
  *scheme = text.substr(0, colon);
  for (char& c : *scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (*scheme != "http" && *scheme != "https") return false;
  std::string authority = text.substr(colon + 3);
  if (!authority.empty() && authority.back() == '/') authority.pop_back();
  return authorityParts(authority, *scheme == "https" ? 443 : 80, host, port);
}

// A Host header's host and port (defaultPort when it names none): false when it is no host.
bool authorityParts(const std::string& authority, int defaultPort, std::string* host, int* port) {
  size_t end = authority.size();
  size_t portAt = std::string::npos;
  if (!authority.empty() && authority[0] == '[') {  // an IPv6 address
    size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < end && authority[close + 1] != ':') return false;
    if (close + 1 < end) portAt = close + 2;
    *host = authority.substr(0, close + 1);
  } else {
    size_t colon = authority.find(':');
    if (colon != std::string::npos) portAt = colon + 1;
    *host = authority.substr(0, colon);
  }
  if (host->empty() || host->find_first_of("/?#@ \t") != std::string::npos) return false;
  for (char& c : *host) c = char(std::tolower(static_cast<unsigned char>(c)));
  *port = defaultPort;
  if (portAt == std::string::npos) return true;
  std::string digits = authority.substr(portAt);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *port = std::atoi(digits.c_str());
  return true;
}

// True when a WebSocket whose request came with origin and host may open the line: the page's
// own origin (the scheme this line speaks, the host and port that Host names) or one the
// operator allowed.
bool originAllowed(const std::string& origin, const std::string& hostHeader, bool tls,
                   const std::vector<std::string>& allowed) {
  std::string scheme, host;
  int port;
  if (!originParts(origin, &scheme, &host, &port)) return false;
  std::string ownHost;
  int ownPort;
  if (scheme == (tls ? "https" : "http") && authorityParts(hostHeader, tls ? 443 : 80, &ownHost, &ownPort) &&
      host == ownHost && port == ownPort)
    return true;
  for (const std::string& a : allowed) {
    std::string allowedScheme, allowedHost;
    int allowedPort;
    if (originParts(a, &allowedScheme, &allowedHost, &allowedPort) && scheme == allowedScheme &&
        host == allowedHost && port == allowedPort)
      return true;
  }
  return false;
}

// A header's value as the system log may show it: printable, and not too long.
std::string logSafe(const std::string& text) {
  std::string safe;
  for (char c : text.substr(0, 80)) safe += (c >= 0x20 && c < 0x7f) ? c : '?';
  return safe;
}

// A header of the request as text ("" when it is not there).
std::string headerOf(lws* wsi, lws_token_indexes token) {
  int length = lws_hdr_total_length(wsi, token);
  if (length <= 0) return std::string();
  std::string value(size_t(length) + 1, '\0');
  int n = lws_hdr_copy(wsi, &value[0], length + 1, token);
  value.resize(n > 0 ? size_t(n) : 0);
  return value;
}

// What a call shares with the line's service thread once the call has its connection: the
// library still holds the connection (it closes it at the end) and, with TLS, its session,
// which the call uses on its own thread until the library lets go of it.
struct WebTaken {
  std::mutex lock;
  SSL* ssl = nullptr;  // TLS: the library's session, the call's to read and write until gone
  bool gone = false;   // the library has closed the connection: the call touches none of it
  bool ended = false;  // the call has ended it: how, for the line's report
  FrontOutcome end = FrontOutcome::hungUp;
};

// A WEB call once its WebSocket is open: served as a TCP or TELNET call is, on the thread that
// serves the modem, with the WebSocket's framing as its codec. It reads and writes a copy of
// the connection's descriptor (with TLS, the library's session) while the library watches the
// connection no more; at its end it sends the close and shuts the connection down, which the
// library sees and closes on its side.
class WebFrontCall : public FrontCall {
 public:
  WebFrontCall(Platform& clock, UniqueFd fd, FrontPeer peer, std::shared_ptr<WebTaken> taken, std::string early,
               size_t messageLimitBytes, int stallTimeoutMs)
      : FrontCall(std::move(fd), std::move(peer)), clock_(clock), taken_(std::move(taken)), early_(std::move(early)),
        codec_(messageLimitBytes), stallMs_(std::max(1000, stallTimeoutMs)), heardMs_(clock.monotonicMs()) {}
  ~WebFrontCall() override { end(FrontOutcome::hungUp); }

  bool plain() const override { return false; }
  void decode(const uint8_t* bytes, size_t size, std::string* data, std::string* wire) override {
    heardMs_ = clock_.monotonicMs();
    pinged_ = false;
    codec_.decode(bytes, size, data, wire);
  }
  void encode(std::string* data, std::string* wire) override {
    codec_.encode(reinterpret_cast<const uint8_t*>(data->data()), data->size(), wire);
    data->clear();
  }

  ssize_t receive(uint8_t* buf, size_t max) override {
    if (!early_.empty()) {
      size_t n = std::min(max, early_.size());
      std::memcpy(buf, early_.data(), n);
      early_.erase(0, n);
      return ssize_t(n);
    }
    if (codec_.closed()) return 0;  // the close is answered: the caller has gone
    if (!taken_->ssl) return FrontCall::receive(buf, max);
    std::lock_guard<std::mutex> hold(taken_->lock);
    if (taken_->gone) return 0;
    int n = SSL_read(taken_->ssl, buf, int(std::min<size_t>(max, INT_MAX)));
    return n > 0 ? n : sslFailed(n, false);
  }

  ssize_t transmit(const uint8_t* bytes, size_t size) override {
    if (!taken_->ssl) return FrontCall::transmit(bytes, size);
    std::lock_guard<std::mutex> hold(taken_->lock);
    if (taken_->gone) {
      errno = EPIPE;
      return -1;
    }
    int n = SSL_write(taken_->ssl, bytes, int(std::min<size_t>(size, INT_MAX)));
    return n > 0 ? n : sslFailed(n, true);
  }

  // What the caller sent with his upgrade, the end after a close, and what TLS has decrypted
  // already: the socket would not tell of them.
  bool holdsInput() const override {
    if (!early_.empty() || codec_.closed()) return true;
    if (!taken_->ssl) return false;
    std::lock_guard<std::mutex> hold(taken_->lock);
    return !taken_->gone && SSL_pending(taken_->ssl) > 0;
  }

  // (TLS may have to read the peer's records before it can write again.)
  short outputEvents() const override { return sslWantsInput_ ? POLLIN : POLLOUT; }

  // A quiet caller is asked for a pong after a quarter of the stall time, and one who has sent
  // nothing for the whole of it has gone, as a caller on TCP who takes nothing. What he sent
  // and the host has not read yet (it reads at its own pace) counts as heard.
  int64_t keepDueMs() const override {
    if (codec_.closed()) return 0;
    return heardMs_ + (pinged_ ? stallMs_ : stallMs_ / 4);
  }
  bool keep(std::string* wire) override {
    int64_t now = clock_.monotonicMs();
    pollfd waiting = {fd(), POLLIN, 0};
    if (holdsInput() || poll(&waiting, 1, 0) > 0) {
      heardMs_ = now;
      pinged_ = false;
      return true;
    }
    if (now - heardMs_ >= stallMs_) return false;
    if (!pinged_ && now - heardMs_ >= stallMs_ / 4) {
      codec_.ping(wire);
      pinged_ = true;
    }
    return true;
  }

  void busy() override { end(FrontOutcome::busy); }
  void hangUp(FrontHangUp why) override {
    end(why == FrontHangUp::modem ? FrontOutcome::hungUp : FrontOutcome::callerClosed);
  }

 private:
  // A failed SSL_read or SSL_write (writing) as receive and transmit tell it. Under the lock.
  ssize_t sslFailed(int n, bool writing) {
    int error = SSL_get_error(taken_->ssl, n);
    if (writing) sslWantsInput_ = error == SSL_ERROR_WANT_READ;
    switch (error) {
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
        errno = EAGAIN;
        return -1;
      case SSL_ERROR_ZERO_RETURN:
        return 0;
      default:
        ERR_clear_error();
        errno = ECONNRESET;
        return -1;
    }
  }

  // The last frames (BUSY first when the line was taken; a close, unless one was answered or
  // sent), then the connection shut down both ways: the library sees the hang-up and closes it.
  void end(FrontOutcome how) {
    if (ended_) return;
    ended_ = true;
    std::string last;
    if (how == FrontOutcome::busy) codec_.text("BUSY", &last);
    if (!codec_.callerClosed()) codec_.close(WsCodec::closeNormal, &last);
    if (how == FrontOutcome::callerClosed && !codec_.callerClosed()) last.clear();  // nobody to tell
    {
      std::lock_guard<std::mutex> hold(taken_->lock);
      taken_->ended = true;
      taken_->end = codec_.callerClosed() ? FrontOutcome::callerClosed : how;
    }
    sendLast(last);
    if (taken_->ssl) {
      std::lock_guard<std::mutex> hold(taken_->lock);
      if (!taken_->gone) SSL_shutdown(taken_->ssl);
      ERR_clear_error();
    }
    // The bytes sent still reach the caller; what he sends now is dropped.
    shutdown(fd(), SHUT_WR);
    char sink[512];
    while (ioRetry([&] { return recv(fd(), sink, sizeof sink, MSG_DONTWAIT); }) > 0) {
    }
    shutdown(fd(), SHUT_RD);
    closeFd();
  }

  // The last frames, as the connection takes them within a second (the modem's bytes before
  // them have filled it up to the brim at worst).
  void sendLast(const std::string& last) {
    size_t sent = 0;
    for (int64_t until = clock_.monotonicMs() + lastLimitMs; sent < last.size();) {
      ssize_t n = transmit(reinterpret_cast<const uint8_t*>(last.data() + sent), last.size() - sent);
      if (n > 0) {
        sent += size_t(n);
        continue;
      }
      int64_t left = until - clock_.monotonicMs();
      pollfd room = {fd(), outputEvents(), 0};
      if (n == 0 || errno != EAGAIN || left <= 0 || poll(&room, 1, int(left)) <= 0) return;
    }
  }

  static constexpr int64_t lastLimitMs = 1000;
  Platform& clock_;
  std::shared_ptr<WebTaken> taken_;
  std::string early_;  // the caller's bytes that came before the call had the connection
  WsCodec codec_;
  int64_t stallMs_;
  int64_t heardMs_;      // when the caller last sent anything
  bool pinged_ = false;  // asked for a pong since
  bool sslWantsInput_ = false;  // the last write waits for the peer's records
  bool ended_ = false;
};

// One connection, from its accept to its close: an HTTP request or two, then perhaps the
// WebSocket that is a call, which the modem's side takes over.
struct WebCall {
  std::string address;  // the peer's address (its share of the handshakes)
  std::string peer;     // address and port, as reported
  int port = 0;         // the peer's port
  int64_t acceptedMs = 0;
  lws* socket = nullptr;  // the caller's connection
  bool open = false;    // the WebSocket is open: no longer in its handshake
  bool ending = false;  // we close it: the caller did not
  bool idle = false;    // its responses are out: it waits for another request
  UniqueFd held;        // while it waits its turn, unread
  // An HTTP response on its way.
  UniqueFd file;
  std::string body;
  size_t bodyLeft = 0;
  // The WebSocket: what came before the modem's side took it, and what it shares with it after.
  size_t messageBytes = 0;  // of the caller's message under way
  std::string early;
  std::shared_ptr<WebTaken> taken;
};

class WebLine;

// The line's timer, found again from the library's list entry.
struct SweepTimer {
  lws_sorted_usec_list_t entry{};
  WebLine* line = nullptr;
};

class WebLine : public LineFront {
 public:
  WebLine(Platform& os, const WebLineOptions& options) : options_(options), clock_(os) { sweep_.line = this; }
  int64_t nowMs() const { return clock_.monotonicMs(); }

  ~WebLine() override {
    stop_.store(true);
    if (context_) lws_cancel_service(context_);
    if (front_.joinable()) front_.join();
    // Calls the modem never took end here, while the library they wake is still there.
    while (handOff_.take()) {
    }
    for (const auto& c : calls_) c->ending = true;  // the line closes them, not their callers
    if (context_) lws_context_destroy(context_);  // closes every connection, on this thread
    calls_.clear();
    waiting_.clear();
    if (listenFd_ >= 0) close(listenFd_);
  }

  WebLineFailure open(int* systemError) {
    *systemError = 0;
    bool tls = !options_.certPath.empty() || !options_.keyPath.empty();
    if (tls) {
      WebLineFailure f = checkTlsFiles(systemError);
      if (f != WebLineFailure::none) return f;
    }
    lws_set_log_level(0, nullptr);  // its diagnostics would land on the operator's screen
    protocols_[0] = {protocolName, event, 0, chunkBytes, 0, nullptr, 0};
    protocols_[1] = {nullptr, nullptr, 0, 0, 0, nullptr, 0};
    lws_context_creation_info c{};
    c.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS | (tls ? LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT : 0);
    c.port = CONTEXT_PORT_NO_LISTEN_SERVER;
    c.user = this;
    c.count_threads = 1;
    c.max_http_header_data = (unsigned short)options_.headerLimitBytes;
    c.max_http_header_pool = (unsigned short)options_.limits.total;
    c.pt_serv_buf_size = 65536;
    // The library's own waits (for a request, between requests) end after ours, so that the
    // handshake's limit is the one rule.
    int limitS = options_.handshakeLimitMs / 1000 + 5;
    c.timeout_secs = unsigned(limitS);
    context_ = lws_create_context(&c);
    if (!context_) return WebLineFailure::listen;

    // The library keeps no time of its own on an open WebSocket (no hang-up time: it never
    // pings): the call that takes the connection over does.
    retry_.secs_since_valid_ping = 0;
    retry_.secs_since_valid_hangup = 0;
    lws_context_creation_info v{};
    v.options = c.options;
    v.port = CONTEXT_PORT_NO_LISTEN_SERVER;
    v.protocols = protocols_;
    v.vhost_name = "corvella";
    v.server_string = "Corvella";
    v.retry_and_idle_policy = &retry_;
    v.keepalive_timeout = limitS;
    v.alpn = "http/1.1";  // one connection, one caller
    if (tls) {
      v.ssl_cert_filepath = options_.certPath.c_str();
      v.ssl_private_key_filepath = options_.keyPath.c_str();
    }
    vhost_ = lws_create_vhost(context_, &v);
    if (!vhost_) return tls ? WebLineFailure::tlsRefused : WebLineFailure::listen;
    tls_ = tls;

    // Only a line whose files and TLS are good listens: nobody is taken in whom it cannot serve.
    if (!handOff_.open()) {
      *systemError = errno;
      return WebLineFailure::listen;
    }
    listenFd_ = lineListenTcp(options_.modem.address, options_.modem.port);
    if (listenFd_ < 0) {
      *systemError = errno;
      return WebLineFailure::listen;
    }
    boundPort_ = lineBoundPort(listenFd_);
    lws_adopt_desc_t d{};
    d.vh = vhost_;
    d.type = LWS_ADOPT_RAW_FILE_DESC;
    d.fd.filefd = listenFd_;
    d.vh_prot_name = protocolName;
    listener_ = lws_adopt_descriptor_vhost_via_info(&d);
    listenFd_ = -1;  // the library's now (closed already when it could not take it)
    if (!listener_) return WebLineFailure::listen;
    front_ = std::thread([this] {
      frontBlockHostSignals();
      while (!stop_.load())
        if (lws_service(context_, 0) < 0) break;
    });
    return WebLineFailure::none;
  }

  const char* name() const override { return "WEB"; }
  int port() const override { return boundPort_; }
  int fd() const override { return handOff_.fd(); }
  std::unique_ptr<FrontCall> accept() override { return handOff_.take(); }

 private:
  // The certificate and key are there, regular files (the key its owner's only) and PEM of
  // their kind; whether they go together the library finds when it takes them.
  WebLineFailure checkTlsFiles(int* systemError) {
    struct File {
      const std::string& path;
      const char* begins;
      bool secret;
      WebLineFailure unreadable, notRegular, damaged;
    };
    const File files[] = {
        {options_.certPath, "-----BEGIN CERTIFICATE-----", false, WebLineFailure::certUnreadable,
         WebLineFailure::certNotRegular, WebLineFailure::certDamaged},
        {options_.keyPath, "PRIVATE KEY-----", true, WebLineFailure::keyUnreadable, WebLineFailure::keyNotRegular,
         WebLineFailure::keyDamaged},
    };
    for (const File& f : files) {
      std::string text;
      if (f.path.empty()) return f.damaged;
      switch (ioReadSecretFile(f.path, pemLimitBytes, f.secret, &text)) {
        case IoFileCheck::ok: break;
        case IoFileCheck::notRegular: return f.notRegular;
        case IoFileCheck::tooOpen: return WebLineFailure::keyTooOpen;
        case IoFileCheck::missing:
        case IoFileCheck::unreadable:
          *systemError = errno;
          return f.unreadable;
      }
      if (text.size() > pemLimitBytes || text.find('\0') != std::string::npos ||
          text.find(f.begins) == std::string::npos)
        return f.damaged;
    }
    return WebLineFailure::none;
  }

  static WebLine* lineOf(lws* wsi) { return static_cast<WebLine*>(lws_context_user(lws_get_context(wsi))); }

  // To the options' report, and to the system log what the modem does not tell there itself
  // (it tells rang, BUSY and answered of the calls it is handed).
  void report(const WebCall& call, FrontOutcome what) {
    if (options_.report) options_.report(call.peer, what);
    switch (what) {
      case FrontOutcome::refusedTotal:
      case FrontOutcome::refusedAddress:
      case FrontOutcome::handshakeTimeOut: break;
      case FrontOutcome::callerClosed:
        if (call.open) return;  // on the line: the modem's to tell
        break;
      default:
        return;
    }
    frontLog(clock_, name(), FrontPeer{call.address, call.port}, what, nullptr, &refusals_);
  }

  static int event(lws* wsi, lws_callback_reasons reason, void* /*user*/, void* in, size_t len) {
    WebLine* line = lineOf(wsi);
    auto* call = static_cast<WebCall*>(lws_get_opaque_user_data(wsi));
    switch (reason) {
      case LWS_CALLBACK_RAW_RX_FILE:
        if (wsi == line->listener_) line->acceptCallers();
        return 0;
      case LWS_CALLBACK_HTTP:
        return call ? line->request(wsi, *call, static_cast<const char*>(in)) : -1;
      case LWS_CALLBACK_HTTP_WRITEABLE:
        return call ? line->responseWritable(wsi, *call) : -1;
      case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
        return call ? line->confirmUpgrade(wsi, *call, static_cast<const char*>(in)) : -1;
      case LWS_CALLBACK_ESTABLISHED:
        if (!call) return -1;
        call->open = true;
        line->placeFreed();
        lws_callback_on_writable(wsi);  // the modem's side takes it there, the upgrade's answer out
        return 0;
      case LWS_CALLBACK_RECEIVE:
        return call ? line->early(wsi, *call, static_cast<const char*>(in), len) : -1;
      case LWS_CALLBACK_SERVER_WRITEABLE:
        return call ? line->handToModem(wsi, *call) : -1;
      case LWS_CALLBACK_CLOSED:
      case LWS_CALLBACK_CLOSED_HTTP:
        if (call && wsi == call->socket) line->closed(*call);
        return 0;
      case LWS_CALLBACK_WSI_DESTROY:
        if (call && wsi == call->socket) line->dropCall(call);
        return 0;
      default:
        return 0;
    }
  }

  void acceptCallers() {
    for (;;) {
      sockaddr_storage a{};
      socklen_t alen = sizeof a;
      int fd = accept4(lws_get_socket_fd(listener_), reinterpret_cast<sockaddr*>(&a), &alen,
                       SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          acceptPausedUntilMs_ = nowMs() + acceptPauseMs;
          lws_rx_flow_control(listener_, 0);
          scheduleSweep();
        }
        return;
      }
      auto call = std::make_unique<WebCall>();
      call->acceptedMs = nowMs();
      peerOf(a, &call->address, &call->peer, &call->port);
      report(*call, FrontOutcome::accepted);
      FrontOutcome refused;
      if (makeRoom(call->address, &refused)) {
        admit(std::move(call), fd);
      } else if (refused == FrontOutcome::refusedAddress && mayWait(call->address)) {
        // A browser opens several connections at once for the page's files: those over the
        // address's share wait their turn, unread, as in a listen queue of their own.
        report(*call, FrontOutcome::waiting);
        call->held.reset(fd);
        waiting_.push_back(std::move(call));
        scheduleSweep();
      } else {
        report(*call, refused);
        close(fd);
      }
    }
  }

  // As many may wait from one address as it may have in their handshake, and no more wait in
  // all than the line serves.
  bool mayWait(const std::string& address) const {
    int here = 0;
    for (const auto& w : waiting_) here += w->address == address;
    return here < options_.limits.perAddressInHandshake && int(waiting_.size()) < options_.limits.total;
  }

  // The library takes the connection: HTTP (over TLS when the line speaks it).
  void admit(std::unique_ptr<WebCall> call, int fd) {
    lineTuneCaller(fd, options_.modem.stallTimeoutMs);
    lws_adopt_desc_t d{};
    d.vh = vhost_;
    d.type = lws_adoption_type(LWS_ADOPT_SOCKET | LWS_ADOPT_HTTP | (tls_ ? LWS_ADOPT_ALLOW_SSL : 0));
    d.fd.sockfd = fd;
    d.vh_prot_name = protocolName;
    d.opaque = call.get();
    calls_.push_back(std::move(call));
    WebCall* adopted = calls_.back().get();
    adopted->socket = lws_adopt_descriptor_vhost_via_info(&d);
    if (!adopted->socket) dropCall(adopted);  // (it closed the socket)
    scheduleSweep();
  }

  // Connections that waited their turn, in the order they came, while there is room.
  void admitWaiting() {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      FrontOutcome refused;
      if (!makeRoom((*it)->address, &refused)) {
        ++it;
        continue;
      }
      std::unique_ptr<WebCall> call = std::move(*it);
      it = waiting_.erase(it);
      int fd = call->held.release();
      admit(std::move(call), fd);
    }
  }

  // A place in the handshake has come free: the waiting are let in from the timer, outside the
  // library's callbacks.
  void placeFreed() {
    if (!waiting_.empty()) lws_sul_schedule(context_, 0, &sweep_.entry, sweepDue, 0);
  }

  // Room for one more connection from address: true, or false with the limit it would pass.
  // A browser keeps the connections that fetched the page open for more, and opens another for
  // the WebSocket: such an idle one is closed to make room, the oldest first, where the new one
  // would pass a limit.
  bool makeRoom(const std::string& address, FrontOutcome* refused) {
    for (;;) {
      int total = 0, fromAddress = 0;
      WebCall *idleAny = nullptr, *idleHere = nullptr;
      for (const auto& c : calls_) {
        if (c->ending) continue;
        ++total;
        bool here = c->address == address;
        if (!c->open && here) ++fromAddress;
        if (c->idle && c->socket && !idleAny) idleAny = c.get();
        if (c->idle && c->socket && here && !idleHere) idleHere = c.get();
      }
      if (frontAdmit(options_.limits, total, fromAddress, refused)) return true;
      WebCall* idle = *refused == FrontOutcome::refusedAddress ? idleHere : idleAny;
      if (!idle) return false;
      endCall(idle->socket, *idle, FrontOutcome::idleClosed);
    }
  }

  static void peerOf(const sockaddr_storage& a, std::string* address, std::string* peer, int* peerPort) {
    char text[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (a.ss_family == AF_INET) {
      auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    *address = text;
    *peer = *address + " port " + std::to_string(port);
    *peerPort = port;
  }

  void dropCall(WebCall* call) {
    for (auto it = calls_.begin(); it != calls_.end(); ++it) {
      if (it->get() != call) continue;
      calls_.erase(it);
      placeFreed();
      return;
    }
  }

  // The library closes the connection: a call on it lets go of it first (with TLS the session
  // goes with it), and the end is reported as the call ended it, else as the caller's.
  void closed(WebCall& call) {
    FrontOutcome how = FrontOutcome::callerClosed;
    if (call.taken) {
      std::lock_guard<std::mutex> hold(call.taken->lock);
      call.taken->gone = true;
      if (call.taken->ended) how = call.taken->end;
    }
    if (!call.ending) report(call, how);
    call.ending = true;
  }

  // Ends a connection of ours from outside its own callbacks.
  void endCall(lws* wsi, WebCall& call, FrontOutcome why) {
    if (call.ending) return;
    call.ending = true;
    report(call, why);
    lws_set_timeout(wsi, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
  }

  // Time limits: handshakes, a paused accept.
  void scheduleSweep() {
    int64_t now = nowMs(), next = INT64_MAX;
    if (acceptPausedUntilMs_) next = acceptPausedUntilMs_;
    for (const auto& c : calls_) {
      if (!c->open && !c->ending) next = std::min(next, c->acceptedMs + options_.handshakeLimitMs);
    }
    for (const auto& w : waiting_) next = std::min(next, w->acceptedMs + options_.handshakeLimitMs);
    if (next == INT64_MAX) return;
    lws_sul_schedule(context_, 0, &sweep_.entry, sweepDue, std::max<int64_t>(0, next - now) * LWS_US_PER_MS);
  }

  static void sweepDue(lws_sorted_usec_list_t* sul) {
    lws_container_of(sul, SweepTimer, entry)->line->sweep();
  }

  void sweep() {
    int64_t now = nowMs();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (now < (*it)->acceptedMs + options_.handshakeLimitMs) {
        ++it;
        continue;
      }
      report(**it, FrontOutcome::handshakeTimeOut);
      it = waiting_.erase(it);  // (closes it)
    }
    admitWaiting();
    if (acceptPausedUntilMs_ && now >= acceptPausedUntilMs_) {
      acceptPausedUntilMs_ = 0;
      lws_rx_flow_control(listener_, 1);
    }
    for (const auto& c : calls_) {
      lws* wsi = c->socket;
      if (!wsi) continue;
      if (!c->open && !c->ending && now >= c->acceptedMs + options_.handshakeLimitMs)
        endCall(wsi, *c, FrontOutcome::handshakeTimeOut);
    }
    scheduleSweep();
  }

  // HTTP: the page's files, the plain page of ours in place of a missing index.html, 404 else.
  int request(lws* wsi, WebCall& call, const char* uri) {
    call.idle = false;
    bool head = lws_hdr_total_length(wsi, WSI_TOKEN_HEAD_URI) > 0;
    if (int status = refusal(wsi, head ? WSI_TOKEN_HEAD_URI : WSI_TOKEN_GET_URI)) return refuse(wsi, status);
    if (!uri) return notFound(wsi, call);
    std::string relative = pagePath(uri);
    const char* type = contentTypeOf(relative);
    if (relative.empty() || !type) return notFound(wsi, call);
    int fd = openPageFile(relative);
    struct stat st{};
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
      close(fd);
      fd = -1;
    }
    call.body.clear();
    if (fd >= 0) return pageFile(wsi, call, relative, type, fd, st, head);
    if (relative != "index.html") return notFound(wsi, call);
    call.body = placeholderPage;
    call.bodyLeft = call.body.size();
    unsigned char headers[LWS_PRE + 1024];
    unsigned char *start = headers + LWS_PRE, *p = start, *end = headers + sizeof headers - 1;
    if (lws_add_http_common_headers(wsi, HTTP_STATUS_OK, type, call.bodyLeft, &p, end) ||
        lws_finalize_write_http_header(wsi, start, &p, end))
      return -1;
    if (head) {  // the headers a GET would have, without its body
      call.file.reset();
      call.body.clear();
      return keepAlive(wsi, call);
    }
    lws_callback_on_writable(wsi);
    return 0;
  }

  // One file of the page (fd, whose stat is st) on its way: its gzip copy made at build time
  // (NAME.gz, no older than the file) to a browser that takes gzip, with the file's version as
  // its ETag. The browser keeps it and asks again on each visit (no-cache): a version it has
  // is answered 304 without the body, so that a new page is never mixed with an old one's files.
  // HEAD gets the headers alone.
  int pageFile(lws* wsi, WebCall& call, const std::string& relative, const char* type, int fd, const struct stat& st,
               bool head) {
    UniqueFd plain(fd);
    struct stat packedSt{};
    int packed = acceptsGzip(wsi) ? openPageFile(relative + ".gz") : -1;
    if (packed >= 0 && (fstat(packed, &packedSt) != 0 || !S_ISREG(packedSt.st_mode) ||
                        olderThan(packedSt.st_mtim, st.st_mtim))) {
      close(packed);
      packed = -1;
    }
    char tag[64];
    std::snprintf(tag, sizeof tag, "\"%llx-%llx.%lx%s\"", (unsigned long long)st.st_size,
                  (unsigned long long)st.st_mtim.tv_sec, (unsigned long)st.st_mtim.tv_nsec, packed >= 0 ? "-gz" : "");
    char asked[128];
    bool fresh = lws_hdr_copy(wsi, asked, sizeof asked, WSI_TOKEN_HTTP_IF_NONE_MATCH) > 0 && std::strstr(asked, tag);
    if (fresh) {
      if (packed >= 0) close(packed);
    } else if (packed >= 0) {
      call.file.reset(packed);
      call.bodyLeft = size_t(packedSt.st_size);
    } else {
      call.file.reset(plain.release());
      call.bodyLeft = size_t(st.st_size);
    }
    unsigned char headers[LWS_PRE + 1024];
    unsigned char *start = headers + LWS_PRE, *p = start, *end = headers + sizeof headers - 1;
    auto header = [&](lws_token_indexes token, const char* value) {
      return lws_add_http_header_by_token(wsi, token, reinterpret_cast<const unsigned char*>(value),
                                          int(std::strlen(value)), &p, end);
    };
    if (lws_add_http_common_headers(wsi, fresh ? HTTP_STATUS_NOT_MODIFIED : HTTP_STATUS_OK, type,
                                    fresh ? 0 : call.bodyLeft, &p, end) ||
        header(WSI_TOKEN_HTTP_CACHE_CONTROL, "no-cache") || header(WSI_TOKEN_HTTP_ETAG, tag) ||
        header(WSI_TOKEN_HTTP_VARY, "Accept-Encoding") ||
        (packed >= 0 && !fresh && header(WSI_TOKEN_HTTP_CONTENT_ENCODING, "gzip")) ||
        lws_finalize_write_http_header(wsi, start, &p, end))
      return -1;
    if (fresh || head) {
      call.file.reset();
      return keepAlive(wsi, call);
    }
    lws_callback_on_writable(wsi);
    return 0;
  }

  static bool olderThan(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
  }

  // The request's Accept-Encoding names gzip, and not with a weight of 0.
  static bool acceptsGzip(lws* wsi) {
    char accepted[512];
    if (lws_hdr_copy(wsi, accepted, sizeof accepted, WSI_TOKEN_HTTP_ACCEPT_ENCODING) <= 0) return false;
    for (char& ch : accepted) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    const char* at = std::strstr(accepted, "gzip");
    if (!at) return false;
    at += 4;
    while (*at == ' ') at++;
    if (*at != ';') return true;
    const char* q = std::strstr(at, "q=");
    return !q || std::strtod(q + 2, nullptr) > 0;
  }

  // What is wrong with a request for the page or the line, as the HTTP status it is answered
  // with; 0 when nothing is. (A header block over the limit, or a NUL in the request line, the
  // library closes by itself before it tells us of the request.)
  int refusal(lws* wsi, lws_token_indexes method) {
    if (lws_hdr_total_length(wsi, method) <= 0) return HTTP_STATUS_METHOD_NOT_ALLOWED;  // GET and HEAD only
    if (lws_hdr_total_length(wsi, WSI_TOKEN_HOST) <= 0) return HTTP_STATUS_BAD_REQUEST;
    // Two lengths: a proxy in front might frame the request by the other one.
    if (lws_hdr_fragment_length(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH, 1) > 0 ||
        headerOf(wsi, WSI_TOKEN_HTTP_CONTENT_LENGTH).find(',') != std::string::npos)
      return HTTP_STATUS_BAD_REQUEST;
    return 0;
  }

  // Answers a request that is refused with its status; the connection then closes (the rest of
  // the request is not read): -1, for the library's callback.
  int refuse(lws* wsi, int status) {
    if (status != HTTP_STATUS_METHOD_NOT_ALLOWED) {
      lws_return_http_status(wsi, unsigned(status), nullptr);
      return -1;
    }
    unsigned char headers[LWS_PRE + 512];
    unsigned char *start = headers + LWS_PRE, *p = start, *end = headers + sizeof headers - 1;
    static const char allow[] = "GET, HEAD";
    bool written = lws_add_http_header_status(wsi, unsigned(status), &p, end) == 0 &&
                   lws_add_http_header_by_name(wsi, reinterpret_cast<const unsigned char*>("allow:"),
                                               reinterpret_cast<const unsigned char*>(allow), int(sizeof allow - 1),
                                               &p, end) == 0 &&
                   lws_add_http_header_content_length(wsi, 0, &p, end) == 0 &&
                   lws_finalize_write_http_header(wsi, start, &p, end) == 0;
    (void)written;  // closed either way
    return -1;
  }

  int notFound(lws* wsi, WebCall& call) {
    if (lws_return_http_status(wsi, HTTP_STATUS_NOT_FOUND, nullptr)) return -1;
    return keepAlive(wsi, call);
  }

  // A response is out: the connection closes, or waits for the next request.
  int keepAlive(lws* wsi, WebCall& call) {
    if (lws_http_transaction_completed(wsi)) return -1;
    call.idle = true;
    placeFreed();
    return 0;
  }

  // A file of the page's directory that stays inside it, links and all: its descriptor, or -1.
  int openPageFile(const std::string& relative) {
    if (options_.pageDirectory.empty()) return -1;
    std::string root = ioRealPath(options_.pageDirectory);
    std::string real = ioRealPath(options_.pageDirectory + "/" + relative);
    if (root.empty() || real == root || !ioPathInside(real, root)) return -1;
    return ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  }

  int responseWritable(lws* wsi, WebCall& call) {
    if (!call.file.valid() && call.body.empty()) return 0;
    unsigned char buf[LWS_PRE + chunkBytes];
    size_t n = std::min(call.bodyLeft, chunkBytes);
    if (call.file.valid()) {
      ssize_t got = n ? ioRead(call.file.get(), buf + LWS_PRE, n) : 0;
      if (got < 0 || size_t(got) != n) return -1;  // the file changed under us
    } else {
      std::memcpy(buf + LWS_PRE, call.body.data() + (call.body.size() - call.bodyLeft), n);
    }
    call.bodyLeft -= n;
    bool last = call.bodyLeft == 0;
    if (lws_write(wsi, buf + LWS_PRE, n, last ? LWS_WRITE_HTTP_FINAL : LWS_WRITE_HTTP) != int(n)) return -1;
    if (!last) {
      lws_callback_on_writable(wsi);
      return 0;
    }
    call.file.reset();
    call.body.clear();
    return keepAlive(wsi, call);
  }

  // Only a WebSocket at /line; any other upgrade is a path we do not serve.
  int confirmUpgrade(lws* wsi, WebCall& call, const char* protocol) {
    call.idle = false;
    if (int status = refusal(wsi, WSI_TOKEN_GET_URI)) {
      refuse(wsi, status);
      return 1;
    }
    char uri[64] = "";
    int n = lws_hdr_copy(wsi, uri, sizeof uri, WSI_TOKEN_GET_URI);
    if (!protocol || std::strcmp(protocol, "websocket") != 0 || n <= 0 || std::strcmp(uri, linePath) != 0) {
      lws_return_http_status(wsi, HTTP_STATUS_NOT_FOUND, nullptr);
      return 1;
    }
    if (!originPasses(wsi, call)) {
      lws_return_http_status(wsi, HTTP_STATUS_FORBIDDEN, nullptr);
      return 1;
    }
    return 0;
  }

  // A page of another site may not open the line from inside its visitor's browser: a request
  // with an Origin (every browser sends one) opens it only from the page's own origin or one
  // the operator allowed. Clients that are no browser send none and are taken.
  bool originPasses(lws* wsi, WebCall& call) {
    if (lws_hdr_total_length(wsi, WSI_TOKEN_ORIGIN) <= 0) return true;
    std::string origin = headerOf(wsi, WSI_TOKEN_ORIGIN);
    if (originAllowed(origin, headerOf(wsi, WSI_TOKEN_HOST), tls_, options_.allowedOrigins)) return true;
    if (options_.report) options_.report(call.peer, FrontOutcome::refusedOrigin);
    frontLog(clock_, name(), FrontPeer{call.address, call.port}, FrontOutcome::refusedOrigin,
             ("Origin " + logSafe(origin)).c_str(), &refusals_);
    return false;
  }

  // The WebSocket is open and the upgrade's answer is out: the modem's side takes the
  // connection over. The library reads it no more and keeps no time on it; it closes it when
  // the call shuts it down (or the caller breaks it off).
  int handToModem(lws* wsi, WebCall& call) {
    if (call.taken) return 0;
    if (lws_partial_buffered(wsi)) {
      lws_callback_on_writable(wsi);
      return 0;
    }
    UniqueFd fd(fcntl(lws_get_socket_fd(wsi), F_DUPFD_CLOEXEC, 0));
    if (!fd.valid()) return -1;
    lws_rx_flow_control(wsi, 0);
    lws_set_timeout(wsi, NO_PENDING_TIMEOUT, 0);
    call.taken = std::make_shared<WebTaken>();
    if (tls_) {
      call.taken->ssl = lws_get_ssl(wsi);
      // (a write that found no room is tried again with what is left, from wherever it is held)
      SSL_set_mode(call.taken->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    }
    handOff_.handOver(std::make_unique<WebFrontCall>(clock_, std::move(fd), FrontPeer{call.address, call.port},
                                                     call.taken, std::move(call.early),
                                                     size_t(options_.messageLimitBytes),
                                                     options_.modem.stallTimeoutMs));
    report(call, FrontOutcome::rang);
    return 0;
  }

  // A caller who sent his first messages with the upgrade, before the modem's side has the
  // connection: they wait for it, within the message limit.
  int early(lws* wsi, WebCall& call, const char* data, size_t len) {
    if (call.taken) return 0;
    call.messageBytes += len;
    if (call.messageBytes > size_t(options_.messageLimitBytes)) {
      call.ending = true;
      report(call, FrontOutcome::callerClosed);
      lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
      return -1;
    }
    if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) call.messageBytes = 0;
    call.early.append(data, len);
    return 0;
  }

  WebLineOptions options_;
  Platform& clock_;
  int listenFd_ = -1;
  int boundPort_ = -1;
  bool tls_ = false;
  lws_protocols protocols_[2] = {};
  lws_retry_bo_t retry_{};
  lws_context* context_ = nullptr;
  lws_vhost* vhost_ = nullptr;
  lws* listener_ = nullptr;
  SweepTimer sweep_;
  FrontHandOff handOff_;
  int64_t acceptPausedUntilMs_ = 0;
  std::list<std::unique_ptr<WebCall>> calls_;  // the service thread's own
  std::list<std::unique_ptr<WebCall>> waiting_;  // accepted, over their address's share
  RefusalTally refusals_;  // what the system log tells of refused connections
  std::atomic<bool> stop_{false};
  std::thread front_;
};

// Why the front did not open, as the operator is told it.
Status webFailureStatus(WebLineFailure why, int systemError, const WebLineOptions& options) {
  const std::string& cert = options.certName.empty() ? options.certPath : options.certName;
  const std::string& key = options.keyName.empty() ? options.keyPath : options.keyName;
  std::string reason = systemError ? std::string(" (") + ioErrorText(systemError) + ")" : "";
  switch (why) {
    case WebLineFailure::certUnreadable:
      return Status::failure(statusCodeOfErrno(systemError), "Cannot read TLS certificate " + cert + reason, systemError);
    case WebLineFailure::keyUnreadable:
      return Status::failure(statusCodeOfErrno(systemError), "Cannot read TLS key " + key + reason, systemError);
    case WebLineFailure::certNotRegular:
      return Status::failure(StatusCode::invalid, "TLS certificate " + cert + " is not a regular file");
    case WebLineFailure::keyNotRegular:
      return Status::failure(StatusCode::invalid, "TLS key " + key + " is not a regular file");
    case WebLineFailure::keyTooOpen:
      return Status::failure(StatusCode::denied, frontTooOpenText(key, options.keyPath));
    case WebLineFailure::certDamaged:
      return Status::failure(StatusCode::invalid, "TLS certificate " + cert + " is damaged");
    case WebLineFailure::keyDamaged:
      return Status::failure(StatusCode::invalid, "TLS key " + key + " is damaged");
    case WebLineFailure::tlsRefused:
      return Status::failure(StatusCode::invalid, "TLS certificate " + cert + " and key " + key + " do not go together");
    case WebLineFailure::listen:
    case WebLineFailure::none:
      break;
  }
  return frontSystemFailure(systemError);  // the address
}

}  // namespace

LineFrontPtr webFrontOpen(Platform& os, const WebLineOptions& options, Status* status) {
  auto front = std::make_unique<WebLine>(os, options);
  int systemError;
  WebLineFailure why = front->open(&systemError);
  if (why == WebLineFailure::none) {
    *status = Status::okStatus();
    return front;
  }
  *status = webFailureStatus(why, systemError, options);
  return nullptr;
}

LineDevicePtr webLineOpen(Platform& os, const WebLineOptions& options, Status* status) {
  return virtualModemOpenFront(os, options.modem, webFrontOpen(os, options, status));
}

int webLinePort(LineDevice* line) { return virtualModemPort(line); }
