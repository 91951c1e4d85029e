#include "modem/front_call.h"

#include <sys/socket.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/seam.h"

namespace {

const char* outcomeText(FrontOutcome outcome) {
  switch (outcome) {
    case FrontOutcome::accepted: return "accepted";
    case FrontOutcome::waiting: return "waits its turn";
    case FrontOutcome::rang: return "rang";
    case FrontOutcome::answered: return "answered";
    case FrontOutcome::busy: return "BUSY";
    case FrontOutcome::refusedAddress: return "refused (per-address limit)";
    case FrontOutcome::refusedTotal: return "refused (total limit)";
    case FrontOutcome::refusedOrigin: return "refused (page of another origin)";
    case FrontOutcome::handshakeTimeOut: return "handshake time-out";
    case FrontOutcome::callerClosed: return "closed by the caller";
    case FrontOutcome::charsetChosen: return "terminal type told";
    case FrontOutcome::idleClosed: return "closed while idle";
    case FrontOutcome::hungUp: return "hung up";
  }
  return "?";
}

ssize_t sendSome(int fd, const void* buf, size_t n) {
  return ioRetry([&] { return send(fd, buf, n, MSG_NOSIGNAL | MSG_DONTWAIT); });
}

}  // namespace

const char* frontCharsetName(FrontCharset charset) {
  switch (charset) {
    case FrontCharset::cp437: return "CP437";
    case FrontCharset::utf8: return "UTF-8";
    case FrontCharset::undecided: break;
  }
  return "terminal type not told yet";
}

void frontLog(Platform& os, const char* front, const FrontPeer& peer, FrontOutcome outcome, const char* detail,
              RefusalTally* tally) {
  bool refused = outcome == FrontOutcome::busy || outcome == FrontOutcome::refusedAddress ||
                 outcome == FrontOutcome::refusedTotal || outcome == FrontOutcome::refusedOrigin;
  bool shown = true;
  if (tally) {
    std::vector<std::string> summaries;
    int64_t now = os.monotonicMs();
    tally->takeSummaries(now, &summaries);
    if (refused) shown = tally->refusalShown(peer.address, now);
    for (const std::string& summary : summaries) os.systemLog((std::string(front) + " " + summary).c_str());
  }
  if (!shown) return;
  char line[240];
  std::snprintf(line, sizeof line, "%s connection from %s port %d: %s%s%s", front, peer.address.c_str(),
                peer.port, outcomeText(outcome), detail ? ", " : "", detail ? detail : "");
  os.systemLog(line);
}

void FrontCall::encode(std::string* data, std::string* wire) {
  if (wire->empty()) {
    wire->swap(*data);
  } else {
    wire->append(*data);
    data->clear();
  }
}

ssize_t FrontCall::receive(uint8_t* buf, size_t max) {
  return ioRetry([&] { return recv(fd_.get(), buf, max, MSG_DONTWAIT); });
}

ssize_t FrontCall::transmit(const uint8_t* bytes, size_t size) { return sendSome(fd_.get(), bytes, size); }

void FrontCall::busy() {
  static const char busy[] = "BUSY\r\n";
  sendSome(fd_.get(), busy, sizeof busy - 1);
  hangUp(FrontHangUp::modem);
}

void FrontCall::hangUp(FrontHangUp why) {
  if (!fd_.valid()) return;
  if (why == FrontHangUp::modem) {
    // No more sending, unread input discarded, so that closing does not reset the connection
    // while the last bytes are still on their way.
    shutdown(fd_.get(), SHUT_WR);
    char sink[512];
    while (ioRetry([&] { return recv(fd_.get(), sink, sizeof sink, MSG_DONTWAIT); }) > 0) {
    }
  }
  fd_.reset();
}
