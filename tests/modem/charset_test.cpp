#include "modem/charset.h"

#include <gtest/gtest.h>

namespace {

TEST(Charset, TheLocaleThatRulesIsTheFirstSet) {
  EXPECT_EQ(charsetLocale("", "", ""), "");
  EXPECT_EQ(charsetLocale("", "", "C.UTF-8"), "C.UTF-8");
  EXPECT_EQ(charsetLocale("", "de_DE.ISO-8859-1", "C.UTF-8"), "de_DE.ISO-8859-1");
  EXPECT_EQ(charsetLocale("C", "en_US.UTF-8", "C.UTF-8"), "C");
}

TEST(Charset, TerminalTypeAndLocaleChooseTheCallersCharacters) {
  struct Case {
    const char* type;
    const char* locale;
    bool utf8;
  } cases[] = {
      {"", "", false},
      {"ansi", "", false},
      {"ANSI-BBS", "", false},
      {"pcansi", "", false},
      {"syncterm", "", false},
      {"cp437", "", false},
      {"vt100", "", false},  // not known to speak UTF-8: untouched
      {"xterm-256color", "", true},
      {"XTERM", "", true},
      {"screen.xterm-256color", "", true},
      {"tmux-256color", "", true},
      {"rxvt-unicode", "", true},
      {"linux", "", true},
      {"vt220", "", true},
      {"putty", "", true},
      {"ansi", "C.UTF-8", true},         // the locale decides when it came
      {"xterm-256color", "C", false},
      {"xterm", "en_US.utf8", true},
      {"", "de_DE.UTF-8@euro", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " / " + c.locale);
    EXPECT_EQ(charsetCallerUtf8(c.type, c.locale), c.utf8);
  }
}

// The host's text toward a UTF-8 terminal and the caller's keys back, a character cut anywhere
// between reads; while off, every byte passes as it is.
TEST(CharsetFilter, TranslatesBothWaysOnlyWhileOn) {
  CharsetFilter filter;
  std::string host = "A\xC9\xCD\xBB\x82\x01\x7F", caller = "A\xE2\x95\x94\xE2\x95\x90\xE2\x95\x97\xC3\xA9\x01\x7F";
  std::string out = host;
  filter.toCaller(&out);
  EXPECT_EQ(out, host) << "off: untouched";
  filter.turn(true);
  filter.toCaller(&out);
  EXPECT_EQ(out, caller);
  for (size_t cut = 0; cut <= caller.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string back;
    auto* bytes = reinterpret_cast<const uint8_t*>(caller.data());
    filter.fromCaller(bytes, cut, &back);
    filter.fromCaller(bytes + cut, caller.size() - cut, &back);
    EXPECT_EQ(back, host);
  }
  std::string unknown;
  const std::string snowman = "\xE2\x98\x83|";
  filter.fromCaller(reinterpret_cast<const uint8_t*>(snowman.data()), snowman.size(), &unknown);
  EXPECT_EQ(unknown, "?|") << "no such character in CP437";
}

// A switch falls between two bytes: a character the caller left open when translation stops is
// not finished by what follows (the transfer's bytes), and those pass untouched.
TEST(CharsetFilter, ASwitchOffLeavesTheFollowingBytesUntouched) {
  CharsetFilter filter;
  filter.turn(true);
  std::string got;
  const std::string open = "x\xE2\x95";
  filter.fromCaller(reinterpret_cast<const uint8_t*>(open.data()), open.size(), &got);
  filter.turn(false);
  const std::string block = "\x90\x01\xFF\xFE";
  filter.fromCaller(reinterpret_cast<const uint8_t*>(block.data()), block.size(), &got);
  EXPECT_EQ(got, "x" + block);
  std::string toCaller = block;
  filter.toCaller(&toCaller);
  EXPECT_EQ(toCaller, block);
  filter.turn(true);
  got.clear();
  const std::string again = "\xC3\xA9";
  filter.fromCaller(reinterpret_cast<const uint8_t*>(again.data()), again.size(), &got);
  EXPECT_EQ(got, "\x82") << "on again, from a fresh start";
}

}  // namespace
