/*
 * Drives logon and showUserList with simulated callers and checks the result, the text sent and
 * the activity log. Remote callers type through a fake line at set times on the simulated clock,
 * local ones through the platform's keyboard queue. The fixture fills a small account table whose
 * order matters, because a successful logon returns the index of the account. The user list tests
 * reuse the fixture but replace the table with numbered accounts.
 */
#include "services/logon.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"
#include "platform/dosfs.h"
#include "screen/console.h"
#include "support/call_setup.h"
#include "support/fake_line.h"
#include "support/fake_platform.h"
#include "support/temp_drive.h"

namespace fs = std::filesystem;

namespace {

// Comparing at most the prefix's length means that a text shorter than the prefix is simply
// unequal and raises no error.
bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// Appends at userCount, so the order of the calls gives the account indexes. The strings are
// copied without a length check and must fit their fields.
void addAccount(Config& config, const char* first, const char* last, const char* password, int16_t level) {
  UserAccount& account = config.accounts[config.userCount++];
  std::strcpy(account.firstName, first);
  std::strcpy(account.lastName, last);
  std::strcpy(account.password, password);
  account.securityLevel = level;
}

// A caller on the fake line, a boot directory of its own as drive C: for the activity log.
class LogonTest : public ::testing::Test, public CallSetup {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.ok());
    callOnBootDrive();
    // The speed shows up again in the log, as in "on at 2400 on".
    call.connectSpeed = 2400;
    call.currentUser = -1;
    addAccount(config, "John", "Smith", "secret", 5);    // 0
    addAccount(config, "Bob", "Ray", "pw1", 3);           // 1
    addAccount(config, "John", "Smith", "other", 7);     // 2: the same names later in the table
    addAccount(config, "Eve", "Long", "abcdefgh", 1);    // 3: a password of the full 8 characters
    addAccount(config, "Maximiliananton", "X", "p", 1);  // 4: a first name of the full 15 characters
    consoleReset(screen);
    line_ = std::make_unique<FakeLine>(platform_);
    call.port = line_->port;
  }
  void TearDown() override {
    line_.reset();
    logReset(log);
  }

  // Lines typed by the caller, one every 2 seconds after the logon's purge of type-ahead.
  void typeLines(const std::vector<std::string>& lines) {
    // Times count from the present clock, since it runs on from one table row to the next; fixed
    // times would already be past in the later rows.
    int64_t at = platform_.now + 2000;
    for (const std::string& l : lines) {
      line_->deliverAt(at, l);
      at += 2000;
    }
  }
  std::string read(const char* name) {
    std::ifstream in(boot_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The search moves on by a single character after a match, so overlapping matches would count
  // too.
  static int occurrences(const std::string& text, const std::string& what) {
    int count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
  }

  FakePlatform platform_;
  std::unique_ptr<FakeLine> line_;
  ActivityLog log;
  TempDrive drive_{"corvella-logon"};
  // This refers to the path inside drive_, so drive_ has to be declared first: members are
  // initialised in the order of their declaration.
  const std::string& boot_ = drive_.path();
};

TEST_F(LogonTest, RemoteLogons) {
  struct Row {
    const char* name;
    std::vector<std::string> lines;
    int16_t result;
    int lastNamePrompts;
    int passwordPrompts;
    const char* message;  // nullptr: none
  };
  const std::string word60(60, 'a');
  // The prompt counts show which words were taken from earlier input: "bob" and then "ray pw1"
  // asks for the last name once and for the password not at all. An unknown name and a wrong
  // password give different messages. JOHN SMITH matches accounts 0 and 2, and only the password
  // of account 2 is accepted. Overlong words must not be cut to fit: "maximilianantonx" has 16
  // letters and would become account 4 if its last one were dropped.
  const Row rows[] = {
      {"all three typed ahead", {"bob ray pw1\r"}, 1, 0, 0, nullptr},
      {"first name alone", {"bob\r", "ray\r", "pw1\r"}, 1, 1, 1, nullptr},
      {"last name and password together", {"bob\r", "ray pw1\r"}, 1, 1, 0, nullptr},
      {"any mix of case", {"BOB rAY PW1\r"}, 1, 0, 0, nullptr},
      {"separators between the words", {"  bob,ray.pw1\r"}, 1, 0, 0, nullptr},
      {"the later of two accounts wins", {"JOHN SMITH OTHER\r"}, 2, 0, 0, nullptr},
      {"the earlier one is not reached", {"john smith secret\r"}, -1, 0, 0, "\t\tInvalid Logon!!"},
      {"empty first name asks again", {"\r", "\r", "bob ray pw1\r"}, 1, 0, 0, nullptr},
      {"two hyphens are no name", {"--\r", "ray\r"}, -1, 1, 0, "\tSorry - you are not registered here!"},
      {"no such account", {"nobody here\r"}, -1, 0, 0, "\tSorry - you are not registered here!"},
      {"wrong password", {"bob ray nope\r"}, -1, 0, 0, "\t\tInvalid Logon!!"},
      {"full-width password", {"eve long ABCDEFGH\r"}, 3, 0, 0, nullptr},
      {"password one longer than the field", {"eve long abcdefghi\r"}, -1, 0, 0, "\t\tInvalid Logon!!"},
      {"typed password one longer than the field", {"eve long\r", "abcdefghi\r"}, -1, 0, 1, "\t\tInvalid Logon!!"},
      {"first name one longer than the field", {"maximilianantonx x p\r"}, -1, 0, 0,
       "\tSorry - you are not registered here!"},
      {"a 60-character word", {word60 + "\r", word60 + "\r"}, -1, 1, 0, "\tSorry - you are not registered here!"},
      {"silence at the first name", {}, -1, 0, 0, nullptr},
      {"silence at the password", {"bob ray\r"}, -1, 0, 1, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    typeLines(row.lines);
    EXPECT_EQ(logon(call, log), row.result);
    // The output is taken once per row, and the check of its beginning relies on it holding
    // nothing from the row before.
    std::string out = line_->takeSent();
    EXPECT_PRED2(startsWith, out, "\r\n    Enter First Name : ");
    EXPECT_EQ(occurrences(out, "Enter Last Name  : "), row.lastNamePrompts);
    EXPECT_EQ(occurrences(out, "Enter Password : "), row.passwordPrompts);
    if (row.message) {
      EXPECT_NE(out.find(row.message), std::string::npos);
    }
    // The password never shows: what is typed at its prompt is echoed as asterisks.
    if (row.passwordPrompts) {
      EXPECT_EQ(out.find("abcdefghi"), std::string::npos);
    }
  }
}

TEST_F(LogonTest, RepeatedFirstNamePromptIsEndedOnlyByTheTimeOut) {
  typeLines({"\r", "\r"});
  EXPECT_EQ(logon(call, log), -1);
  // The first prompt and the two empty answers make three prompts; the third gets no answer, and
  // the logon ends at the time-out of 60 seconds.
  EXPECT_EQ(occurrences(line_->takeSent(), "Enter First Name : "), 3);
  EXPECT_GE(platform_.now, 60000);
}

// At the local keyboard an empty first name ends the logon with -2, whether Enter was pressed or
// nothing came, while a remote caller who presses Enter is asked again. A full logon afterwards
// shows that the earlier results leave nothing behind that blocks it.
TEST_F(LogonTest, EmptyFirstNameAtALocalLogon) {
  call.localLogon = 1;
  struct Row {
    const char* name;
    const char* keys;
  };
  const Row rows[] = {{"Enter", "\r"}, {"silence", ""}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform_.typeKeys(row.keys);
    EXPECT_EQ(logon(call, log), -2);
  }
  platform_.typeKeys("Bob Ray pw1\r");
  EXPECT_EQ(logon(call, log), 1);
  // A local logon writes nothing to the line, even though a port is set.
  EXPECT_EQ(line_->takeSent(), "");
}

TEST_F(LogonTest, FailedLogonsAreLoggedWithoutWhatWasTyped) {
  config.logEnabled = 1;
  struct Row {
    const char* name;
    std::vector<std::string> lines;
    std::string log;  // a pattern
  };
  // The seconds are left open in the pattern because the simulated clock advances from row to row.
  const std::string stamp = "Thu Jan 02 14:05:\\d\\d 1992\n";
  const Row rows[] = {
      {"no such account", {"nobody here\r"}, "\nNOBODY HERE on at 2400 on " + stamp + "\tNo such user account!\n"},
      {"wrong password", {"bob ray nope\r"}, "\nBOB RAY on at 2400 on " + stamp + "\tPassword failure!\n"},
      {"password typed at its prompt", {"bob\r", "ray\r", "nope\r"},
       "\nBOB RAY on at 2400 on " + stamp + "\tPassword failure!\n"},
      // The working copy is closed and merged: the call does not run into the next one.
      {"silence at the password", {"bob ray\r"}, "\nBOB RAY on at 2400 on " + stamp},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The pattern has to match the whole log file, so the entry of the previous row must be gone
    // first.
    fs::remove(boot_ + "/CORVELLA.LOG");
    typeLines(row.lines);
    EXPECT_EQ(logon(call, log), -1);
    // From here to the end of the loop body this string hides the fixture's log, which the logon
    // call above still uses.
    std::string log = read("CORVELLA.LOG");
    // regex_match covers the full text, so an added line or a typed password anywhere in the log
    // makes the row fail.
    EXPECT_TRUE(std::regex_match(log, std::regex(row.log))) << log;
    EXPECT_FALSE(fs::exists(boot_ + "/CORVELLA.TMP"));
  }
}

// After a failed logon the entry ends up in CORVELLA.LOG and the working copy is gone; after a
// successful one the entry stays in CORVELLA.TMP and no CORVELLA.LOG exists yet.
TEST_F(LogonTest, SuccessfulLogonKeepsTheWorkingCopyOpen) {
  config.logEnabled = 1;
  typeLines({"bob ray pw1\r"});
  EXPECT_EQ(logon(call, log), 1);
  EXPECT_TRUE(std::regex_match(read("CORVELLA.TMP"), std::regex("\nBOB RAY on at 2400 on Thu Jan 02 14:05:\\d\\d 1992\n")));
  EXPECT_FALSE(fs::exists(boot_ + "/CORVELLA.LOG"));
}

class UserListTest : public LogonTest {
 protected:
  // Setting the count to 0 makes the new accounts overwrite the fixture's own from the start. The
  // numbers begin at 10, giving First10, First11 and so on.
  void fill(int count) {
    config.userCount = 0;
    for (int i = 0; i < count; ++i) {
      std::string first = "First" + std::to_string(10 + i);
      addAccount(config, first.c_str(), "Last", "pw", 5);
    }
    call.currentUser = 0;
  }
};

TEST_F(UserListTest, ListAsksAfterTheTwentyFirstLine) {
  struct Row {
    const char* name;
    int accounts;
    std::vector<std::string> answers;
    std::vector<int> asksAfter;
    int shown;
  };
  // Once 21 names are shown, a question comes before each further name: 25 accounts give questions
  // after 21, 22, 23 and 24 and none after the last. With exactly 21 accounts nothing is left to
  // ask about.
  const Row rows[] = {
      {"25 accounts", 25, {"\r", "\r", "\r", "\r"}, {21, 22, 23, 24}, 25},
      {"21 accounts", 21, {}, {}, 21},
      {"N at the first question", 25, {"n\r"}, {21}, 21},
  };
  call.expertMode = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fill(row.accounts);
    int64_t at = platform_.now;
    // The answers lie 5 seconds apart so that each arrives after its own question and is not lost
    // as type-ahead.
    for (const std::string& answer : row.answers) line_->deliverAt(at += 5000, answer);
    showUserList(call);
    std::string out = line_->takeSent();
    EXPECT_PRED2(startsWith, out, "\r\n\r\n\r\n\t\tCurrent User list : \r\n");
    EXPECT_NE(out.find("\t\tFirst10 Last\r\n"), std::string::npos);
    std::vector<int> asks;
    for (size_t p = out.find("Continue? ({Y}/[N]) "); p != std::string::npos; p = out.find("Continue?", p + 1)) {
      // Counts the names listed before this question, which gives the numbers compared with
      // asksAfter.
      asks.push_back(occurrences(out.substr(0, p), " Last\r\n"));
    }
    EXPECT_EQ(asks, row.asksAfter);
    EXPECT_EQ(occurrences(out, " Last\r\n"), row.shown);
  }
}

TEST_F(UserListTest, LevelBelowViewLevelIsRefused) {
  fill(3);
  // The caller is account 0, so this is the level measured against viewLevel: 2 is below 3, and no
  // name may be shown.
  config.accounts[0].securityLevel = 2;
  config.viewLevel = 3;
  struct Row {
    const char* name;
    int16_t expert;
    bool pause;
  };
  const Row rows[] = {{"novice", 0, true}, {"expert", 1, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    call.expertMode = row.expert;
    showUserList(call);
    std::string out = line_->takeSent();
    EXPECT_PRED2(startsWith, out, "\r\n\r\n\r\n\a\tSorry! Insufficient security to view User list.\r\n\r\n");
    EXPECT_EQ(out.find("First10"), std::string::npos);
    // The refusal is followed by a pause for a novice and by none for an expert.
    EXPECT_EQ(out.find("Press <ENTER> to Continue...") != std::string::npos, row.pause);
  }
}

}  // namespace
