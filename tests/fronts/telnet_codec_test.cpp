#include "fronts/telnet_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using std::string;

const string iac = "\xFF";
const string willBinary("\xFF\xFB\x00", 3), wontBinary("\xFF\xFC\x00", 3);
const string willTtype = "\xFF\xFB\x18", wontTtype = "\xFF\xFC\x18";
// The caller's answer to "send your terminal type" (RFC 1091): IS, then the name.
string ttypeIs(const string& name) { return string("\xFF\xFA\x18\x00", 4) + name + "\xFF\xF0"; }

// A codec past its offers, fed the caller's pieces one read at a time: what reached the host.
struct Fed {
  string data, wire;
};
Fed feed(TelnetCodec& codec, const std::vector<string>& pieces) {
  Fed fed;
  for (const string& piece : pieces)
    codec.decode(reinterpret_cast<const uint8_t*>(piece.data()), piece.size(), &fed.data, &fed.wire, 0);
  return fed;
}

TEST(TelnetCodec, OffersEchoSuppressGoAheadAndBinaryAndAsksForTheTerminalType) {
  TelnetCodec codec;
  string wire;
  codec.start(&wire);
  for (const string& offer : {string("\xFF\xFB\x01"), string("\xFF\xFB\x03"), willBinary, string("\xFF\xFD\x00", 3),
                              string("\xFF\xFD\x18")}) {
    SCOPED_TRACE(testing::PrintToString(offer));
    EXPECT_NE(wire.find(offer), string::npos);
  }
  EXPECT_FALSE(codec.terminalTypeTold());
}

// What the host gets of the caller's bytes: commands and negotiations taken out wherever the
// reads split them, IAC IAC one 0xFF, and a text-mode caller's line ends one CR.
TEST(TelnetCodec, TheCallersDataComesOutWithoutTheProtocol) {
  struct Case {
    const char* what;
    std::vector<string> pieces;
    string data;
  };
  const Case cases[] = {
      {"plain bytes", {"hello"}, "hello"},
      {"an escaped 0xFF", {"a" + iac + iac + "b"}, "a\xFF" "b"},
      {"the escape split between reads", {"a" + iac, iac + "b"}, "a\xFF" "b"},
      {"a command taken out", {"a" + iac + "\xF1" + "b"}, "ab"},
      {"a negotiation split between reads", {"x\xFF", "\xFB", "\x01y"}, "xy"},
      {"CR LF of a text-mode caller", {"one\r\ntwo\r\n"}, "one\rtwo\r"},
      {"CR NUL of a text-mode caller", {string("one\r\0two", 8)}, "one\rtwo"},
      {"CR LF split between reads", {"one\r", "\ntwo"}, "one\rtwo"},
      {"CR LF of a binary caller", {willBinary + "one\r\n"}, "one\r\n"},
      {"text mode again after WONT BINARY", {willBinary + "a\r\n" + wontBinary + "b\r\n"}, "a\r\nb\r"},
      {"a long subnegotiation given up", {string("\xFF\xFA\x18", 3) + string(600, 'q') + "tail"},
       string(600 - 512, 'q') + "tail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TelnetCodec codec;
    string offers;
    codec.start(&offers);
    EXPECT_EQ(feed(codec, c.pieces).data, c.data);
  }
}

TEST(TelnetCodec, EveryByteForTheCallerPassesWith0xFFDoubled) {
  TelnetCodec codec;
  string offers;
  codec.start(&offers);
  string all;
  for (int b = 0; b < 256; ++b) all.push_back(char(b));
  string wire;
  codec.encode(reinterpret_cast<const uint8_t*>(all.data()), all.size(), &wire);
  string expected = all.substr(0, 255) + "\xFF\xFF";
  EXPECT_EQ(wire, expected);
}

// The caller who will tell its terminal type is asked once; its first answer counts. One who
// will not is never asked, and has no type.
TEST(TelnetCodec, TheTerminalTypeIsTheFirstTheCallerTells) {
  {
    TelnetCodec codec;
    string offers;
    codec.start(&offers);
    Fed fed = feed(codec, {willTtype});
    EXPECT_EQ(fed.wire, string("\xFF\xFA\x18\x01\xFF\xF0", 6)) << "SEND asked";
    EXPECT_FALSE(codec.terminalTypeTold());
    fed = feed(codec, {ttypeIs("XTERM-256COLOR").substr(0, 6), ttypeIs("XTERM-256COLOR").substr(6) + "go"});
    EXPECT_TRUE(codec.terminalTypeTold());
    EXPECT_EQ(codec.terminalType(), "XTERM-256COLOR");
    EXPECT_EQ(fed.data, "go");
    feed(codec, {willTtype, ttypeIs("VT100")});
    EXPECT_EQ(codec.terminalType(), "XTERM-256COLOR");
  }
  {
    TelnetCodec codec;
    string offers;
    codec.start(&offers);
    Fed fed = feed(codec, {wontTtype + "go"});
    EXPECT_EQ(fed.wire, "");
    EXPECT_EQ(fed.data, "go");
    EXPECT_EQ(codec.terminalType(), "");
  }
}

}  // namespace
