#include "fronts/line_open.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fronts/line_front.h"
#include "fronts/node_front.h"
#include "fronts/ssh_line.h"
#include "fronts/web_line.h"
#include "modem/virtual_modem.h"
#include "platform/io.h"
#include "serial/serial.h"
#include "serial/tty_device.h"

namespace {

// The SSH front, with its host key where the options say.
LineFrontPtr sshFront(Platform& os, const VirtualModemOptions& modem, const LineOptions& line, Status* status) {
  SshLineOptions options;
  options.modem = modem;
  options.keyPath = line.sshKeyPath;
  options.keyName = line.sshKeyName;
  return sshFrontOpen(os, options, status);
}

// The WEB front, with its page and, when the configuration names them, its certificate and key.
LineFrontPtr webFront(Platform& os, const VirtualModemOptions& modem, const LineOptions& line, Status* status) {
  WebLineOptions options;
  options.modem = modem;
  options.pageDirectory = line.webPageDirectory;
  options.certPath = line.webCertPath;
  options.keyPath = line.webKeyPath;
  options.certName = line.webCertName;
  options.keyName = line.webKeyName;
  options.allowedOrigins = line.webOrigins;
  return webFrontOpen(os, options, status);
}

// One front of the list: it listening, or nullptr.
LineFrontPtr frontOpenOne(Platform& os, const FrontSetting& front, const LineOptions& line, Status* status) {
  VirtualModemOptions options;
  options.address = front.address;
  options.port = front.port;
  switch (front.kind) {
    case FrontKind::ssh: return sshFront(os, options, line, status);
    case FrontKind::web: return webFront(os, options, line, status);
    case FrontKind::telnet:
    case FrontKind::tcp: break;
  }
  LineFrontPtr tcp = frontOpenTcp(os, options.address, options.port, front.kind == FrontKind::telnet, options.stallTimeoutMs);
  if (!tcp) *status = frontSystemFailure(errno);
  return tcp;
}

// The front as the configuration names it, before the reason it did not open.
LineFrontPtr frontOpen(Platform& os, const FrontSetting& front, const LineOptions& line, Status* status) {
  LineFrontPtr opened = frontOpenOne(os, front, line, status);
  if (!opened) *status = Status::failure(status->code(), front.text + ": " + status->text(), status->sysErrno());
  return opened;
}

}  // namespace

// The fronts that read files of their own (WEB, then SSH) open first, each before it listens, so
// that a file that stops the start does so before any front has taken a caller in.
bool lineFrontsOpen(Platform& os, const LineOptions& line, std::vector<LineFrontPtr>* fronts, Status* status) {
  Status unasked;
  if (!status) status = &unasked;
  std::vector<LineFrontPtr> opened(line.fronts.size());
  for (FrontKind first : {FrontKind::web, FrontKind::ssh}) {
    for (size_t i = 0; i < line.fronts.size(); ++i) {
      if (line.fronts[i].kind != first) continue;
      opened[i] = frontOpen(os, line.fronts[i], line, status);
      if (!opened[i]) return false;
    }
  }
  for (size_t i = 0; i < line.fronts.size(); ++i) {
    if (opened[i]) continue;
    opened[i] = frontOpen(os, line.fronts[i], line, status);
    if (!opened[i]) return false;
  }
  for (LineFrontPtr& front : opened) fronts->push_back(std::move(front));
  return true;
}

LineDevicePtr lineDeviceOpen(Platform& os, const LineOptions& line, Status* status) {
  Status unasked;
  if (!status) status = &unasked;
  *status = Status::okStatus();
  VirtualModemOptions options;
  options.isdn = line.isdn;
  if (line.exchangeFd >= 0) {
    std::vector<LineFrontPtr> fronts;
    fronts.push_back(nodeFrontOpen(UniqueFd(line.exchangeFd), line.node));
    return virtualModemOpenFronts(os, options, std::move(fronts));
  }
  if (line.fronts.empty()) {
    if (line.tty.empty() && (line.comPort < 1 || line.comPort > 4)) {
      *status = Status::failure(StatusCode::invalid, "COM" + std::to_string(line.comPort) + ": no such port");
      return nullptr;
    }
    std::string path = line.tty.empty() ? "/dev/ttyS" + std::to_string(line.comPort - 1) : line.tty;
    return ttyDeviceOpen(os, path.c_str(), ttyLockDirectory, status);
  }
  // One modem behind every front of the list.
  std::vector<LineFrontPtr> fronts;
  if (!lineFrontsOpen(os, line, &fronts, status)) return nullptr;
  LineDevicePtr modem = virtualModemOpenFronts(os, options, std::move(fronts));
  if (!modem) *status = Status::failure(StatusCode::ioError, "the virtual modem cannot start", errno);
  return modem;
}

SerialPort* serialOpen(Platform& os, const LineOptions& options, Status* status) {
  LineDevicePtr device = lineDeviceOpen(os, options, status);
  if (!device) return nullptr;
  SerialPort* port = serialOpenDevice(os, std::move(device), true, options.isdn);
  if (!port && status) *status = Status::failure(StatusCode::ioError, "the line's I/O thread cannot start", errno);
  return port;
}
