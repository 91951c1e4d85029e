// The built-in virtual modem: the AT modem (at_modem.h) on a line device, with its fronts
// (line_front.h) as the line's callers. Its I/O thread accepts the fronts' callers, moves the
// call's bytes and runs the modem's timers; the host's modem dialogue runs against it unchanged.
#pragma once
#include <string>
#include <vector>

#include "modem/at_modem.h"
#include "modem/front_call.h"
#include "serial/line_device.h"

struct VirtualModemOptions : AtModemOptions {
  // The one front that virtualModemOpen opens.
  bool telnet = true;  // TELNET: (true) or TCP: (false)
  std::string address = "127.0.0.1";
  int port = 2323;  // 0: any free port (tests)
  // A caller whose side takes nothing we send (gone, or not reading) for this long has hung
  // up: a real line drains at its speed whatever the far end does, so the host never waits
  // for ever on a full transmit ring.
  int stallTimeoutMs = 120000;
};

// The modem serving one front, on the clock of os; nullptr when there is none.
LineDevicePtr virtualModemOpenFront(Platform& os, const VirtualModemOptions& options, LineFrontPtr front);
// The modem serving every one of fronts (at least one; the address fields of options are not
// used).
LineDevicePtr virtualModemOpenFronts(Platform& os, const VirtualModemOptions& options, std::vector<LineFrontPtr> fronts);
// The TCP port of one of its fronts, in the order they were given (to find the free port
// chosen for port 0).
int virtualModemPort(LineDevice* modem, size_t front = 0);
// One of its fronts, in the order they were given; nullptr past the last.
LineFront* virtualModemFront(LineDevice* modem, size_t front);

// A connected call (made without a socket), to feed the caller's side from a buffer: each piece arrives
// as one read from the caller, and the host echoes what each one brought. hostGot gets what
// reached the host, callerGot what the modem sent the caller (its offers first), each in the
// character set that the caller's terminal type chose.
void virtualModemExchange(Platform& os, std::unique_ptr<FrontCall> call, const std::vector<std::string>& callerPieces,
                          std::string* hostGot, std::string* callerGot);
