/*
 * Checks the conversion between the host's CP437 bytes and the caller's UTF-8 in both directions.
 * Sending works on whole strings, while receiving goes through a decoder that keeps an unfinished
 * character between calls.
 */
#include "platform/cp437.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string toUtf8(const std::string& cp437) {
  std::string out;
  cp437ToUtf8(reinterpret_cast<const uint8_t*>(cp437.data()), cp437.size(), &out);
  return out;
}

// Takes the decoder by reference, so a character begun in one call can be finished in the next.
std::string fromUtf8(Utf8ToCp437& decoder, const std::string& utf8) {
  std::string out;
  decoder.feed(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size(), &out);
  return out;
}

TEST(Cp437, ControlCodesAndAsciiPassTheUpperHalfBecomesUtf8) {
  EXPECT_EQ(toUtf8("\r\n\t\a\x1b[1mA~\x7f"), "\r\n\t\a\x1b[1mA~\x7f");
  EXPECT_EQ(toUtf8("\xc9\xcd\xbb"), "\u2554\u2550\u2557");  // a box's top
  EXPECT_EQ(toUtf8("\xb0\xdb"), "\u2591\u2588");             // shade and block
  EXPECT_EQ(toUtf8("\x81\xe1\xff"), "\u00fc\u00df\u00a0");   // u umlaut, sharp s, no-break space
}

// The way back can only work if no two of the 128 upper bytes share a Unicode character.
TEST(Cp437, EveryUpperByteComesBackFromItsUtf8) {
  std::string all;
  for (int c = 128; c < 256; ++c) all.push_back(char(c));
  Utf8ToCp437 decoder;
  EXPECT_EQ(fromUtf8(decoder, toUtf8(all)), all);
  for (int c = 128; c < 256; ++c) EXPECT_EQ(cp437UpperFromUnicode(cp437ToUnicode(uint8_t(c))), c) << c;
}

TEST(Cp437, CallersUtf8BecomesCp437) {
  struct Case {
    const char* what;
    std::string in;
    // A broken sequence yields one question mark, not one per byte, and the ASCII character that
    // cuts it short is kept.
    std::string out;
  } cases[] = {
      {"ASCII and control codes", "abc\r\x08\x7f", "abc\r\x08\x7f"},
      {"accented letters", "\u00e9t\u00e9", "\x82t\x82"},
      {"no such character in CP437", "\u20ac \U0001F600", "? ?"},
      {"a lower-half glyph is no control code", "\u263a", "?"},
      {"a lone continuation byte", "a\x80z", "a?z"},
      {"a sequence cut short by ASCII", "\xc3z", "?z"},
      {"overlong slash", "\xc0\xaf", "?"},
      {"a surrogate", "\xed\xa0\x80", "?"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "?"},
      {"bytes no UTF-8 has", "\xfe\xff", "??"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Utf8ToCp437 decoder;
    EXPECT_EQ(fromUtf8(decoder, c.in), c.out);
  }
}

TEST(Cp437, ACharacterSplitAcrossReadsIsJoined) {
  Utf8ToCp437 decoder;
  EXPECT_EQ(fromUtf8(decoder, "x\xe2"), "x");
  // Two of three bytes are in, so nothing may come out yet.
  EXPECT_EQ(fromUtf8(decoder, "\x96"), "");
  EXPECT_EQ(fromUtf8(decoder, "\x88y"), "\xdby");  // U+2588 full block
}

}  // namespace
