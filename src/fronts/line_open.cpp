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
#include "fronts/node_front.h"
#include "fronts/ssh_line.h"
#include "fronts/web_line.h"
#include "modem/virtual_modem.h"
#include "platform/io.h"
#include "serial/serial.h"
#include "serial/tty_device.h"

namespace {

// A line that did not open because the system refused: the system's reason.
Status systemFailure(int error) {
  return Status::failure(statusCodeOfErrno(error), error ? ioErrorText(error) : "cannot be opened", error);
}

// A key file that group or others may use: what the operator is told to do about it.
std::string tooOpenText(const std::string& name, const std::string& path) {
  struct stat st;
  char mode[8] = "";
  if (stat(path.c_str(), &st) == 0) std::snprintf(mode, sizeof mode, "%04o ", unsigned(st.st_mode & 07777));
  return std::string("Permissions ") + mode + "for " + name + " are too open: chmod 600 it";
}

// The SSH front, with its host key where the options say.
LineFrontPtr sshFront(const VirtualModemOptions& modem, const LineOptions& lineOptions, Status* status) {
  SshLineOptions options;
  options.modem = modem;
  options.keyPath = lineOptions.sshKeyPath;
  const std::string& keyName = lineOptions.sshKeyName;
  SshLineFailure why;
  int systemError;
  LineFrontPtr front = sshFrontOpen(options, &why, &systemError);
  if (front || !status) return front;
  std::string reason = systemError ? std::string(" (") + ioErrorText(systemError) + ")" : "";
  switch (why) {
    case SshLineFailure::keyUnreadable:
      *status = Status::failure(statusCodeOfErrno(systemError), "Cannot read SSH host key " + keyName + reason, systemError);
      break;
    case SshLineFailure::keyDamaged:
      *status = Status::failure(StatusCode::invalid, "SSH host key " + keyName + " is damaged (remove it for a new key)");
      break;
    case SshLineFailure::keyNotMade:
      *status = Status::failure(statusCodeOfErrno(systemError), "Cannot make SSH host key " + keyName + reason, systemError);
      break;
    case SshLineFailure::keyNotRegular:
      *status = Status::failure(StatusCode::invalid, "SSH host key " + keyName + " is not a regular file");
      break;
    case SshLineFailure::keyTooOpen:
      *status = Status::failure(StatusCode::denied, tooOpenText(keyName, options.keyPath));
      break;
    default:  // the address
      *status = systemFailure(systemError);
      break;
  }
  return nullptr;
}

// The WEB front, with its page and, when the configuration names them, its certificate and key.
LineFrontPtr webFront(const VirtualModemOptions& modem, const LineOptions& lineOptions, Status* status) {
  WebLineOptions options;
  options.modem = modem;
  options.pageDirectory = lineOptions.webPageDirectory;
  options.certPath = lineOptions.webCertPath;
  options.keyPath = lineOptions.webKeyPath;
  options.allowedOrigins = lineOptions.webOrigins;
  WebLineFailure why;
  int systemError;
  LineFrontPtr front = webFrontOpen(options, &why, &systemError);
  if (front || !status) return front;
  std::string reason = systemError ? std::string(" (") + ioErrorText(systemError) + ")" : "";
  const std::string& cert = lineOptions.webCertName;
  const std::string& key = lineOptions.webKeyName;
  switch (why) {
    case WebLineFailure::certUnreadable:
      *status = Status::failure(statusCodeOfErrno(systemError), "Cannot read TLS certificate " + cert + reason, systemError);
      break;
    case WebLineFailure::keyUnreadable:
      *status = Status::failure(statusCodeOfErrno(systemError), "Cannot read TLS key " + key + reason, systemError);
      break;
    case WebLineFailure::certNotRegular:
      *status = Status::failure(StatusCode::invalid, "TLS certificate " + cert + " is not a regular file");
      break;
    case WebLineFailure::keyNotRegular:
      *status = Status::failure(StatusCode::invalid, "TLS key " + key + " is not a regular file");
      break;
    case WebLineFailure::keyTooOpen:
      *status = Status::failure(StatusCode::denied, tooOpenText(key, options.keyPath));
      break;
    case WebLineFailure::certDamaged:
      *status = Status::failure(StatusCode::invalid, "TLS certificate " + cert + " is damaged");
      break;
    case WebLineFailure::keyDamaged:
      *status = Status::failure(StatusCode::invalid, "TLS key " + key + " is damaged");
      break;
    case WebLineFailure::tlsRefused:
      *status = Status::failure(StatusCode::invalid, "TLS certificate " + cert + " and key " + key + " do not go together");
      break;
    default:  // the address
      *status = systemFailure(systemError);
      break;
  }
  return nullptr;
}

// One front of a DEVICE: list ("TELNET:address:port" and the like): it listening, or nullptr.
LineFrontPtr frontOpenOne(const std::string& text, const LineOptions& line, Status* status) {
  VirtualModemOptions options;
  const char* item = text.c_str();
  bool ssh = strncasecmp(item, "SSH:", 4) == 0;
  bool web = strncasecmp(item, "WEB:", 4) == 0;
  bool telnet = strncasecmp(item, "TELNET:", 7) == 0;
  bool tcp = strncasecmp(item, "TCP:", 4) == 0;
  if (!ssh && !web && !telnet && !tcp) {
    if (status) *status = Status::failure(StatusCode::invalid, "no front of the virtual modem");
    return nullptr;
  }
  if (!virtualModemParseAddress(item + (telnet ? 7 : 4), &options)) {
    if (status) *status = Status::failure(StatusCode::invalid, "not an address and port");
    return nullptr;
  }
  if (ssh) return sshFront(options, line, status);
  if (web) return webFront(options, line, status);
  LineFrontPtr front = frontOpenTcp(options.address, options.port, telnet, options.stallTimeoutMs);
  if (!front && status) *status = systemFailure(errno);
  return front;
}

// The front as the configuration names it, before the reason it did not open.
LineFrontPtr frontOpen(const std::string& text, const LineOptions& line, Status* status) {
  LineFrontPtr front = frontOpenOne(text, line, status);
  if (!front && status) *status = Status::failure(status->code(), text + ": " + status->text(), status->sysErrno());
  return front;
}

}  // namespace

bool lineIsNetwork(const std::string& device) {
  const char* d = device.c_str();
  return strncasecmp(d, "TELNET:", 7) == 0 || strncasecmp(d, "TCP:", 4) == 0 ||
         strncasecmp(d, "SSH:", 4) == 0 || strncasecmp(d, "WEB:", 4) == 0;
}

// The fronts that read files of their own (WEB, then SSH) open first, each before it listens, so
// that a file that stops the start does so before any front has taken a caller in.
bool lineFrontsOpen(const LineOptions& line, std::vector<LineFrontPtr>* fronts, Status* status) {
  std::vector<std::string> items;
  for (size_t at = 0; at <= line.device.size();) {
    size_t comma = std::min(line.device.find(',', at), line.device.size());
    items.push_back(line.device.substr(at, comma - at));
    at = comma + 1;
  }
  std::vector<LineFrontPtr> opened(items.size());
  for (const char* kind : {"WEB:", "SSH:", ""}) {
    for (size_t i = 0; i < items.size(); ++i) {
      bool ofKind = *kind ? strncasecmp(items[i].c_str(), kind, 4) == 0 : !opened[i];
      if (!ofKind || opened[i]) continue;
      opened[i] = frontOpen(items[i], line, status);
      if (!opened[i]) return false;
    }
  }
  for (LineFrontPtr& front : opened) fronts->push_back(std::move(front));
  return true;
}

LineDevicePtr lineDeviceOpen(const LineOptions& line, Status* status) {
  VirtualModemOptions options;
  options.isdn = line.isdn;
  if (line.exchangeFd >= 0) {
    std::vector<LineFrontPtr> fronts;
    fronts.push_back(nodeFrontOpen(UniqueFd(line.exchangeFd), line.node));
    return virtualModemOpenFronts(options, std::move(fronts));
  }
  const char* device = line.device.c_str();
  int comPort = line.comPort;
  if (!*device) {
    if (comPort < 1 || comPort > 4) {
      if (status) *status = Status::failure(StatusCode::invalid, "COM" + std::to_string(comPort) + ": no such port");
      return nullptr;
    }
    char path[16];
    std::snprintf(path, sizeof path, "/dev/ttyS%d", comPort - 1);
    return ttyDeviceOpen(path, ttyLockDirectory, status);
  }
  if (!lineIsNetwork(line.device)) return ttyDeviceOpen(device, ttyLockDirectory, status);
  // One modem behind every front of the list.
  std::vector<LineFrontPtr> fronts;
  if (!lineFrontsOpen(line, &fronts, status)) return nullptr;
  LineDevicePtr modem = virtualModemOpenFronts(options, std::move(fronts));
  if (!modem && status) *status = Status::failure(StatusCode::ioError, "the virtual modem cannot start", errno);
  return modem;
}

SerialPort* serialOpen(const LineOptions& options, Status* status) {
  LineDevicePtr device = lineDeviceOpen(options, status);
  if (!device) return nullptr;
  SerialPort* port = serialOpenDevice(std::move(device), true, options.isdn);
  if (!port && status) *status = Status::failure(StatusCode::ioError, "the line's I/O thread cannot start", errno);
  return port;
}
