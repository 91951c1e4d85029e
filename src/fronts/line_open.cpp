#include "fronts/line_open.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <strings.h>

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
LineFrontPtr sshFront(const VirtualModemOptions& modem, const LineOptions& lineOptions, std::string* failure) {
  SshLineOptions options;
  options.modem = modem;
  options.keyPath = lineOptions.sshKeyPath;
  const std::string& keyName = lineOptions.sshKeyName;
  SshLineFailure why;
  int systemError;
  LineFrontPtr front = sshFrontOpen(options, &why, &systemError);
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
LineFrontPtr webFront(const VirtualModemOptions& modem, const LineOptions& lineOptions, std::string* failure) {
  WebLineOptions options;
  options.modem = modem;
  options.pageDirectory = lineOptions.webPageDirectory;
  options.certPath = lineOptions.webCertPath;
  options.keyPath = lineOptions.webKeyPath;
  options.allowedOrigins = lineOptions.webOrigins;
  WebLineFailure why;
  int systemError;
  LineFrontPtr front = webFrontOpen(options, &why, &systemError);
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

// One front of a DEVICE: list ("TELNET:address:port" and the like): it listening, or nullptr.
LineFrontPtr frontOpen(const std::string& text, const LineOptions& line, std::string* failure) {
  VirtualModemOptions options;
  const char* item = text.c_str();
  if (strncasecmp(item, "SSH:", 4) == 0) {
    if (!virtualModemParseAddress(item + 4, &options)) return nullptr;
    return sshFront(options, line, failure);
  }
  if (strncasecmp(item, "WEB:", 4) == 0) {
    if (!virtualModemParseAddress(item + 4, &options)) return nullptr;
    return webFront(options, line, failure);
  }
  bool telnet = strncasecmp(item, "TELNET:", 7) == 0;
  if (!telnet && strncasecmp(item, "TCP:", 4) != 0) return nullptr;
  if (!virtualModemParseAddress(item + (telnet ? 7 : 4), &options)) return nullptr;
  return frontOpenTcp(options.address, options.port, telnet, options.stallTimeoutMs);
}

}  // namespace

bool lineIsNetwork(const std::string& device) {
  const char* d = device.c_str();
  return strncasecmp(d, "TELNET:", 7) == 0 || strncasecmp(d, "TCP:", 4) == 0 ||
         strncasecmp(d, "SSH:", 4) == 0 || strncasecmp(d, "WEB:", 4) == 0;
}

LineDevicePtr lineDeviceOpen(const LineOptions& line, std::string* failure) {
  const char* device = line.device.c_str();
  int comPort = line.comPort;
  if (!*device) {
    if (comPort < 1 || comPort > 4) return nullptr;
    char path[16];
    std::snprintf(path, sizeof path, "/dev/ttyS%d", comPort - 1);
    return ttyDeviceOpen(path);
  }
  if (!lineIsNetwork(line.device)) return ttyDeviceOpen(device);
  // One modem behind every front of the list. The fronts that read files of their own (WEB,
  // then SSH) open first, each before it listens, so that a file that stops the start does so
  // before any front has taken a caller in.
  std::vector<std::string> items;
  for (size_t at = 0; at <= line.device.size();) {
    size_t comma = std::min(line.device.find(',', at), line.device.size());
    items.push_back(line.device.substr(at, comma - at));
    at = comma + 1;
  }
  std::vector<LineFrontPtr> fronts(items.size());
  for (const char* kind : {"WEB:", "SSH:", ""}) {
    for (size_t i = 0; i < items.size(); ++i) {
      bool ofKind = *kind ? strncasecmp(items[i].c_str(), kind, 4) == 0 : !fronts[i];
      if (!ofKind || fronts[i]) continue;
      fronts[i] = frontOpen(items[i], line, failure);
      if (!fronts[i]) return nullptr;
    }
  }
  VirtualModemOptions options;
  options.isdn = line.isdn;
  return virtualModemOpenFronts(options, std::move(fronts));
}

SerialPort* serialOpen(const LineOptions& options, std::string* failure) {
  LineDevicePtr device = lineDeviceOpen(options, failure);
  if (!device) return nullptr;
  return serialOpenDevice(std::move(device), true, options.isdn);
}
