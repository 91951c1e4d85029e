// The DEVICE: setting made a line: the port's tty, a tty path, or the virtual modem behind its
// fronts. It sits above the tty, the modem and every front, and nothing below includes it.
#pragma once
#include <string>
#include <vector>

#include "config/settings.h"
#include "modem/front_call.h"
#include "platform/status.h"
#include "serial/line_device.h"
#include "serial/serial.h"

// What the configuration says of the line behind a COM port.
struct LineOptions {
  // The virtual modem's fronts as the configuration parsed them (configParseFronts), one or
  // more; without any, the tty: tty's path, or (empty) the port's own /dev/ttyS0..3.
  std::vector<FrontSetting> fronts;
  std::string tty;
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

// Opens every front of the options' list of fronts, listening, into *fronts, on os's clock and
// system log: false when one cannot be opened (with what and why in *status).
bool lineFrontsOpen(Platform& os, const LineOptions& options, std::vector<LineFrontPtr>* fronts,
                    Status* status = nullptr);
// Opens the device that the options name, on os's clock and system log. nullptr when it cannot
// be opened, with what and why in *status when asked: the tty or the front as the configuration
// names it and the reason, as "TELNET:127.0.0.1:2323: Address already in use" or
// "/dev/ttyUSB0: locked by process 812".
LineDevicePtr lineDeviceOpen(Platform& os, const LineOptions& options, Status* status = nullptr);
// Opens the line device that the options choose and starts its I/O thread; nullptr when the
// device cannot be opened (with what and why in *status).
SerialPort* serialOpen(Platform& os, const LineOptions& options, Status* status = nullptr);
