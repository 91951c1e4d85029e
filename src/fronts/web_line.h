// The WEB front of the virtual modem: an HTTP server for web browsers on a thread of its own.
// GET / and the files of the caller's page come from the page's directory; GET /line becomes a
// WebSocket whose binary messages carry the caller's bytes both ways, untouched. The front hands
// each WebSocket to the modem as a caller's byte stream: RING, ATA, CONNECT, hang-up and NO
// CARRIER as on any other front; a caller while the line is taken is told BUSY as a text
// message, then the socket is closed.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "fronts/line_front.h"
#include "modem/virtual_modem.h"
#include "serial/line_device.h"

// What became of one connection, at the moment it happened.
enum class WebLineEvent {
  accepted,        // a connection came in
  rang,            // its WebSocket is open: handed to the modem
  busy,            // the modem had a call already: told BUSY
  refusedTotal,    // closed at once: the line holds as many connections as it serves
  waiting,         // its address has as many in their handshake as it may: it waits its turn
  refusedAddress,  // closed at once: as many from its address wait already
  refusedOrigin,   // a WebSocket from a page of another origin: 403
  handshakeTimeOut,  // no WebSocket within the time limit
  idleClosed,      // waited for another request: closed to make room for a new connection
  closedByCaller,  // the caller ended it
  hungUp,          // the modem ended the call
};

struct WebLineOptions {
  VirtualModemOptions modem;  // address, port and the modem's timers (telnet is not used)
  std::string pageDirectory;  // the caller's page; without index.html there, a plain page of ours
  std::string certPath;       // TLS: certificate and private key (PEM); both empty: plain HTTP
  std::string keyPath;
  int handshakeLimitMs = 30000;     // from the connection to its WebSocket
  int sessionCapacity = 16;         // connections in the handshake or on the line at once
  int addressHandshakes = 4;        // of them in their handshake from one address (as many more wait)
  int headerLimitBytes = 8192;      // request line and headers
  int messageLimitBytes = 65536;    // one WebSocket message from the caller
  // Origins besides the page's own whose pages may open the line ("https://bbs.example.org":
  // a reverse proxy's), as WEBORIGIN: lists them.
  std::vector<std::string> allowedOrigins;
  // Each connection's events as they happen, on the line's own thread (may be empty).
  std::function<void(const std::string& peer, WebLineEvent event)> report;
};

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

// Listens; nullptr when it cannot, with the reason in *failure and the system error number
// (when there is one) in *systemError.
LineFrontPtr webFrontOpen(const WebLineOptions& options, WebLineFailure* failure, int* systemError);
// The virtual modem with this one front (the options' modem timers).
LineDevicePtr webLineOpen(const WebLineOptions& options, WebLineFailure* failure, int* systemError);
// The TCP port the modem's WEB front listens on (to find the free port chosen for port 0).
int webLinePort(LineDevice* line);
