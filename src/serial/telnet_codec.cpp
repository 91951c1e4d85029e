/*
 * Translates between the raw bytes of a telnet connection and the plain data of the host, with
 * libtelnet doing the protocol. Each public call lends its output strings through data_ and wire_,
 * libtelnet calls event() back before that call returns, and the pointers are then cleared.
 * Decoding can also produce wire bytes, because libtelnet answers the caller's option requests
 * itself.
 */
#include "serial/telnet_codec.h"

#include <libtelnet.h>

namespace {

const telnet_telopt_t telnetOptions[] = {
    {TELNET_TELOPT_ECHO, TELNET_WILL, TELNET_DONT},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {-1, 0, 0},
};

}  // namespace

TelnetCodec::TelnetCodec() : telnet_(telnet_init(telnetOptions, event, 0, this)) {}

TelnetCodec::~TelnetCodec() {
  if (telnet_) telnet_free(telnet_);
}

void TelnetCodec::start(std::string* wire) {
  wire_ = wire;
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_ECHO);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
  // Asks the caller to send binary too; its WILL or WONT comes back through decode() and sets
  // callerBinary_.
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
  wire_ = nullptr;
}

void TelnetCodec::decode(const uint8_t* bytes, size_t size, std::string* data, std::string* wire) {
  data_ = data;
  wire_ = wire;
  telnet_recv(telnet_, reinterpret_cast<const char*>(bytes), size);
  data_ = nullptr;
  wire_ = nullptr;
}

void TelnetCodec::encode(const uint8_t* bytes, size_t size, std::string* wire) {
  wire_ = wire;
  // A data byte 255 goes out doubled, since a single one would start a telnet command.
  telnet_send(telnet_, reinterpret_cast<const char*>(bytes), size);
  wire_ = nullptr;
}

// A text-mode caller ends a line with CR LF or CR NUL: the host gets one CR.
void TelnetCodec::takeData(const uint8_t* bytes, size_t size) {
  size_t from = 0;
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = bytes[i];
    // The CR itself is passed on at once and only its follower is dropped, so pendingCr_ must
    // outlive the call when the pair is split between two reads. For "a\r\nb" this appends "a\r",
    // moves from to 3, and the last append adds "b".
    if (pendingCr_) {
      pendingCr_ = false;
      if (b == '\n' || b == 0) {
        data_->append(reinterpret_cast<const char*>(bytes + from), i - from);
        from = i + 1;
        continue;
      }
    }
    if (b == '\r' && !callerBinary_) pendingCr_ = true;
  }
  data_->append(reinterpret_cast<const char*>(bytes + from), size - from);
}

void TelnetCodec::event(telnet_t*, telnet_event_t* ev, void* user) {
  auto* c = static_cast<TelnetCodec*>(user);
  switch (ev->type) {
    case TELNET_EV_DATA:
      if (c->data_) c->takeData(reinterpret_cast<const uint8_t*>(ev->data.buffer), ev->data.size);
      break;
    case TELNET_EV_SEND:
      if (c->wire_) c->wire_->append(ev->data.buffer, ev->data.size);
      break;
    case TELNET_EV_WILL:
      if (ev->neg.telopt == TELNET_TELOPT_BINARY) c->callerBinary_ = true;
      break;
    case TELNET_EV_WONT:
      if (ev->neg.telopt == TELNET_TELOPT_BINARY) c->callerBinary_ = false;
      break;
    default:  // other options are refused by the table; protocol errors are skipped
      break;
  }
}
