/*
 * Checks in-place upper-casing with the length it returns, and the 24-character date and time text
 * built from the wall clock that the fake platform supplies.
 */
#include "config/strings.h"

#include <gtest/gtest.h>

#include <cstring>

#include "support/fake_platform.h"

namespace {

TEST(Strings, UpperCaseInPlace) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"report.txt", "REPORT.TXT"},
      {"", ""},
      {"MiXeD 123 az{`@[", "MIXED 123 AZ{`@["},
      {"\xe4\xfc", "\xe4\xfc"},  // only a..z change
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char text[32];
    std::strcpy(text, c.in);
    // The return value is the length of the text, so the empty string gives 0.
    EXPECT_EQ(upperCaseInPlace(text), int(std::strlen(c.in)));
    EXPECT_STREQ(text, c.out);
  }
}

TEST(Strings, DateTimeText) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* text;
  };
  const Case cases[] = {
      {1992, 1, 2, 14, 5, 9, "Thu Jan 02 14:05:09 1992"},
      {2000, 2, 29, 0, 0, 0, "Tue Feb 29 00:00:00 2000"},
      {2026, 12, 20, 23, 59, 59, "Sun Dec 20 23:59:59 2026"},
  };
  FakePlatform fake;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fake.setWall(c.year, c.month, c.day, c.hour, c.minute, c.second);
    char text[40];
    EXPECT_EQ(dateTimeText(text, sizeof text), 24);
    EXPECT_STREQ(text, c.text);
  }
  char small[8];
  fake.setWall(1992, 1, 2, 14, 5, 9);
  // Eight bytes hold seven characters and the terminator, so the text is cut to "Thu Jan" and 7,
  // the length stored, is returned.
  EXPECT_EQ(dateTimeText(small, sizeof small), 7);
  EXPECT_STREQ(small, "Thu Jan");
}

}  // namespace
