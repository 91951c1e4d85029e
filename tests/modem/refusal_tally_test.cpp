#include "modem/refusal_tally.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using std::string;

// A flood from one address: three lines, then one sum a minute; another address is told apart.
TEST(RefusalTally, TheFirstFewOfAMinuteAreShownAndTheRestSummed) {
  RefusalTally tally;
  int shown = 0;
  for (int i = 0; i < 315; ++i) shown += tally.refusalShown("192.0.2.7", 1000 + i);
  EXPECT_EQ(shown, 3);
  EXPECT_TRUE(tally.refusalShown("192.0.2.8", 2000));
  std::vector<string> lines;
  tally.takeSummaries(60999, &lines);
  EXPECT_TRUE(lines.empty());  // the minute is not over
  tally.takeSummaries(61000, &lines);
  EXPECT_EQ(lines, std::vector<string>{"refused 312 more connections from 192.0.2.7 in the last minute"});
  // A new minute: its first few are shown again; an address with nothing hidden sums nothing.
  EXPECT_TRUE(tally.refusalShown("192.0.2.7", 61001));
  lines.clear();
  tally.takeSummaries(62000, &lines);
  EXPECT_TRUE(lines.empty());
  tally.takeSummaries(200000, &lines);
  EXPECT_TRUE(lines.empty());
}

// Addresses past the limit share one count, so that a flood from many cannot grow the tally.
TEST(RefusalTally, AddressesPastTheLimitShareOneCount) {
  RefusalTally tally;
  for (size_t i = 0; i < RefusalTally::addressLimit; ++i)
    EXPECT_TRUE(tally.refusalShown("10.0." + std::to_string(i), 0));
  int shown = 0;
  for (int i = 0; i < 100; ++i) shown += tally.refusalShown("10.1." + std::to_string(i), 0);
  EXPECT_EQ(shown, RefusalTally::shownPerWindow);
  std::vector<string> lines;
  tally.takeSummaries(RefusalTally::windowMs, &lines);
  EXPECT_EQ(lines, std::vector<string>{"refused 97 more connections from other addresses in the last minute"});
}

}  // namespace
