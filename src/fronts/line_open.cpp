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
#include "fronts/ssh_line.h"
#include "fronts/web_line.h"
#include "modem/virtual_modem.h"
#include "platform/io.h"
#include "serial/serial.h"
#include "serial/tty_device.h"

namespace {

// A key file that group or others may use: what the operator is told to do about it.
std::string tooOpenText(const std::string& name, const std::string& path) {
  struct stat st;
  char mode[8] = "";
  if (stat(path.c_str(), &st) == 0) std::snprintf(mode, sizeof mode, "%04o ", unsigned(st.st_mode & 07777));
  return std::string("Permissions ") + mode + "for " + name + " are too open: chmod 600 it";
}

// The SSH front, with its host key where the options say.
LineFrontPtr sshFront(Platform& os, const VirtualModemOptions& modem, const LineOptions& lineOptions, std::string* failure) {
  SshLineOptions options;
  options.modem = modem;
  options.keyPath = lineOptions.sshKeyPath;
  const std::string& keyName = lineOptions.sshKeyName;
  SshLineFailure why;
  int systemError;
  LineFrontPtr front = sshFrontOpen(os, options, &why, &systemError);
  if (front || !failure) return front;
  std::string reason = systemError ? std::string(" (") + ioErrorText(systemError) + ")" : "";
  switch (why) {
    case SshLineFailure::keyUnreadable:
      *failure = std::string("Cannot read SSH host key ") + keyName + reason;
      break;
    case SshLineFailure::keyDamaged:
      *failure = std::string("SSH host key ") + keyName + " is damaged (remove it for a new key)";
      break;
    case SshLineFailure::keyNotMade:
      *failure = std::string("Cannot make SSH host key ") + keyName + reason;
      break;
    case SshLineFailure::keyNotRegular:
      *failure = std::string("SSH host key ") + keyName + " is not a regular file";
      break;
    case SshLineFailure::keyTooOpen:
      *failure = tooOpenText(keyName, options.keyPath);
      break;
    default:  // the address: as for any line that does not open
      break;
  }
  return nullptr;
}

// The WEB front, with its page and, when the configuration names them, its certificate and key.
LineFrontPtr webFront(Platform& os, const VirtualModemOptions& modem, const LineOptions& lineOptions, std::string* failure) {
  WebLineOptions options;
  options.modem = modem;
  options.pageDirectory = lineOptions.webPageDirectory;
  options.certPath = lineOptions.webCertPath;
  options.keyPath = lineOptions.webKeyPath;
  options.allowedOrigins = lineOptions.webOrigins;
  WebLineFailure why;
  int systemError;
  LineFrontPtr front = webFrontOpen(os, options, &why, &systemError);
  if (front || !failure) return front;
  std::string reason = systemError ? std::string(" (") + ioErrorText(systemError) + ")" : "";
  const std::string& cert = lineOptions.webCertName;
  const std::string& key = lineOptions.webKeyName;
  switch (why) {
    case WebLineFailure::certUnreadable:
      *failure = "Cannot read TLS certificate " + cert + reason;
      break;
    case WebLineFailure::keyUnreadable:
      *failure = "Cannot read TLS key " + key + reason;
      break;
    case WebLineFailure::certNotRegular:
      *failure = "TLS certificate " + cert + " is not a regular file";
      break;
    case WebLineFailure::keyNotRegular:
      *failure = "TLS key " + key + " is not a regular file";
      break;
    case WebLineFailure::keyTooOpen:
      *failure = tooOpenText(key, options.keyPath);
      break;
    case WebLineFailure::certDamaged:
      *failure = "TLS certificate " + cert + " is damaged";
      break;
    case WebLineFailure::keyDamaged:
      *failure = "TLS key " + key + " is damaged";
      break;
    case WebLineFailure::tlsRefused:
      *failure = "TLS certificate " + cert + " and key " + key + " do not go together";
      break;
    default:  // the address: as for any line that does not open
      break;
  }
  return nullptr;
}

// One front of the list: it listening, or nullptr.
LineFrontPtr frontOpen(Platform& os, const FrontSetting& front, const LineOptions& line, std::string* failure) {
  VirtualModemOptions options;
  options.address = front.address;
  options.port = front.port;
  switch (front.kind) {
    case FrontKind::ssh: return sshFront(os, options, line, failure);
    case FrontKind::web: return webFront(os, options, line, failure);
    case FrontKind::telnet:
    case FrontKind::tcp: break;
  }
  return frontOpenTcp(options.address, options.port, front.kind == FrontKind::telnet, options.stallTimeoutMs);
}

}  // namespace

LineDevicePtr lineDeviceOpen(Platform& os, const LineOptions& line, std::string* failure) {
  if (line.fronts.empty()) {
    if (!line.tty.empty()) return ttyDeviceOpen(os, line.tty.c_str());
    if (line.comPort < 1 || line.comPort > 4) return nullptr;
    char path[16];
    std::snprintf(path, sizeof path, "/dev/ttyS%d", line.comPort - 1);
    return ttyDeviceOpen(os, path);
  }
  // One modem behind every front of the list. The fronts that read files of their own (WEB,
  // then SSH) open first, each before it listens, so that a file that stops the start does so
  // before any front has taken a caller in.
  std::vector<LineFrontPtr> fronts(line.fronts.size());
  for (FrontKind first : {FrontKind::web, FrontKind::ssh}) {
    for (size_t i = 0; i < line.fronts.size(); ++i) {
      if (line.fronts[i].kind != first) continue;
      fronts[i] = frontOpen(os, line.fronts[i], line, failure);
      if (!fronts[i]) return nullptr;
    }
  }
  for (size_t i = 0; i < line.fronts.size(); ++i) {
    if (fronts[i]) continue;
    fronts[i] = frontOpen(os, line.fronts[i], line, failure);
    if (!fronts[i]) return nullptr;
  }
  VirtualModemOptions options;
  options.isdn = line.isdn;
  return virtualModemOpenFronts(os, options, std::move(fronts));
}

SerialPort* serialOpen(Platform& os, const LineOptions& options, std::string* failure) {
  LineDevicePtr device = lineDeviceOpen(os, options, failure);
  if (!device) return nullptr;
  return serialOpenDevice(os, std::move(device), true, options.isdn);
}
