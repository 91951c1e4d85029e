// The telnet protocol of a TELNET front's call, between the connection and the modem: the
// caller's commands and negotiations taken out (a subnegotiation held to 512 bytes or 2 s, then
// given up), a text-mode caller's CR LF and CR NUL made one CR, and toward the caller every 0xFF
// doubled. It offers echo, suppress-go-ahead and binary in
// both directions, asks for the caller's terminal type (RFC 1091) and refuses every other option.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

struct telnet_t;
union telnet_event_t;

class TelnetCodec {
 public:
  TelnetCodec();
  ~TelnetCodec();
  TelnetCodec(const TelnetCodec&) = delete;
  TelnetCodec& operator=(const TelnetCodec&) = delete;

  // The opening offers onto *wire.
  void start(std::string* wire);
  // Bytes from the connection, come at nowMs (a monotonic time): the caller's data onto *data,
  // answers onto *wire.
  void decode(const uint8_t* bytes, size_t size, std::string* data, std::string* wire, int64_t nowMs);
  // Data for the caller onto *wire.
  void encode(const uint8_t* bytes, size_t size, std::string* wire);
  // True once the caller has told its terminal type, or refused to (terminalType empty).
  bool terminalTypeTold() const { return terminalTypeTold_; }
  // The first type the caller told.
  const std::string& terminalType() const { return terminalType_; }

 private:
  static void event(telnet_t*, telnet_event_t* ev, void* user);
  void takeData(const uint8_t* bytes, size_t size);
  struct Guard;  // what of the caller's bytes libtelnet is given

  telnet_t* telnet_ = nullptr;
  std::string* data_ = nullptr;  // where the event handler puts what it decodes, while it runs
  std::string* wire_ = nullptr;
  bool callerBinary_ = false;
  bool pendingCr_ = false;
  bool terminalTypeTold_ = false;
  std::string terminalType_;
  std::unique_ptr<Guard> guard_;
  std::string input_;  // what the guard lets through of one read
};
