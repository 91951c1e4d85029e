/*
 * Checks how a caller's character set is chosen: first which of three locale settings rules, then
 * whether that locale or, without one, the terminal type means UTF-8.
 */
#include "serial/charset.h"

#include <gtest/gtest.h>

namespace {

TEST(Charset, TheLocaleThatRulesIsTheFirstSet) {
  EXPECT_EQ(charsetLocale("", "", ""), "");
  EXPECT_EQ(charsetLocale("", "", "C.UTF-8"), "C.UTF-8");
  EXPECT_EQ(charsetLocale("", "de_DE.ISO-8859-1", "C.UTF-8"), "de_DE.ISO-8859-1");
  // A plain "C" counts as set, so it wins over the UTF-8 locales after it; only empty strings are
  // passed over.
  EXPECT_EQ(charsetLocale("C", "en_US.UTF-8", "C.UTF-8"), "C");
}

TEST(Charset, TerminalTypeAndLocaleChooseTheCallersCharacters) {
  struct Case {
    const char* type;
    // Empty means no locale came, so the type alone decides; otherwise "xterm-256color" with "C"
    // is false.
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

}  // namespace
