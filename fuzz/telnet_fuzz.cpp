// The caller's side of the virtual modem. The first byte chooses the form, the second the size of
// the pieces in which the bytes arrive (0: all at once); the rest is the caller's.
//   form 0: raw bytes on a telnet call;  1: raw bytes on a TCP call;
//   2, 3: a telnet peer sends the rest as data, in binary mode (2) or text mode (3).
// Always: what the host echoes reaches the caller as exactly those bytes (from where raw bytes on
// a telnet call happen to tell a UTF-8 terminal type on, as their UTF-8). In forms 2 and 3 the
// host gets exactly the data (text mode: a CR's LF or NUL dropped).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <libtelnet.h>

#include "fronts/line_front.h"
#include "fuzz_check.h"
#include "platform/cp437.h"

namespace {

// A telnet peer: collects the data it receives, or the bytes it would send.
struct Peer {
  std::string data;
  std::string wire;
  static void event(telnet_t*, telnet_event_t* ev, void* user) {
    Peer* p = static_cast<Peer*>(user);
    if (ev->type == TELNET_EV_DATA) p->data.append(ev->data.buffer, ev->data.size);
    if (ev->type == TELNET_EV_SEND) p->wire.append(ev->data.buffer, ev->data.size);
  }
};

const telnet_telopt_t peerOptions[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

// What the host gets from text-mode data: CR LF and CR NUL are one CR.
std::string textModeData(const std::string& sent) {
  std::string out;
  bool afterCr = false;
  for (char c : sent) {
    if (afterCr && (c == '\n' || c == 0)) {
      afterCr = false;
      continue;
    }
    afterCr = c == '\r';
    out.push_back(c);
  }
  return out;
}

// True when got is sent as it is up to some point and the UTF-8 of the rest after it.
bool echoed(const std::string& got, const std::string& sent) {
  for (size_t k = 0; k <= sent.size(); ++k) {
    if (k > 0 && (k > got.size() || got[k - 1] != sent[k - 1])) return false;
    std::string expected = sent.substr(0, k);
    cp437ToUtf8(reinterpret_cast<const uint8_t*>(sent.data()) + k, sent.size() - k, &expected);
    if (expected == got) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int form = data[0] % 4;
  size_t pieceSize = data[1];
  std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);

  std::string wire = rest;
  if (form >= 2) {
    Peer sender;
    telnet_t* t = telnet_init(peerOptions, Peer::event, 0, &sender);
    if (form == 2) telnet_negotiate(t, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_send(t, rest.data(), rest.size());
    telnet_free(t);
    wire = sender.wire;
  }
  std::vector<std::string> pieces;
  if (pieceSize == 0) pieceSize = wire.size() + 1;
  for (size_t at = 0; at < wire.size(); at += pieceSize) pieces.push_back(wire.substr(at, pieceSize));

  std::string hostGot, callerGot;
  std::unique_ptr<FrontCall> call = form != 1 ? frontTelnetCall(platform(), UniqueFd(), FrontPeer())
                                              : std::make_unique<FrontCall>(UniqueFd(), FrontPeer());
  virtualModemExchange(platform(), std::move(call), pieces, &hostGot, &callerGot);

  FUZZ_CHECK(hostGot.size() <= wire.size());
  if (form == 2) FUZZ_CHECK(hostGot == rest);
  if (form == 3) FUZZ_CHECK(hostGot == textModeData(rest));
  if (form == 1) {
    FUZZ_CHECK(callerGot == hostGot);
  } else {
    Peer receiver;
    telnet_t* t = telnet_init(peerOptions, Peer::event, 0, &receiver);
    telnet_recv(t, callerGot.data(), callerGot.size());
    telnet_free(t);
    FUZZ_CHECK(form == 0 ? echoed(receiver.data, hostGot) : receiver.data == hostGot);
  }
  return 0;
}
