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

struct WebLineOptions {
  VirtualModemOptions modem;  // address, port and the modem's timers (telnet is not used)
  std::string pageDirectory;  // the caller's page; without index.html there, a plain page of ours
  std::string certPath;       // TLS: certificate and private key (PEM); both empty: plain HTTP
  std::string keyPath;
  std::string certName, keyName;  // as the configuration names them, for messages (empty: the paths)
  int handshakeLimitMs = 30000;     // from the connection to its WebSocket
  // Connections in the handshake or on the line at once, and of them in their handshake from
  // one address (as many more from there wait their turn).
  FrontLimits limits;
  int headerLimitBytes = 8192;      // request line and headers
  int messageLimitBytes = 65536;    // one WebSocket message from the caller
  // Origins besides the page's own whose pages may open the line ("https://bbs.example.org":
  // a reverse proxy's), as WEBORIGIN: lists them.
  std::vector<std::string> allowedOrigins;
  // Each connection's events as they happen, on the line's own thread (may be empty).
  // (refusedAddress: closed at once, as many from its address wait already; busy: told BUSY)
  std::function<void(const std::string& peer, FrontOutcome outcome)> report;
};

// Listens; nullptr when it cannot, with why in *status (a certificate's or key's fault in the
// operator's words; an address that cannot be bound without a text of its own).
LineFrontPtr webFrontOpen(Platform& os, const WebLineOptions& options, Status* status);
// The virtual modem with this one front (the options' modem timers).
LineDevicePtr webLineOpen(Platform& os, const WebLineOptions& options, Status* status);
// The TCP port the modem's WEB front listens on (to find the free port chosen for port 0).
int webLinePort(LineDevice* line);
