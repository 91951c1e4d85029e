/*
 * Turns caller bytes into WebSocket frames and incoming frames back into bytes, keeping its place
 * between calls so input may be cut anywhere. decode gathers a header, beginFrame checks it, the
 * payload is unmasked as it arrives, and endFrame answers pings and closes. Data payload goes to
 * the caller at once, without waiting for the message to end, while control payload is held in
 * control_. Replies are appended to wire, which the caller of decode has to send. Once closeSent_
 * is set, nothing more is encoded or decoded.
 */
#include "fronts/ws_codec.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t opContinuation = 0x0;
constexpr uint8_t opText = 0x1;
constexpr uint8_t opBinary = 0x2;
constexpr uint8_t opClose = 0x8;
constexpr uint8_t opPing = 0x9;
constexpr uint8_t opPong = 0xa;
constexpr size_t controlLimitBytes = 125;

// The length of a frame's header from its first two bytes.
size_t headerLength(const uint8_t* header) {
  // The mask bit adds a 4-byte key. A second byte of 0xfe, masked with length 126, gives 2 + 4 + 2
  // = 8.
  size_t n = 2 + ((header[1] & 0x80) ? 4 : 0);
  uint8_t length = header[1] & 0x7f;
  if (length == 126) n += 2;
  if (length == 127) n += 8;
  return n;
}

// Close codes a peer may send (RFC 6455 7.4).
bool closeCodeValid(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

}  // namespace

void WsCodec::frame(uint8_t opcode, const uint8_t* bytes, size_t size, std::string* wire) const {
  char header[10];
  size_t n = 2;
  header[0] = char(0x80 | opcode);
  if (size < 126) {
    header[1] = char(size);
  } else if (size < 65536) {
    header[1] = char(126);
    header[2] = char(size >> 8);
    header[3] = char(size);
    n = 4;
  } else {
    header[1] = char(127);
    for (int i = 0; i < 8; ++i) header[2 + i] = char(uint64_t(size) >> (56 - 8 * i));
    n = 10;
  }
  wire->append(header, n);
  wire->append(reinterpret_cast<const char*>(bytes), size);
}

void WsCodec::encode(const uint8_t* bytes, size_t size, std::string* wire) const {
  if (size == 0 || closeSent_) return;
  frame(opBinary, bytes, size, wire);
}

void WsCodec::text(const std::string& text, std::string* wire) const {
  if (closeSent_) return;
  frame(opText, reinterpret_cast<const uint8_t*>(text.data()), text.size(), wire);
}

void WsCodec::ping(std::string* wire) const {
  if (closeSent_) return;
  frame(opPing, nullptr, 0, wire);
}

void WsCodec::close(uint16_t code, std::string* wire) {
  if (closeSent_) return;
  // The flag limits the connection to one close frame, whether we start the closing or answer the
  // peer's.
  closeSent_ = true;
  const uint8_t payload[2] = {uint8_t(code >> 8), uint8_t(code)};
  frame(opClose, payload, sizeof payload, wire);
}

bool WsCodec::beginFrame(std::string* wire) {
  fin_ = header_[0] & 0x80;
  opcode_ = header_[0] & 0x0f;
  bool masked = header_[1] & 0x80;
  uint64_t length = header_[1] & 0x7f;
  if (length == 126) {
    length = (uint64_t(header_[2]) << 8) | header_[3];
  } else if (length == 127) {
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | header_[2 + i];
  }
  bool control = opcode_ & 0x8;
  // A continuation is valid only while a message is open, and a new text or binary frame only
  // while none is. Control frames may come between fragments, so they leave inMessage_ alone.
  bool known = opcode_ == opContinuation || opcode_ == opText || opcode_ == opBinary || opcode_ == opClose ||
               opcode_ == opPing || opcode_ == opPong;
  // (no extension was agreed: the reserved bits stay clear)
  bool valid = known && masked && (header_[0] & 0x70) == 0 &&
               (control ? fin_ && length <= controlLimitBytes
                        : (opcode_ == opContinuation) == inMessage_);
  if (!valid) {
    close(closeProtocolError, wire);
    return false;
  }
  if (!control) {
    if (opcode_ != opContinuation) messageBytes_ = 0;
    // Subtracting keeps a huge 64-bit length from wrapping a sum. With a limit of 65536 and 60000
    // bytes counted, 5536 remain, so a fragment of 6000 is refused before its payload is read.
    if (length > messageLimitBytes_ - messageBytes_) {
      close(closeTooLarge, wire);
      return false;
    }
    messageBytes_ += size_t(length);
    inMessage_ = !fin_;
  }
  // The key is the header's last four bytes, so decode must reset headerHave_ only after this
  // call.
  std::memcpy(mask_, header_ + headerHave_ - 4, 4);
  payloadLeft_ = length;
  maskAt_ = 0;
  control_.clear();
  return true;
}

void WsCodec::endFrame(std::string* data, std::string* wire) {
  (void)data;
  switch (opcode_) {
    case opPing:
      if (!closeSent_) frame(opPong, reinterpret_cast<const uint8_t*>(control_.data()), control_.size(), wire);
      break;
    case opClose: {
      callerClosed_ = true;
      uint16_t code = closeNormal;
      if (control_.size() == 1) {
        code = closeProtocolError;
      } else if (control_.size() >= 2) {
        uint16_t told = uint16_t((uint8_t(control_[0]) << 8) | uint8_t(control_[1]));
        code = closeCodeValid(told) ? told : closeProtocolError;
      }
      close(code, wire);
      break;
    }
    default:
      break;  // a pong, or the end of a data frame
  }
}

void WsCodec::decode(const uint8_t* bytes, size_t size, std::string* data, std::string* wire) {
  size_t i = 0;
  while (i < size && !closeSent_) {
    if (state_ == State::header) {
      header_[headerHave_++] = bytes[i++];
      // Two bytes must be in before headerLength can read the second.
      if (headerHave_ < 2 || headerHave_ < headerLength(header_)) continue;
      if (!beginFrame(wire)) return;
      headerHave_ = 0;
      state_ = State::payload;
      // An empty frame must end here, since the payload branch waits for another input byte.
      if (payloadLeft_ == 0) {
        state_ = State::header;
        endFrame(data, wire);
      }
      continue;
    }
    size_t n = size_t(std::min<uint64_t>(payloadLeft_, size - i));
    std::string& to = (opcode_ & 0x8) ? control_ : *data;
    size_t at = to.size();
    to.append(reinterpret_cast<const char*>(bytes + i), n);
    // maskAt_ carries the key's position across calls: after 5 bytes, the next uses mask_[1].
    for (size_t k = 0; k < n; ++k) to[at + k] = char(uint8_t(to[at + k]) ^ mask_[(maskAt_ + k) & 3]);
    maskAt_ += n;
    payloadLeft_ -= n;
    i += n;
    if (payloadLeft_ == 0) {
      state_ = State::header;
      endFrame(data, wire);
    }
  }
}
