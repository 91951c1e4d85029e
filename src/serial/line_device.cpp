#include "serial/line_device.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <strings.h>

#include "config/settings.h"
#include "platform/io.h"
#include "serial/tty_device.h"
#include "serial/virtual_modem.h"

int lineWakerOpen() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void lineWakerSignal(int fd) {
  uint64_t one = 1;
  ioWrite(fd, &one, sizeof one);
}

void lineWakerClear(int fd) {
  uint64_t count;
  ioRead(fd, &count, sizeof count);
}

void lineWakerClose(int fd) {
  if (fd >= 0) close(fd);
}

LineDevicePtr lineDeviceOpen(const char* device, int comPort) {
  if (!device || !*device) {
    if (comPort < 1 || comPort > 4) return nullptr;
    char path[16];
    std::snprintf(path, sizeof path, "/dev/ttyS%d", comPort - 1);
    return ttyDeviceOpen(path);
  }
  bool telnet = strncasecmp(device, "TELNET:", 7) == 0;
  if (telnet || strncasecmp(device, "TCP:", 4) == 0) {
    VirtualModemOptions options;
    options.telnet = telnet;
    options.isdn = settings.isdnMode == 1;
    if (!virtualModemParseAddress(device + (telnet ? 7 : 4), &options)) return nullptr;
    return virtualModemOpen(options);
  }
  return ttyDeviceOpen(device);
}
