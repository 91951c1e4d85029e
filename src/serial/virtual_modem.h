// The built-in virtual modem: an AT-command modem emulated in-process, whose calls are TCP
// connections (raw, or speaking telnet). The host's modem dialogue runs against it unchanged.
#pragma once
#include <string>
#include <vector>

#include "serial/line_device.h"

struct VirtualModemOptions {
  bool telnet = true;         // TELNET: (true) or TCP: (false)
  std::string address = "127.0.0.1";
  int port = 2323;            // 0: any free port (tests)
  bool isdn = false;          // answer when DTR comes on, no RING texts
  int ringIntervalMs = 6000;  // a RING every 6 seconds ...
  int ringOnMs = 2000;        // ... with RI on for the first 2 of them
  int guardMs = 1000;         // guard time around "+++"
  // A "+" from the host this soon after one that the caller sent with the guard times of an
  // escape is the host's echo of it, never an escape of the host's own.
  int echoWindowMs = 250;
  // A RING that a busy host may have missed (it sent commands or changed DTR around it, as at
  // start-up and after a call) comes again this long after the host went quiet, not a whole
  // ring interval later.
  int missedRingRepeatMs = 2000;
  // A caller whose side takes nothing we send (gone, or not reading) for this long has hung
  // up: a real line drains at its speed whatever the far end does, so the host never waits
  // for ever on a full transmit ring.
  int stallTimeoutMs = 120000;
  // Callers handed over this Unix socket (lineSendFd) instead of a TCP listener: each one
  // a connected stream taken as a raw TCP caller. The modem owns the descriptor.
  int callerFeedFd = -1;
};

// Listens for callers; nullptr when the address cannot be bound.
LineDevicePtr virtualModemOpen(const VirtualModemOptions& options);
// The TCP port it listens on (to find the free port chosen for port 0).
int virtualModemPort(LineDevice* modem);
// Parses the rest of a DEVICE: value after TELNET: or TCP: ("address:port"); false when bad.
bool virtualModemParseAddress(const char* text, VirtualModemOptions* options);

// A connected call without a socket, to feed the caller's side from a buffer: each piece arrives
// as one read from the caller, and the host echoes what each one brought. hostGot gets what
// reached the host, callerGot what the modem sent the caller (its offers first).
void virtualModemTelnetExchange(bool telnet, const std::vector<std::string>& callerPieces,
                                std::string* hostGot, std::string* callerGot);
