/*
 * Drives a WsCodec purely in memory, with no socket or thread. Small builders make frames as a
 * caller would send them, and feed() passes them to decode() in chosen pieces, gathering what goes
 * to the host and what goes back to the caller. One table checks that direction, including the
 * closed state afterwards; a second test checks frames made by encode(), text(), ping() and
 * close(). A codec keeps state between calls, so each table case gets a fresh one.
 */
#include "fronts/ws_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using std::string;

// A frame as a client sends it: masked unless told otherwise, the shortest length form.
string clientFrame(uint8_t first, const string& payload, bool masked = true) {
  // The first byte holds the final flag in its top bit and the opcode in its low four: 0x82 is a
  // whole binary message, 0x02 the start of a fragmented one.
  string frame(1, char(first));
  size_t n = payload.size();
  char maskBit = masked ? char(0x80) : 0;
  if (n < 126) {
    frame += char(maskBit | char(n));
  } else if (n < 65536) {
    // 126 announces a two-byte length, high byte first: 300 goes out as 01 2c.
    frame += char(maskBit | 126);
    frame += char(n >> 8);
    frame += char(n);
  } else {
    frame += char(maskBit | 127);
    // Eight length bytes, highest first: 70000 becomes 00 00 00 00 00 01 11 70. The widening to 64
    // bits keeps a shift of 56 defined whatever the size of size_t.
    for (int shift = 56; shift >= 0; shift -= 8) frame += char(uint64_t(n) >> shift);
  }
  const char mask[4] = {0x37, char(0xfa), 0x21, 0x3d};
  // An unmasked frame carries neither the mask bit nor the four key bytes, so its payload follows
  // the length directly.
  if (masked) frame.append(mask, 4);
  for (size_t i = 0; i < n; ++i) frame += masked ? char(payload[i] ^ mask[i % 4]) : payload[i];
  return frame;
}
string binary(const string& payload) { return clientFrame(0x82, payload); }
// Close codes travel high byte first: 1009 is 03 f1.
string codeOf(uint16_t code) { return string(1, char(code >> 8)) + char(code & 0xff); }
// Ours, unmasked, and the caller's.
string closeOf(uint16_t code) { return string("\x88\x02", 2) + codeOf(code); }
string callerClose(uint16_t code) { return clientFrame(0x88, codeOf(code)); }

struct Fed {
  string data, wire;
};
// The codec and both strings last across all pieces, so a frame cut anywhere has to be resumed by
// the next decode().
Fed feed(WsCodec& codec, const std::vector<string>& pieces) {
  Fed fed;
  for (const string& piece : pieces)
    codec.decode(reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), &fed.data, &fed.wire);
  return fed;
}

// Every byte of the input a read of its own.
std::vector<string> byteByByte(const string& input) {
  std::vector<string> pieces;
  // The count-and-character form keeps a zero byte as a piece of length one.
  for (char c : input) pieces.emplace_back(1, c);
  return pieces;
}

// What the caller's frames give the host, what goes back to him, and whether the call is closed.
TEST(WsCodec, TheCallersFramesComeOutAsHisBytesAndTheProtocolIsAnswered) {
  const string big(70000, 'q');
  struct Case {
    const char* what;
    std::vector<string> pieces;
    string data, wire;
    bool closed, callerClosed;
    // Cases that give no limit get 100; the 300 and 70000 byte messages need a higher one to test
    // their length forms.
    size_t limit = 100;  // the message limit
  };
  // callerClosed is true only where the caller sent a close frame, even a malformed one; other
  // protocol errors set closed alone. Payload is delivered as fragments arrive: with 60 + 60 bytes
  // against 100, the first 60 reach the host before the second frame brings 1009.
  const Case cases[] = {
      {"a binary message", {binary("hello")}, "hello", "", false, false},
      {"a text message is bytes as well", {clientFrame(0x81, "hi")}, "hi", "", false, false},
      {"two messages in one read", {binary("ab") + binary("cd")}, "abcd", "", false, false},
      {"a message split byte by byte", byteByByte(binary("split up")), "split up", "", false, false},
      {"a 16-bit length", {binary(string(300, 'x'))}, string(300, 'x'), "", false, false, 1000},
      {"a 64-bit length", {binary(big)}, big, "", false, false, 100000},
      {"a fragmented message", {clientFrame(0x02, "ab") + clientFrame(0x00, "c") + clientFrame(0x80, "d")}, "abcd", "",
       false, false},
      {"a ping inside a fragmented message is answered with its payload",
       {clientFrame(0x02, "ab") + clientFrame(0x89, "xyz") + clientFrame(0x80, "cd")}, "abcd", "\x8a\x03xyz", false,
       false},
      {"a ping split between reads", byteByByte(clientFrame(0x89, "p")), "", "\x8a\x01p", false, false},
      {"a pong is taken silently", {clientFrame(0x8a, "") + binary("a")}, "a", "", false, false},
      {"a close is answered with its code and ends what is taken",
       {binary("a") + callerClose(1001) + binary("after")}, "a", closeOf(1001), true, true},
      {"a close without a code is answered 1000", {clientFrame(0x88, "")}, "", closeOf(1000), true, true},
      {"a close with a code no peer may send", {callerClose(1005)}, "", closeOf(1002), true, true},
      {"a close with one byte of payload", {clientFrame(0x88, "x")}, "", closeOf(1002), true, true},
      {"an unmasked frame", {clientFrame(0x82, "abc", false)}, "", closeOf(1002), true, false},
      {"a reserved bit", {clientFrame(0xc2, "abc")}, "", closeOf(1002), true, false},
      {"an unknown opcode", {clientFrame(0x83, "abc")}, "", closeOf(1002), true, false},
      {"a continuation without a message", {clientFrame(0x80, "abc")}, "", closeOf(1002), true, false},
      {"a new message inside a fragmented one", {clientFrame(0x02, "ab") + binary("cd")}, "ab", closeOf(1002), true,
       false},
      {"a fragmented ping", {clientFrame(0x09, "p")}, "", closeOf(1002), true, false},
      {"a ping over 125 bytes", {clientFrame(0x89, string(126, 'p'))}, "", closeOf(1002), true, false},
      {"a message at the limit", {binary(string(100, 'm'))}, string(100, 'm'), "", false, false},
      {"a message over the limit, before its payload", {binary(string(101, 'm'))}, "", closeOf(1009), true, false},
      {"fragments over the limit together",
       {clientFrame(0x02, string(60, 'f')) + clientFrame(0x80, string(60, 'g'))}, string(60, 'f'), closeOf(1009),
       true, false},
      {"a limit for each message, not for the call", {binary(string(100, 'a')) + binary(string(100, 'b'))},
       string(100, 'a') + string(100, 'b'), "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WsCodec codec(c.limit);
    Fed fed = feed(codec, c.pieces);
    // Compared as a bool so that a failure prints a size and 40 bytes, not a payload of up to
    // 70000.
    EXPECT_TRUE(fed.data == c.data) << fed.data.size() << " bytes: " << fed.data.substr(0, 40);
    EXPECT_EQ(fed.wire, c.wire);
    EXPECT_EQ(codec.closed(), c.closed);
    EXPECT_EQ(codec.callerClosed(), c.callerClosed);
  }
}

// Toward the caller: one unmasked binary frame a piece, in the length form its size needs; the
// close once, and nothing after it.
TEST(WsCodec, TheHostsBytesGoOutAsUnmaskedBinaryFrames) {
  struct Case {
    size_t size;
    string header;
  };
  // Headers containing zero bytes are given an explicit length, since a plain literal would end at
  // the first zero.
  const Case cases[] = {
      {1, "\x82\x01"},
      {125, "\x82\x7d"},
      {126, string("\x82\x7e\x00\x7e", 4)},
      {65535, "\x82\x7e\xff\xff"},
      {65536, string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // The limit of 100 binds only incoming messages: payloads of up to 65536 bytes are still
    // encoded whole.
    WsCodec codec(100);
    string payload(c.size, 'z'), wire;
    codec.encode(reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &wire);
    EXPECT_EQ(wire, c.header + payload);
  }
  WsCodec codec(100);
  string wire;
  // Empty input must produce no frame at all, not one of length zero.
  codec.encode(nullptr, 0, &wire);
  codec.text("BUSY", &wire);
  codec.ping(&wire);
  codec.close(WsCodec::closeNormal, &wire);
  // The first close wins: this second code, the late bytes and the last ping must add nothing to
  // the wire.
  codec.close(WsCodec::closeTooLarge, &wire);
  codec.encode(reinterpret_cast<const uint8_t*>("late"), 4, &wire);
  codec.ping(&wire);
  // The literal is split because B is a hex digit and would otherwise be read as part of the \x04
  // escape. The length 8 keeps the ping's zero length byte.
  EXPECT_EQ(wire, string("\x81\x04" "BUSY" "\x89\x00", 8) + closeOf(1000));
}

}  // namespace
