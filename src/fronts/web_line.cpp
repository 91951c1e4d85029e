#include "fronts/web_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libwebsockets.h>
#include <netinet/in.h>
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

constexpr size_t chunkBytes = 16384;         // one message to the caller, one read of a file
constexpr size_t toModemLimitBytes = 65536;   // caller's bytes held before the caller waits
constexpr size_t toCallerLimitBytes = 65536;  // the modem's bytes held before the modem waits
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

// Where the library's service thread runs. Every byte of a call passes between it and the
// thread that serves the call, a wake-up each way; two threads that wait for each other in turn
// hand over in a few microseconds on one CPU, and ten times that across CPUs (a virtual
// machine's wake-ups). So while a call's bytes flow, both are kept on the CPU where the call's
// thread runs, and let go again every keepMs for the scheduler to place them anew (a CPU that
// other work has taken is left soon).
struct WebService {
  static constexpr int64_t keepMs = 250;
  explicit WebService(Platform& os) : clock(os) {}
  Platform& clock;  // the line's
  std::mutex lock;
  int threadId = 0;  // the service thread; 0 while it does not run
  int callThread = 0;  // the call's thread, kept with it on cpu
  int cpu = -1;
  int64_t keptAtMs = 0;

  // From the call's thread, now on CPU to, as it hands the service thread bytes: keeps both
  // there (true), or lets them go when they have been kept for keepMs (false).
  bool follow(int to, int64_t nowMs) {
    std::lock_guard<std::mutex> hold(lock);
    if (cpu >= 0) {
      if (nowMs - keptAtMs < keepMs) return true;
      releaseLocked();
      return false;
    }
    if (!threadId || to < 0 || lineThreadCpu(threadId, to) != 0) return false;
    int self = lineThreadId();
    if (lineThreadCpu(self, to) != 0) {
      lineThreadCpu(threadId, -1);
      return false;
    }
    callThread = self;
    cpu = to;
    keptAtMs = nowMs;
    return true;
  }
  void release() {
    std::lock_guard<std::mutex> hold(lock);
    releaseLocked();
  }

 private:
  void releaseLocked() {
    if (cpu < 0) return;
    if (threadId) lineThreadCpu(threadId, -1);
    lineThreadCpu(callThread, -1);
    cpu = -1;
    callThread = 0;
  }
};

// What the service thread and the modem's threads share of one call: the bytes each way, and
// how each side left. The service thread fills toModem and drains toCaller; the modem's call
// (WebFrontCall) does the rest, and wakes the service thread when it leaves it work.
struct WebLink {
  std::mutex lock;
  std::string toModem;   // the caller's bytes, not read by the modem yet
  std::string toCaller;  // the modem's bytes, not written to the WebSocket yet
  bool callerGone = false;   // the WebSocket has closed: the modem reads the end after the rest
  bool modemDone = false;    // the modem has hung up: the WebSocket closes after the rest
  bool busy = false;         // ... and the caller is told BUSY
  bool callerHeld = false;   // the caller's input is held back until the modem has read on
  bool modemWaits = false;   // the modem found no room for its bytes
  bool serviceOwed = false;  // the modem left the service thread work
  // Carried (FrontCall::carry): the service thread moves the bytes between the WebSocket and a
  // stream itself; toModem holds the caller's bytes for the stream, toCaller the stream's.
  bool carrying = false;
  UniqueFd carryFd;          // the stream, until the service thread takes it
  bool streamEnded = false;  // the stream has ended: what it sent before is in toCaller
  UniqueFd input;  // readable while the modem has something to read (bytes, or the end)
  UniqueFd room;   // readable when room came after the modem found none
  lws_context* context = nullptr;  // to wake the service thread; cleared when the line ends
  std::shared_ptr<WebService> service;

  bool open() {
    input.reset(lineWakerOpen());
    room.reset(lineWakerOpen());
    return input.valid() && room.valid();
  }
  // Under the lock, from the modem's side.
  void wakeService() {
    if (serviceOwed) return;  // (the service thread has not come yet: it sees this too)
    serviceOwed = true;
    if (context) lws_cancel_service(context);
  }
};

// The modem's side of a WEB call: the caller's bytes straight from the link's memory and the
// modem's into it, without a descriptor pair between the threads.
class WebFrontCall : public FrontCall {
 public:
  WebFrontCall(std::shared_ptr<WebLink> link, FrontPeer peer)
      : FrontCall(UniqueFd(fcntl(link->input.get(), F_DUPFD_CLOEXEC, 0)), std::move(peer)), link_(std::move(link)) {}
  ~WebFrontCall() override { end(false); }

  int roomFd() const override { return link_->room.get(); }

  ssize_t receive(uint8_t* buf, size_t max) override {
    std::lock_guard<std::mutex> hold(link_->lock);
    std::string& in = link_->toModem;
    if (in.empty()) {
      if (link_->callerGone) return 0;
      lineWakerClear(link_->input.get());
      errno = EAGAIN;
      return -1;
    }
    size_t n = std::min(in.size(), max);
    std::memcpy(buf, in.data(), n);
    in.erase(0, n);
    if (in.empty() && !link_->callerGone) lineWakerClear(link_->input.get());
    if (link_->callerHeld && in.size() < toModemLimitBytes / 2) link_->wakeService();
    return ssize_t(n);
  }

  ssize_t transmit(const uint8_t* bytes, size_t size) override {
    std::lock_guard<std::mutex> hold(link_->lock);
    if (link_->callerGone) {
      errno = EPIPE;
      return -1;
    }
    std::string& out = link_->toCaller;
    if (out.size() >= toCallerLimitBytes) {
      // (cleared before the flag is seen: the service thread's signal after it is not lost)
      lineWakerClear(link_->room.get());
      link_->modemWaits = true;
      errno = EAGAIN;
      return -1;
    }
    size_t n = std::min(size, toCallerLimitBytes - out.size());
    bool wasEmpty = out.empty();
    out.append(reinterpret_cast<const char*>(bytes), n);
    if (wasEmpty) link_->wakeService();
    followed();
    return ssize_t(n);
  }

  bool carry(int stream) override {
    std::lock_guard<std::mutex> hold(link_->lock);
    if (link_->callerGone || link_->modemDone || link_->carrying) return false;
    link_->carryFd.reset(fcntl(stream, F_DUPFD_CLOEXEC, 0));
    if (!link_->carryFd.valid()) return false;
    link_->carrying = true;
    lineWakerClear(link_->input.get());  // from here on it tells the end of the carrying only
    link_->wakeService();
    return true;
  }

  FrontCarried carried() override {
    std::lock_guard<std::mutex> hold(link_->lock);
    if (link_->callerGone) return FrontCarried::callerGone;
    if (link_->streamEnded) return FrontCarried::streamEnded;
    return FrontCarried::on;
  }

  // The last bytes go out from the service thread after the hang-up, whatever the room.
  bool takeLast(std::string* wire) override {
    std::lock_guard<std::mutex> hold(link_->lock);
    link_->toCaller.append(*wire);
    wire->clear();
    return true;
  }
  void busy() override { end(true); }
  void hangUp(FrontHangUp) override { end(false); }

 private:
  // Keeps the service thread with this one (see WebService), once this thread has sent from
  // the same CPU twice running: a thread that sends now and then (the modem's I/O thread
  // passing on a few bytes of its own) does not drag the two about.
  void followed() {
    int cpu = lineCpuNow();
    if (cpu < 0 || cpu != seenCpu_) {
      seenCpu_ = cpu;
      return;
    }
    followed_ = true;
    WebService& service = *link_->service;
    if (!service.follow(cpu, service.clock.monotonicMs())) seenCpu_ = -1;  // let go: seen anew after a wake-up or two
  }

  void end(bool busy) {
    if (ended_) return;
    ended_ = true;
    if (followed_) link_->service->release();
    closeFd();
    std::lock_guard<std::mutex> hold(link_->lock);
    link_->modemDone = true;
    link_->busy = busy;
    link_->wakeService();
  }

  std::shared_ptr<WebLink> link_;
  bool ended_ = false;
  bool followed_ = false;  // the service thread was kept with this call's thread
  int seenCpu_ = -1;       // where the last transmit ran
};

// One connection, from its accept to its close: an HTTP request or two, then perhaps the
// WebSocket that is a call, with what it shares with the modem's side.
struct WebCall {
  std::string address;  // the peer's address (its share of the handshakes)
  std::string peer;     // address and port, as reported
  int port = 0;         // the peer's port
  int64_t acceptedMs = 0;
  lws* socket = nullptr;  // the caller's connection
  std::shared_ptr<WebLink> link;  // the call, once the WebSocket is open
  lws* stream = nullptr;  // the stream the call is carried to, while the library watches it
  UniqueFd streamFd;      // ... its descriptor, ours (the library closes a copy of its own)
  bool streamHeld = false;  // the stream is not read while the caller's bytes pile up
  bool open = false;    // the WebSocket is open: no longer in its handshake
  bool ending = false;  // we close it: the caller did not
  bool idle = false;    // its responses are out: it waits for another request
  UniqueFd held;        // while it waits its turn, unread
  // An HTTP response on its way.
  UniqueFd file;
  std::string body;
  size_t bodyLeft = 0;
  // The call.
  size_t messageBytes = 0;  // of the caller's message under way
  bool busySent = false;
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
    for (const auto& c : calls_) {
      c->ending = true;  // the line closes them, not their callers
      if (!c->link) continue;
      std::lock_guard<std::mutex> hold(c->link->lock);
      c->link->context = nullptr;
    }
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

    // A quiet caller is asked for a pong now and then, and one who gives none for the stall
    // time has gone, as a caller on TCP who takes nothing.
    int stallS = std::max(1, options_.modem.stallTimeoutMs / 1000);
    retry_.secs_since_valid_ping = uint16_t(std::max(1, stallS / 4));
    retry_.secs_since_valid_hangup = uint16_t(stallS);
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
      {
        std::lock_guard<std::mutex> hold(service_->lock);
        service_->threadId = lineThreadId();
      }
      while (!stop_.load())
        if (lws_service(context_, 0) < 0) break;
      service_->release();
      std::lock_guard<std::mutex> hold(service_->lock);  // no call keeps it once it is gone
      service_->threadId = 0;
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
        if (wsi == line->listener_) {
          line->acceptCallers();
          return 0;
        }
        return call && wsi == call->stream ? line->fromStream(*call) : -1;
      case LWS_CALLBACK_RAW_WRITEABLE_FILE:
        if (call && wsi == call->stream) line->toStream(*call);
        return 0;
      case LWS_CALLBACK_RAW_CLOSE_FILE:
        if (call && wsi == call->stream) line->streamClosed(*call);
        return 0;
      case LWS_CALLBACK_EVENT_WAIT_CANCELLED:
        line->serveModem();
        return 0;
      case LWS_CALLBACK_HTTP:
        return call ? line->request(wsi, *call, static_cast<const char*>(in)) : -1;
      case LWS_CALLBACK_HTTP_WRITEABLE:
        return call ? line->responseWritable(wsi, *call) : -1;
      case LWS_CALLBACK_HTTP_CONFIRM_UPGRADE:
        return call ? line->confirmUpgrade(wsi, *call, static_cast<const char*>(in)) : -1;
      case LWS_CALLBACK_ESTABLISHED:
        return call ? line->handToModem(*call) : -1;
      case LWS_CALLBACK_RECEIVE:
        return call ? line->fromCaller(wsi, *call, static_cast<const char*>(in), len) : -1;
      case LWS_CALLBACK_SERVER_WRITEABLE:
        return call ? line->toCallerWritable(wsi, *call) : -1;
      case LWS_CALLBACK_CLOSED:
      case LWS_CALLBACK_CLOSED_HTTP:
        if (call && wsi == call->socket) {
          if (!call->ending) line->report(*call, FrontOutcome::callerClosed);
          call->ending = true;
          line->releaseModem(*call);
        }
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
      releaseModem(*call);
      if (call->stream) {
        // (its callbacks no longer find the call)
        lws_set_opaque_user_data(call->stream, nullptr);
        lws_set_timeout(call->stream, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
      }
      calls_.erase(it);
      placeFreed();
      return;
    }
  }

  // The caller has gone, or goes: the modem reads the end of its caller, after what is left.
  void releaseModem(WebCall& call) {
    if (!call.link) return;
    std::lock_guard<std::mutex> hold(call.link->lock);
    if (call.link->callerGone) return;
    call.link->callerGone = true;
    lineWakerSignal(call.link->input.get());
    lineWakerSignal(call.link->room.get());
  }

  // The modem left work (its bytes, room for the caller's, its hang-up, a stream to carry the
  // call to): every call's link.
  void serveModem() {
    for (const auto& c : calls_) {
      WebLink* link = c->link.get();
      if (!link || !c->socket) continue;
      UniqueFd stream;
      bool done;
      {
        std::lock_guard<std::mutex> hold(link->lock);
        if (!link->serviceOwed) continue;
        link->serviceOwed = false;
        if (link->callerHeld && link->toModem.size() < toModemLimitBytes / 2 && !link->carrying) {
          link->callerHeld = false;
          lws_rx_flow_control(c->socket, 1);
        }
        if (!link->toCaller.empty() || link->modemDone) lws_callback_on_writable(c->socket);
        stream = std::move(link->carryFd);
        done = link->modemDone;
      }
      if (stream.valid() && !done) carryTo(*c, std::move(stream));
      if (done && c->stream) lws_set_timeout(c->stream, PENDING_TIMEOUT_USER_OK, LWS_TO_KILL_ASYNC);
    }
  }

  // The library watches the stream the call is carried to (outside the link's lock: the
  // adoption calls back).
  void carryTo(WebCall& call, UniqueFd stream) {
    int copy = fcntl(stream.get(), F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) {
      lws_adopt_desc_t d{};
      d.vh = vhost_;
      d.type = LWS_ADOPT_RAW_FILE_DESC;
      d.fd.filefd = copy;
      d.vh_prot_name = protocolName;
      d.opaque = &call;
      call.streamFd = std::move(stream);
      call.stream = lws_adopt_descriptor_vhost_via_info(&d);  // (closes the copy when it cannot)
    }
    std::lock_guard<std::mutex> hold(call.link->lock);
    if (!call.stream) {
      // The modem's side learns it as the stream's end.
      call.streamFd.reset();
      call.link->streamEnded = true;
      lineWakerSignal(call.link->input.get());
      return;
    }
    if (!call.link->toModem.empty()) lws_callback_on_writable(call.stream);  // what came before
  }

  // The caller's bytes onto the stream, as far as it takes them; the rest when it has room.
  // Under the link's lock.
  void flushStream(WebCall& call) {
    WebLink& link = *call.link;
    std::string& out = link.toModem;
    while (!out.empty()) {
      ssize_t n = ioRetry([&] { return send(call.streamFd.get(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
      if (n <= 0) {
        // (a stream that failed ends by itself: the library sees its hang-up)
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) lws_callback_on_writable(call.stream);
        break;
      }
      out.erase(0, size_t(n));
    }
    if (link.callerHeld && out.size() < toModemLimitBytes / 2 && call.socket) {
      link.callerHeld = false;
      lws_rx_flow_control(call.socket, 1);
    }
  }

  void toStream(WebCall& call) {
    std::lock_guard<std::mutex> hold(call.link->lock);
    flushStream(call);
  }

  // The stream's bytes for the caller, while they fit; -1 (the library closes the stream) at
  // its end.
  int fromStream(WebCall& call) {
    WebLink& link = *call.link;
    std::lock_guard<std::mutex> hold(link.lock);
    if (link.toCaller.size() >= toCallerLimitBytes) {
      holdStream(call);
      return 0;
    }
    char buf[chunkBytes];
    size_t room = std::min(chunkBytes, toCallerLimitBytes - link.toCaller.size());
    ssize_t n = ioRetry([&] { return recv(call.streamFd.get(), buf, room, MSG_DONTWAIT); });
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) return -1;
    if (link.toCaller.empty() && call.socket) lws_callback_on_writable(call.socket);
    link.toCaller.append(buf, size_t(n));
    if (link.toCaller.size() >= toCallerLimitBytes) holdStream(call);
    return 0;
  }

  void holdStream(WebCall& call) {
    if (call.streamHeld) return;
    call.streamHeld = true;
    lws_rx_flow_control(call.stream, 0);
  }

  // The stream has ended (or its watch ended with the WebSocket's): what it still held goes to
  // the caller after the rest (the library may close it on its hang-up unread while the
  // caller's side is full; the socket holds no more than its buffer), then the modem's side
  // learns of the end.
  void streamClosed(WebCall& call) {
    WebLink& link = *call.link;
    std::lock_guard<std::mutex> hold(link.lock);
    char buf[chunkBytes];
    for (ssize_t n; (n = ioRetry([&] { return recv(call.streamFd.get(), buf, sizeof buf, MSG_DONTWAIT); })) > 0;) {
      if (link.toCaller.empty() && call.socket) lws_callback_on_writable(call.socket);
      link.toCaller.append(buf, size_t(n));
    }
    call.stream = nullptr;
    call.streamFd.reset();
    link.streamEnded = true;
    lineWakerSignal(link.input.get());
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

  // The WebSocket is open: the modem gets the call as a caller.
  int handToModem(WebCall& call) {
    auto link = std::make_shared<WebLink>();
    if (!link->open()) return -1;
    link->context = context_;
    link->service = service_;
    call.link = link;
    handOff_.handOver(std::make_unique<WebFrontCall>(std::move(link), FrontPeer{call.address, call.port}));
    call.open = true;
    report(call, FrontOutcome::rang);
    placeFreed();
    return 0;
  }

  int fromCaller(lws* wsi, WebCall& call, const char* data, size_t len) {
    call.messageBytes += len;
    if (call.messageBytes > size_t(options_.messageLimitBytes)) {
      call.ending = true;
      report(call, FrontOutcome::callerClosed);
      releaseModem(call);
      lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE, nullptr, 0);
      return -1;
    }
    if (lws_is_final_fragment(wsi) && lws_remaining_packet_payload(wsi) == 0) call.messageBytes = 0;
    if (!call.link) return 0;
    std::lock_guard<std::mutex> hold(call.link->lock);
    WebLink& link = *call.link;
    if (link.modemDone) return 0;
    bool wasEmpty = link.toModem.empty();
    link.toModem.append(data, len);
    if (link.carrying) {
      if (wasEmpty && call.stream) flushStream(call);
    } else if (wasEmpty) {
      lineWakerSignal(link.input.get());
    }
    if (link.toModem.size() >= toModemLimitBytes && !link.callerHeld) {
      link.callerHeld = true;
      lws_rx_flow_control(wsi, 0);
    }
    return 0;
  }

  // The modem's bytes for the caller, a message at a time; after its hang-up and the last of
  // them, the close (told BUSY first when the line was taken).
  int toCallerWritable(lws* wsi, WebCall& call) {
    if (!call.link) return 0;
    unsigned char buf[LWS_PRE + chunkBytes];
    size_t n;
    bool more, done, busy;
    {
      std::lock_guard<std::mutex> hold(call.link->lock);
      WebLink& link = *call.link;
      std::string& out = link.toCaller;
      n = std::min(out.size(), chunkBytes);
      std::memcpy(buf + LWS_PRE, out.data(), n);
      out.erase(0, n);
      more = !out.empty();
      done = link.modemDone;
      busy = link.busy;
      if (link.modemWaits && out.size() < toCallerLimitBytes) {
        link.modemWaits = false;
        lineWakerSignal(link.room.get());
      }
      if (call.streamHeld && out.size() < toCallerLimitBytes / 2 && call.stream) {
        call.streamHeld = false;
        lws_rx_flow_control(call.stream, 1);
      }
    }
    if (n > 0) {
      if (lws_write(wsi, buf + LWS_PRE, n, LWS_WRITE_BINARY) != int(n)) return -1;
      if (more || done) lws_callback_on_writable(wsi);
      return 0;
    }
    if (!done) return 0;
    if (busy && !call.busySent) {
      std::memcpy(buf + LWS_PRE, "BUSY", 4);
      call.busySent = true;
      if (lws_write(wsi, buf + LWS_PRE, 4, LWS_WRITE_TEXT) != 4) return -1;
      lws_callback_on_writable(wsi);  // the close after it has gone out
      return 0;
    }
    if (!call.ending) {
      call.ending = true;
      report(call, busy ? FrontOutcome::busy : FrontOutcome::hungUp);
    }
    lws_close_reason(wsi, LWS_CLOSE_STATUS_NORMAL, nullptr, 0);
    return -1;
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
  std::shared_ptr<WebService> service_ = std::make_shared<WebService>(clock_);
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
