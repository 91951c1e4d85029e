// The DEVICE: setting made a line: the port's tty, a tty path, or the virtual modem behind its
// fronts. It sits above the tty, the modem and every front, and nothing below includes it.
#pragma once
#include <string>
#include <vector>

#include "modem/front_call.h"
#include "platform/status.h"
#include "serial/line_device.h"
#include "serial/serial.h"

// What the configuration says of the line behind a COM port.
struct LineOptions {
  // The DEVICE: value: empty for the port's tty /dev/ttyS0..3, a path for that tty,
  // or the virtual modem's fronts, one or more separated by commas: TELNET:address:port,
  // TCP:address:port, SSH:address:port, WEB:address:port.
  std::string device;
  int comPort = 1;  // 1..4
  bool isdn = false;  // calls come on the ring indicator; DTR answers them
  std::string sshKeyName;  // the SSH host key as the configuration names it (for messages)
  std::string sshKeyPath;  // and where it lies on the host
  std::string webPageDirectory;  // the WEB line's page
  // The WEB line's TLS certificate and key as the configuration names them (both empty: plain
  // HTTP), and where they lie on the host.
  std::string webCertName, webKeyName;
  std::string webCertPath, webKeyPath;
  std::vector<std::string> webOrigins;  // origins besides its own whose pages may open it
  // A node of a host with several nodes: the control socket from the exchange (taken over by
  // the line that opens; -1: none) and the node's number. The line is then the virtual modem
  // with the exchange as its one front, whatever device says.
  int exchangeFd = -1;
  int node = 0;
};

// True when a DEVICE: value names the virtual modem's fronts (not a tty).
bool lineIsNetwork(const std::string& device);
// Opens every front of a DEVICE: list of fronts, listening, into *fronts: false when one cannot
// be opened (with what and why in *status).
bool lineFrontsOpen(const LineOptions& options, std::vector<LineFrontPtr>* fronts, Status* status = nullptr);
// Opens the device that the options name. nullptr when it cannot be opened, with what and why in
// *status: the tty or the front as the configuration names it and the reason, as
// "TELNET:127.0.0.1:2323: Address already in use" or "/dev/ttyUSB0: locked by process 812".
LineDevicePtr lineDeviceOpen(const LineOptions& options, Status* status = nullptr);
// Opens the line device that the options choose and starts its I/O thread; nullptr when the
// device cannot be opened (with what and why in *status).
SerialPort* serialOpen(const LineOptions& options, Status* status = nullptr);
