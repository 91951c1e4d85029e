// The WebSocket protocol (RFC 6455) of a WEB call once its upgrade is through, as the server
// speaks it: the caller's frames (masked, as a client's must be) taken apart into the bytes of
// his messages, text or binary, fragmented or not; pings answered, pongs taken as a sign of
// life; a close answered with a close, after which nothing more is taken. A message over the
// size limit is refused with close 1009, a frame against the protocol with close 1002.
// Toward the caller every piece of data is one binary message.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class WsCodec {
 public:
  static constexpr uint16_t closeNormal = 1000;
  static constexpr uint16_t closeProtocolError = 1002;
  static constexpr uint16_t closeTooLarge = 1009;

  explicit WsCodec(size_t messageLimitBytes) : messageLimitBytes_(messageLimitBytes) {}

  // Bytes from the connection: the payload of the caller's messages onto *data, the answers
  // (pongs, the close) onto *wire.
  void decode(const uint8_t* bytes, size_t size, std::string* data, std::string* wire);
  // Data for the caller onto *wire, as one binary message.
  void encode(const uint8_t* bytes, size_t size, std::string* wire) const;
  // A text message onto *wire.
  void text(const std::string& text, std::string* wire) const;
  // A ping onto *wire (not after the close).
  void ping(std::string* wire) const;
  // The close onto *wire, with its status code; only once.
  void close(uint16_t code, std::string* wire);
  // True once the close is on its way: the caller's bytes after it are not taken.
  bool closed() const { return closeSent_; }
  // The close came from the caller (else from us, or not at all).
  bool callerClosed() const { return callerClosed_; }

 private:
  enum class State { header, payload };
  void frame(uint8_t opcode, const uint8_t* bytes, size_t size, std::string* wire) const;
  // The header taken whole: false when the frame is refused (the close is on the wire then).
  bool beginFrame(std::string* wire);
  void endFrame(std::string* data, std::string* wire);

  size_t messageLimitBytes_;
  State state_ = State::header;
  uint8_t header_[14] = {};
  size_t headerHave_ = 0;
  uint8_t opcode_ = 0;
  bool fin_ = false;
  uint8_t mask_[4] = {};
  uint64_t payloadLeft_ = 0;
  size_t maskAt_ = 0;
  bool inMessage_ = false;     // a fragmented message is under way
  size_t messageBytes_ = 0;    // of the message under way
  std::string control_;        // a control frame's payload as it comes
  bool closeSent_ = false;
  bool callerClosed_ = false;
};
