// The AT modem alone, driven by a script of events. Byte 0 chooses the set-up (bit 0: ISDN);
// then each event is one byte: its low 3 bits the kind, the high 5 a size or a time:
//   0 the host's bytes (that many follow), 1 the caller's bytes (that many follow), 2 the clock
//   moves (size x 40 ms), 3 a caller comes, 4 the caller leaves, 5 DTR drops, 6 DTR rises,
//   7 a child program takes or gives back the line.
// Always: DCD is on exactly while a call is connected, RI only while one rings; online, the
// caller's bytes reach the host and the host's reach the caller, exactly and in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "modem/at_modem.h"
#include "serial/line_device.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  AtModemOptions options;
  options.isdn = data[0] & 1;
  options.guardMs = 200;
  options.ringIntervalMs = 600;
  options.ringOnMs = 200;
  AtModem modem(options);
  int64_t now = 1000000;
  bool transparent = false;
  for (size_t at = 1; at < size;) {
    uint8_t event = data[at++];
    size_t n = event >> 3;
    switch (event & 7) {
      case 0:
      case 1: {
        n = std::min(n, size - at);
        const uint8_t* bytes = data + at;
        at += n;
        bool online = modem.state() == AtCallState::online;
        size_t before = (event & 7) == 0 ? modem.toCaller.size() : modem.toHost.size();
        if ((event & 7) == 0) {
          FUZZ_CHECK(modem.fromHost(bytes, int(n), now, size_t(1) << 20) == int(n));
          if (online) FUZZ_CHECK(modem.toCaller.compare(before, std::string::npos,
                                                        std::string(reinterpret_cast<const char*>(bytes), n)) == 0);
        } else {
          modem.fromCaller(bytes, n, now);
          if (online) FUZZ_CHECK(modem.toHost.compare(before, std::string::npos,
                                                      std::string(reinterpret_cast<const char*>(bytes), n)) == 0);
        }
        break;
      }
      case 2:
        now += int64_t(n) * 40;
        modem.tick(now);
        break;
      case 3:
        if (modem.state() == AtCallState::idle) modem.incoming(now);
        break;
      case 4:
        modem.callerGone();
        FUZZ_CHECK(modem.state() == AtCallState::idle);
        break;
      case 5:
        modem.dtrChanged(now);
        modem.dtrDropped();
        FUZZ_CHECK(!modem.connected());
        break;
      case 6:
        modem.dtrChanged(now);
        modem.dtrRaised(now);
        break;
      case 7:
        transparent = !transparent;
        modem.setTransparent(transparent);
        if (!transparent) modem.restartGuard(now);
        break;
    }
    FUZZ_CHECK(((modem.status() & lineStatusDcd) != 0) == modem.connected());
    if (modem.status() & lineStatusRi) FUZZ_CHECK(modem.state() == AtCallState::ringing);
    int64_t due = modem.nextDueMs();
    FUZZ_CHECK(due == 0 || due >= now - 60000);
    modem.takeHangUp();
    if (modem.toHost.size() > 4096) modem.toHost.clear();
    if (modem.toCaller.size() > 4096) modem.toCaller.clear();
  }
  return 0;
}
