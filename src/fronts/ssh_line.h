// The SSH front of the virtual modem: an SSH server on a thread of its own. A caller connects
// over TCP, passes the key exchange and an authentication that takes any user name (the host's
// own logon follows), and opens one session channel with a shell or a command; within a time
// limit, or the connection is closed. The front then hands the session to the modem, whose
// threads read and write the channel as a caller's byte stream: RING, ATA, CONNECT, BUSY for a
// caller while the line is taken (the text, then an exit status and the channel's close),
// hang-up and NO CARRIER as on any other front.
#pragma once
#include <string>

#include "fronts/line_front.h"
#include "modem/virtual_modem.h"
#include "serial/line_device.h"

struct SshLineOptions {
  VirtualModemOptions modem;   // address, port and the modem's timers (telnet is not used)
  std::string keyPath;         // the host key file, made (Ed25519) when there is none
  std::string keyName;         // as the configuration names it, for messages (empty: keyPath)
  int handshakeLimitMs = 30000;  // from the connection to a running shell
  FrontLimits limits;          // connections at once: in all, and in the handshake from one address
  int closingLimitMs = 10000;  // to hand the caller what the modem sent before it hung up
};

// Loads the host key and listens; nullptr when it cannot, with why in *status (the key's
// fault in the operator's words; an address that cannot be bound without a text of its own).
LineFrontPtr sshFrontOpen(Platform& os, const SshLineOptions& options, Status* status);
// The virtual modem with this one front (the options' modem timers).
LineDevicePtr sshLineOpen(Platform& os, const SshLineOptions& options, Status* status);
// The TCP port the modem's SSH front listens on (to find the free port chosen for port 0).
int sshLinePort(LineDevice* line);
// Serves a connected stream socket as a caller, as one accepted from the port is served (the
// line takes a copy of fd; the caller keeps its own): 0, or -1.
int sshLineTakeCaller(LineDevice* line, int fd);
