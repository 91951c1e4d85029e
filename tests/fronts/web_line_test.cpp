#include "fronts/web_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "serial/line_device.h"
#include "serial/serial.h"
#include "support/fake_platform.h"
#include "support/held_resources.h"
#include "support/net_line.h"

extern char** environ;

namespace {

using std::string;

const string wsCaller = string(CORVELLA_SOURCE_DIR) + "/tests/support/ws_caller.py";


struct Response {
  int status = 0;
  string contentType;
  string head;  // the status line and headers, in lower case
  string body;
  // A header's value, "" when it is not there.
  string header(const string& name) const {
    size_t at = head.find("\r\n" + name + ": ");
    if (at == string::npos) return string();
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// One HTTP request on its own connection, read to the close.
Response httpGet(int port, const string& path, const string& extraHeaders = "", const char* from = "127.0.0.1",
                 const string& method = "GET") {
  TcpCaller c(port, from);
  c.send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "Connection: close\r\n\r\n");
  c.closedWithin(5000);
  Response r;
  size_t end = c.got.find("\r\n\r\n");
  if (c.got.compare(0, 7, "HTTP/1.") != 0 || end == string::npos) return r;
  r.status = std::atoi(c.got.c_str() + 9);
  string head = c.got.substr(0, end);
  for (char& ch : head) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  r.head = head;
  size_t at = head.find("\r\ncontent-type: ");
  if (at != string::npos) r.contentType = c.got.substr(at + 16, c.got.find("\r\n", at + 2) - at - 16);
  r.body = c.got.substr(end + 4);
  return r;
}

// A program with its standard input and output on a socket pair (the test has the other end)
// and its standard error in a file.
struct Program : ProgramPeer {
  Program(std::vector<string> args, const string& errorPath)
      : ProgramPeer(std::move(args), errorPath), errors(errorPath) {}
  string stderrText() const {
    std::ifstream in(errors);
    return string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  string errors;
};


// A raw WebSocket client: the upgrade, then frames as the test makes them.
struct RawSocket : TcpCaller {
  explicit RawSocket(int port) : TcpCaller(port) {
    send("GET /line HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    upgraded = readUntil("\r\n\r\n", 5000) && got.compare(0, 12, "HTTP/1.1 101") == 0;
    got.erase(0, got.find("\r\n\r\n") + 4);
  }
  // One masked binary frame with the whole payload.
  void sendFrame(const string& payload, uint8_t opcode = 0x82) {
    string frame(1, char(opcode));
    size_t n = payload.size();
    if (n < 126) {
      frame += char(0x80 | n);
    } else if (n < 65536) {
      frame += char(0x80 | 126);
      frame += char(n >> 8);
      frame += char(n);
    } else {
      frame += char(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += char(uint64_t(n) >> shift);
    }
    const char mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.append(mask, 4);
    for (size_t i = 0; i < n; ++i) frame += char(payload[i] ^ mask[i % 4]);
    send(frame);
  }
  bool upgraded = false;
};

// The WEB line on a free port with short limits, played from the host.
class WebLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/corvella-web-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    directory = dir;
    page = directory + "/page";
    mkdir(page.c_str(), 0755);
    options.modem.port = 0;
    options.modem.ringIntervalMs = 400;
    options.modem.ringOnMs = 150;
    options.pageDirectory = page;
    options.handshakeLimitMs = 1500;
    options.report = [this](const string&, FrontOutcome what) {
      std::lock_guard<std::mutex> hold(eventsLock);
      events.push_back(what);
    };
  }
  void TearDown() override {
    closeLine();
    std::system(("rm -rf " + directory).c_str());
  }

  void write(const string& name, const string& text) {
    std::ofstream out(directory + "/" + name, std::ios::binary);
    out << text;
  }
  void openLine() {
    closeLine();
    Status failure;
    LineDevicePtr line = webLineOpen(platform(), options, &failure);
    ASSERT_NE(line, nullptr) << failure.text();
    tcpPort = webLinePort(line.get());
    port = serialOpenDevice(platform(), std::move(line), true);
    serialSetLine(port, 2400, 'N', 8, 1);
  }
  void closeLine() {
    if (!port) return;
    serialClose(port);
    port = nullptr;
  }
  int count(FrontOutcome what) {
    std::lock_guard<std::mutex> hold(eventsLock);
    int n = 0;
    for (FrontOutcome e : events) n += e == what;
    return n;
  }

  std::unique_ptr<Program> caller(const string& scheme = "ws", const string& cafile = "") {
    std::vector<string> args = {"/usr/bin/python3", wsCaller,
                                scheme + "://127.0.0.1:" + std::to_string(tcpPort) + "/line"};
    if (!cafile.empty()) args.push_back(cafile);
    return std::make_unique<Program>(args, directory + "/caller" + std::to_string(++callers) + ".err");
  }
  bool hostHears(const string& want, int timeoutMs = 10000) { return ::hostHears(port, &heard, want, timeoutMs); }
  std::unique_ptr<Program> callAndAnswer(const string& scheme = "ws", const string& cafile = "") {
    auto c = caller(scheme, cafile);
    EXPECT_TRUE(hostHears("RING"));
    hostSend(port, "ATA\r");
    EXPECT_TRUE(hostHears("CONNECT 2400\r\n"));
    heard.clear();
    return c;
  }

  SystemLogRecorder log;  // before the line: the line's threads log through it
  string directory, page;
  WebLineOptions options;
  SerialPort* port = nullptr;
  int tcpPort = 0;
  int callers = 0;
  string heard;
  std::mutex eventsLock;
  std::vector<FrontOutcome> events;
};

TEST_F(WebLineTest, ThePageIsServedFromItsDirectoryAndNothingElse) {
  write("page/index.html", "<p>the page</p>");
  write("page/app.js", "let a = 1;");
  write("page/app.js.map", "{}");
  mkdir((page + "/assets").c_str(), 0755);
  write("page/assets/term.css", "body {}");
  write("page/assets/logo.png", "\x89PNG");
  write("page/assets/logo.svg", "<svg/>");
  write("page/assets/font.woff2", "wOF2");
  write("page/assets/strings.json", "[]");
  write("page/notes.txt", "not a page's file");
  write("page/.hidden.js", "hidden");
  write("secret.html", "outside the page");
  symlink((directory + "/secret.html").c_str(), (page + "/escape.html").c_str());
  symlink("app.js", (page + "/alias.js").c_str());
  openLine();

  struct Served {
    const char* path;
    const char* type;
    const char* body;
  };
  const Served served[] = {
      {"/", "text/html; charset=utf-8", "<p>the page</p>"},
      {"/index.html", "text/html; charset=utf-8", "<p>the page</p>"},
      {"/app.js?v=3", "text/javascript; charset=utf-8", "let a = 1;"},
      {"/app.js.map", "application/json", "{}"},
      {"/assets/term.css", "text/css; charset=utf-8", "body {}"},
      {"/assets/logo.png", "image/png", "\x89PNG"},
      {"/assets/logo.svg", "image/svg+xml", "<svg/>"},
      {"/assets/font.woff2", "font/woff2", "wOF2"},
      {"/assets/strings.json", "application/json", "[]"},
      {"/alias.js", "text/javascript; charset=utf-8", "let a = 1;"},  // a link inside the page
  };
  for (const Served& s : served) {
    SCOPED_TRACE(s.path);
    Response r = httpGet(tcpPort, s.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, s.type);
    EXPECT_EQ(r.body, s.body);
  }
  const char* const missing[] = {
      "/missing.html",
      "/escape.html",             // a link out of the page
      "/../secret.html",          // above the page
      "/%2e%2e/secret.html",      // the same, encoded
      "/assets/..%2f..%2fsecret.html",
      "/notes.txt",               // no file of a page
      "/.hidden.js",
      "/assets",                  // a directory
      "/line",                    // the line is a WebSocket only
  };
  for (const char* path : missing) {
    SCOPED_TRACE(path);
    EXPECT_EQ(httpGet(tcpPort, path).status, 404);
  }
  // Any other WebSocket path is not served either.
  EXPECT_EQ(httpGet(tcpPort, "/other", "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n").status,
            404);
}

// A browser that takes gzip gets the copy made at build time; the file's version lets it keep
// what it has.
TEST_F(WebLineTest, ThePageGoesCompressedToWhoTakesItAndIsKeptByItsVersion) {
  write("page/app.js", "let a = 1;");
  write("page/app.js.gz", "packed app");
  write("page/old.css", "body {}");
  write("page/old.css.gz", "stale");
  write("page/favicon.ico", "icon");
  struct timespec past[2] = {{1000000, 0}, {1000000, 0}};
  utimensat(AT_FDCWD, (page + "/old.css.gz").c_str(), past, 0);  // older than its file: not taken
  openLine();

  struct Case {
    const char* path;
    const char* accept;
    const char* body;
    const char* encoding;
  };
  const Case cases[] = {
      {"/app.js", "Accept-Encoding: gzip, deflate, br\r\n", "packed app", "gzip"},
      {"/app.js", "Accept-Encoding: br;q=1, GZIP;q=0.5\r\n", "packed app", "gzip"},
      {"/app.js", "", "let a = 1;", ""},
      {"/app.js", "Accept-Encoding: br\r\n", "let a = 1;", ""},
      {"/app.js", "Accept-Encoding: gzip;q=0\r\n", "let a = 1;", ""},
      {"/old.css", "Accept-Encoding: gzip\r\n", "body {}", ""},
      {"/favicon.ico", "Accept-Encoding: gzip\r\n", "icon", ""},
      {"/app.js.gz", "", "", ""},  // no file of a page by itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(string(c.path) + " " + c.accept);
    Response r = httpGet(tcpPort, c.path, c.accept);
    EXPECT_EQ(r.status, *c.body ? 200 : 404);
    EXPECT_EQ(r.header("content-encoding"), c.encoding);
    if (*c.body) {
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.header("cache-control"), "no-cache");
      EXPECT_EQ(r.header("vary"), "accept-encoding");
    }
  }
  EXPECT_EQ(httpGet(tcpPort, "/favicon.ico").contentType, "image/x-icon");

  // What the browser kept is answered without a body while it is the same version, and each
  // encoding has a version of its own.
  string plainTag = httpGet(tcpPort, "/app.js").header("etag");
  string packedTag = httpGet(tcpPort, "/app.js", "Accept-Encoding: gzip\r\n").header("etag");
  ASSERT_FALSE(plainTag.empty());
  EXPECT_NE(plainTag, packedTag);
  Response kept = httpGet(tcpPort, "/app.js", "If-None-Match: " + plainTag + "\r\n");
  EXPECT_EQ(kept.status, 304);
  EXPECT_EQ(kept.body, "");
  EXPECT_EQ(httpGet(tcpPort, "/app.js", "Accept-Encoding: gzip\r\nIf-None-Match: " + packedTag + "\r\n").status, 304);
  EXPECT_EQ(httpGet(tcpPort, "/app.js", "Accept-Encoding: gzip\r\nIf-None-Match: " + plainTag + "\r\n").body,
            "packed app");
  // HEAD: the headers of the GET, the packed copy's length, no body.
  Response head = httpGet(tcpPort, "/app.js", "Accept-Encoding: gzip\r\n", "127.0.0.1", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-encoding"), "gzip");
  EXPECT_EQ(head.header("content-length"), "10");
  EXPECT_EQ(head.body, "");
  write("page/app.js", "let a = 22;");  // a new page: its file again, its gzip copy now stale
  // The file's clock ticks coarsely: written within one tick of its copy, it would not be newer.
  struct timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 60, 0}};
  utimensat(AT_FDCWD, (page + "/app.js").c_str(), later, 0);
  Response changed = httpGet(tcpPort, "/app.js", "If-None-Match: " + plainTag + "\r\n");
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "let a = 22;");
  EXPECT_EQ(httpGet(tcpPort, "/app.js", "Accept-Encoding: gzip\r\n").body, "let a = 22;");
}

// One request as it is written, on its own connection: the status line of the answer and the
// whole answer.
std::pair<string, string> rawRequest(int port, const string& request) {
  TcpCaller c(port);
  c.send(request);
  c.closedWithin(5000);
  return {c.got.substr(0, c.got.find("\r\n")), c.got};
}

// Requests the line does not serve are told why instead of being closed on.
TEST_F(WebLineTest, RequestsItDoesNotServeAreAnsweredWithTheirStatus) {
  write("page/index.html", "<p>the page</p>");
  openLine();
  string host = "Host: 127.0.0.1:" + std::to_string(tcpPort) + "\r\n";
  struct Case {
    const char* what;
    string request;
    const char* status;
  };
  const Case cases[] = {
      {"GET", "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", "HTTP/1.1 200 OK"},
      {"POST", "POST /index.html HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", "HTTP/1.1 405 Method Not Allowed"},
      {"PUT", "PUT /index.html HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nhello", "HTTP/1.1 405 Method Not Allowed"},
      {"DELETE", "DELETE /index.html HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"OPTIONS", "OPTIONS / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 405 Method Not Allowed"},
      // (a page fetched by a page of another site, its name changed to ours: DNS rebinding)
      {"no Host", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"no Host, HTTP/1.0", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request"},
      {"two lengths", "GET / HTTP/1.1\r\n" + host + "Content-Length: 0\r\nContent-Length: 5\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"no Host for the line",
       "GET /line HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.0 400 Bad Request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rawRequest(tcpPort, c.request).first, c.status);
  }
  string allow = rawRequest(tcpPort, cases[1].request).second;
  EXPECT_NE(allow.find("allow: GET, HEAD\r\n"), string::npos) << allow;
  // HEAD: the headers of the GET, without its body.
  auto head = rawRequest(tcpPort, "HEAD / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_EQ(head.first, "HTTP/1.1 200 OK");
  EXPECT_NE(head.second.find("content-length: 15\r\n"), string::npos) << head.second;
  EXPECT_EQ(head.second.substr(head.second.find("\r\n\r\n") + 4), "");
}

// A browser tells the page that opens a WebSocket by its Origin: only the line's own page, or
// an origin the operator allowed (a reverse proxy's), may open the line. A client that is no
// browser sends none.
TEST_F(WebLineTest, OnlyThePagesOwnOriginOpensTheLine) {
  options.allowedOrigins = {"https://bbs.example.org", "http://[::1]:8080"};
  openLine();
  string own = "127.0.0.1:" + std::to_string(tcpPort);
  struct Case {
    const char* what;
    string host, origin;  // origin "": none sent
    bool opens;
  };
  const Case cases[] = {
      {"no Origin", own, "", true},
      {"the page's own", own, "http://" + own, true},
      {"the page's own, other case, slash", own, "HTTP://127.0.0.1:" + std::to_string(tcpPort) + "/", true},
      {"the default port named", "bbs.local", "http://bbs.local:80", true},
      {"an allowed one", own, "https://bbs.example.org", true},
      {"an allowed one, its port named", own, "https://BBS.example.org:443", true},
      {"an allowed IPv6 one", own, "http://[::1]:8080", true},
      {"another site", own, "http://evil.example", false},
      {"another port", own, "http://127.0.0.1:1", false},
      {"another scheme", own, "https://" + own, false},
      {"an allowed host on another port", own, "https://bbs.example.org:8443", false},
      {"an opaque origin", own, "null", false},
      {"a file's page", own, "file://", false},
      {"the host's name in the path", own, "http://evil.example/" + own, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.lines.clear();
    string request = "GET /line HTTP/1.1\r\nHost: " + c.host +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                     (c.origin.empty() ? "" : "Origin: " + c.origin + "\r\n") + "\r\n";
    TcpCaller caller(tcpPort);
    caller.send(request);
    ASSERT_TRUE(caller.readUntil("\r\n\r\n", 5000));
    EXPECT_EQ(caller.got.compare(0, 12, c.opens ? "HTTP/1.1 101" : "HTTP/1.0 403"), 0) << caller.got;
    if (c.opens) {
      EXPECT_TRUE(hostHears("RING"));
      shutdown(caller.fd, SHUT_WR);
      EXPECT_TRUE(caller.closedWithin(5000));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      heard.clear();
    } else {
      EXPECT_TRUE(caller.closedWithin(5000));
      // (one address's first few refusals of a minute get a line each)
      if (c.origin == "http://evil.example") {
        EXPECT_TRUE(log.lines.waitFor({"WEB connection from 127.0.0.1 port ",
                                       ": refused (page of another origin), Origin http://evil.example"}));
      }
    }
  }
}

TEST_F(WebLineTest, WithoutItsPageTheLineSaysWhatItIs) {
  openLine();
  Response r = httpGet(tcpPort, "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("web line of a Corvella dial-in host"), string::npos);
  EXPECT_EQ(httpGet(tcpPort, "/app.js").status, 404);
}

TEST_F(WebLineTest, OversizedHeadersAreRefused) {
  write("page/index.html", "<p>the page</p>");
  openLine();
  EXPECT_EQ(httpGet(tcpPort, "/", "X-Filler: " + string(6000, 'a') + "\r\n").status, 200);
  struct Case {
    const char* what;
    string headers;
  };
  const Case cases[] = {
      {"one long header", "X-Filler: " + string(9000, 'a') + "\r\n"},
      {"many headers", [] {
         string s;
         for (int i = 0; i < 100; ++i) s += "X-Filler-" + std::to_string(i) + ": " + string(90, 'b') + "\r\n";
         return s;
       }()},
      {"a known header", "Cookie: " + string(9000, 'c') + "\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_NE(httpGet(tcpPort, "/", c.headers).status, 200);
  }
}

TEST_F(WebLineTest, EveryByteValueCrossesBothWaysInBinaryMessages) {
  openLine();
  auto c = callAndAnswer();
  string toHost = randomBytes(1 << 20, 7), toCaller = randomBytes(1 << 20, 8);
  for (int i = 0; i < 256; ++i) toHost[size_t(i)] = toCaller[size_t(i)] = char(i);
  string got;
  EXPECT_TRUE(crossBothWays(port, *c, toHost, toCaller, 30000, &got));
  EXPECT_TRUE(got == toHost) << "host received " << got.size();
  EXPECT_TRUE(c->got == toCaller) << "caller received " << c->got.size();
}

TEST_F(WebLineTest, ASecondCallerHearsBusyAndTheFirstGoesOn) {
  openLine();
  auto first = callAndAnswer();
  auto second = caller();
  EXPECT_EQ(second->exitStatus(), 0);
  EXPECT_EQ(second->stderrText(), "text BUSY\nclose 1000\n");
  EXPECT_EQ(second->got, "");
  EXPECT_EQ(count(FrontOutcome::busy), 1);
  first->send("still here");
  EXPECT_TRUE(hostHears("still here"));
  shutdown(first->fd, SHUT_WR);  // the caller closes the WebSocket
  EXPECT_TRUE(hostHears("\r\nNO CARRIER\r\n"));
  EXPECT_EQ(serialCarrier(port), 0);
}

TEST_F(WebLineTest, HangUpClosesTheWebSocketAfterTheLastBytes) {
  openLine();
  int descriptors = heldDescriptors();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto c = callAndAnswer();
    string last = randomBytes(200000, unsigned(round));
    hostSend(port, last);
    serialDrain(port);
    serialSetModemControl(port, modemControlNormal & ~modemControlDtr);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    serialSetModemControl(port, modemControlNormal);
    EXPECT_TRUE(c->readCount(last.size(), 5000));
    EXPECT_TRUE(c->got == last);
    EXPECT_EQ(c->exitStatus(), 0);
    EXPECT_NE(c->stderrText().find("close 1000"), string::npos);
    EXPECT_EQ(serialCarrier(port), 0);
    heard.clear();
  }
  EXPECT_EQ(count(FrontOutcome::hungUp), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(heldDescriptors(), descriptors);  // both ends of every call closed
}

TEST_F(WebLineTest, ConnectionsInTheirHandshakeAreLimitedPerAddress) {
  write("page/index.html", "<p>the page</p>");
  openLine();
  std::vector<std::unique_ptr<TcpCaller>> idle, waiting;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<TcpCaller>(tcpPort));
  // Four more from the same address wait their turn, unread; a ninth is closed at once.
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<TcpCaller>(tcpPort));
    waiting.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  }
  TcpCaller beyond(tcpPort);
  EXPECT_TRUE(beyond.closedWithin(1000));
  EXPECT_EQ(count(FrontOutcome::refusedAddress), 1);
  EXPECT_FALSE(waiting[0]->readUntil("<p>the page</p>", 300));
  // Another address still gets the page at once.
  EXPECT_EQ(httpGet(tcpPort, "/", "", "127.0.0.2").status, 200);
  // A place comes free: those who waited are served in turn, each leaving its place to the next.
  idle[0].reset();
  for (auto& c : waiting) EXPECT_TRUE(c->readUntil("<p>the page</p>", 2000));
  // The idle ones never reach the line: each is closed when the handshake's time is up.
  for (size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(idle[i]->closedWithin(5000));
  EXPECT_EQ(heard, "");
  auto c = callAndAnswer();
  c->send("JOHN\r");
  EXPECT_TRUE(hostHears("JOHN\r"));
  // The system log tells each of them: the one refused, the idle ones, the call.
  for (const char* outcome : {": refused (per-address limit)", ": handshake time-out", ": rang", ": answered"}) {
    SCOPED_TRACE(outcome);
    EXPECT_TRUE(log.lines.waitFor({"WEB connection from 127.0.0.1 port ", outcome}));
  }
}

TEST_F(WebLineTest, ConnectionsAreLimitedInAll) {
  options.limits.total = 3;
  openLine();
  TcpCaller a(tcpPort, "127.0.0.1"), b(tcpPort, "127.0.0.2"), c(tcpPort, "127.0.0.3");
  TcpCaller beyond(tcpPort, "127.0.0.4");
  EXPECT_TRUE(beyond.closedWithin(1000));
  EXPECT_EQ(count(FrontOutcome::refusedTotal), 1);
  EXPECT_FALSE(a.closedWithin(300));
}

// A browser keeps the connections that fetched the page for more and opens another for the
// WebSocket; one that waits idle makes room, one still in its request does not.
TEST_F(WebLineTest, ConnectionsThatFetchedThePageMakeRoomForTheWebSocket) {
  write("page/index.html", "<p>the page</p>");
  openLine();
  std::vector<std::unique_ptr<TcpCaller>> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(std::make_unique<TcpCaller>(tcpPort));
    kept.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(kept.back()->readUntil("<p>the page</p>", 5000));
  }
  TcpCaller requesting(tcpPort);
  requesting.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // its request not yet whole
  RawSocket c(tcpPort);
  EXPECT_TRUE(c.upgraded);
  EXPECT_EQ(count(FrontOutcome::idleClosed), 1);
  EXPECT_EQ(count(FrontOutcome::refusedAddress), 0);
  EXPECT_TRUE(kept[0]->closedWithin(2000));  // the oldest idle one
  requesting.send("\r\n");
  EXPECT_TRUE(requesting.readUntil("<p>the page</p>", 5000));
  EXPECT_TRUE(hostHears("RING"));
}

TEST_F(WebLineTest, AMessageOverTheLimitEndsTheCall) {
  openLine();
  RawSocket c(tcpPort);
  ASSERT_TRUE(c.upgraded);
  ASSERT_TRUE(hostHears("RING"));
  hostSend(port, "ATA\r");
  ASSERT_TRUE(hostHears("CONNECT 2400\r\n"));
  c.sendFrame(string(65536, 'a'));  // the largest message
  EXPECT_TRUE(hostHears(string(65536, 'a')));
  c.sendFrame(string(65537, 'b'));
  EXPECT_TRUE(hostHears("NO CARRIER"));
  EXPECT_TRUE(c.readUntil("\x88\x02\x03\xf1", 5000));  // close, 1009: too large
}

TEST_F(WebLineTest, AQuietCallerIsKeptByPingAndOneWhoNeverAnswersIsGone) {
  options.modem.stallTimeoutMs = 2000;
  openLine();
  auto quiet = callAndAnswer();  // a client that answers pings, and types nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(5000));
  quiet->send("x");
  EXPECT_TRUE(hostHears("x"));
  shutdown(quiet->fd, SHUT_WR);
  EXPECT_TRUE(hostHears("NO CARRIER"));
  heard.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));  // the modem is ready again

  RawSocket deaf(tcpPort);  // answers no ping
  ASSERT_TRUE(deaf.upgraded);
  ASSERT_TRUE(hostHears("RING"));
  hostSend(port, "ATA\r");
  ASSERT_TRUE(hostHears("CONNECT 2400\r\n"));
  EXPECT_TRUE(deaf.closedWithin(8000));
  EXPECT_NE(deaf.got.find("\x89"), string::npos);  // it was asked
  EXPECT_TRUE(hostHears("NO CARRIER"));
}

// A certificate for 127.0.0.1 made here, and a line that speaks TLS with it.
class WebLineTlsTest : public WebLineTest {
 protected:
  void makeCertificate() {
    string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                     "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                     directory + "/KEY.PEM -out " + directory + "/CERT.PEM >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    options.certPath = directory + "/CERT.PEM";
    options.keyPath = directory + "/KEY.PEM";
  }
};

TEST_F(WebLineTlsTest, ThePageOverHttpsAndTheLineOverWss) {
  makeCertificate();
  write("page/index.html", "<p>the page</p>");
  openLine();
  string fetch = "/usr/bin/python3 -c 'import ssl, sys, urllib.request; "
                 "c = ssl.create_default_context(cafile=sys.argv[2]); "
                 "sys.stdout.write(urllib.request.urlopen(sys.argv[1], context=c, timeout=10).read().decode())' "
                 "https://127.0.0.1:" + std::to_string(tcpPort) + "/ " + directory + "/CERT.PEM > " +
                 directory + "/fetched 2>&1";
  EXPECT_EQ(std::system(fetch.c_str()), 0);
  std::ifstream in(directory + "/fetched");
  EXPECT_EQ(string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "<p>the page</p>");
  EXPECT_NE(httpGet(tcpPort, "/").status, 200);  // plain HTTP is not spoken

  auto c = callAndAnswer("wss", directory + "/CERT.PEM");
  string toHost = randomBytes(100000, 3), toCaller = randomBytes(100000, 4);
  c->send(toHost);
  EXPECT_TRUE(hostHears(toHost));
  hostSend(port, toCaller);
  EXPECT_TRUE(c->readCount(toCaller.size(), 10000));
  EXPECT_TRUE(c->got == toCaller);
}

TEST_F(WebLineTlsTest, ACertificateOrKeyThatCannotBeUsedIsReported) {
  makeCertificate();
  write("OTHER.PEM", "");
  string otherKey = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + directory +
                    "/OTHER.PEM >/dev/null 2>&1";
  ASSERT_EQ(std::system(otherKey.c_str()), 0);
  write("GARBAGE.PEM", "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n");
  ASSERT_EQ(chmod((directory + "/OTHER.PEM").c_str(), 0600), 0);
  // Files the host would once wait on for good (a FIFO's open blocks until a writer comes, who
  // then chooses the key), and keys that others may read.
  ASSERT_EQ(mkfifo((directory + "/FIFO.PEM").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((directory + "/DIR.PEM").c_str(), 0700), 0);
  string key = directory + "/KEY.PEM";
  ASSERT_EQ(std::system(("cp " + directory + "/CERT.PEM " + directory + "/CERTKEY.PEM && chmod 600 " + directory +
                         "/CERTKEY.PEM").c_str()), 0);
  for (const char* mode : {"644", "640"}) {
    string copy = "cp -p " + key + " " + directory + "/KEY" + mode + ".PEM && chmod " + mode + " " + directory +
                  "/KEY" + mode + ".PEM";
    ASSERT_EQ(std::system(copy.c_str()), 0);
  }
  struct Case {
    const char* what;
    string cert, key;
    StatusCode code;
    string text;  // what the operator is told
  };
  const Case cases[] = {
      {"no certificate", "NONE.PEM", "KEY.PEM", StatusCode::notFound,
       "Cannot read TLS certificate NONE.PEM (No such file or directory)"},
      {"no key", "CERT.PEM", "NONE.PEM", StatusCode::notFound, "Cannot read TLS key NONE.PEM (No such file or directory)"},
      {"key for certificate", "KEY.PEM", "KEY.PEM", StatusCode::invalid, "TLS certificate KEY.PEM is damaged"},
      {"certificate for key", "CERT.PEM", "CERTKEY.PEM", StatusCode::invalid, "TLS key CERTKEY.PEM is damaged"},
      {"key of another", "CERT.PEM", "OTHER.PEM", StatusCode::invalid,
       "TLS certificate CERT.PEM and key OTHER.PEM do not go together"},
      {"certificate not one inside", "GARBAGE.PEM", "KEY.PEM", StatusCode::invalid,
       "TLS certificate GARBAGE.PEM and key KEY.PEM do not go together"},
      {"certificate a FIFO", "FIFO.PEM", "KEY.PEM", StatusCode::invalid, "TLS certificate FIFO.PEM is not a regular file"},
      {"key a FIFO", "CERT.PEM", "FIFO.PEM", StatusCode::invalid, "TLS key FIFO.PEM is not a regular file"},
      {"key a directory", "CERT.PEM", "DIR.PEM", StatusCode::invalid, "TLS key DIR.PEM is not a regular file"},
      {"key readable by all", "CERT.PEM", "KEY644.PEM", StatusCode::denied,
       "Permissions 0644 for KEY644.PEM are too open: chmod 600 it"},
      {"key readable by the group", "CERT.PEM", "KEY640.PEM", StatusCode::denied,
       "Permissions 0640 for KEY640.PEM are too open: chmod 600 it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WebLineOptions o = options;
    o.certPath = directory + "/" + c.cert;
    o.keyPath = directory + "/" + c.key;
    o.certName = c.cert;
    o.keyName = c.key;
    Status failure;
    EXPECT_EQ(webLineOpen(platform(), o, &failure), nullptr);
    EXPECT_EQ(failure.code(), c.code);
    EXPECT_EQ(failure.text(), c.text);
  }
}

}  // namespace
