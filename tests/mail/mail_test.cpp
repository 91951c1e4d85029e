/*
 * Tests what a caller can do with stored mail: finding its file, being told about it, reading it
 * and deleting it. The tests put mail files straight into the host directory behind the temporary
 * drive, run a command with a command line and timed answers, and check the text sent and the
 * files that remain. Which files a user may touch follows from the current user's account and its
 * security level, so the tests switch call.currentUser between a plain caller and a sysop.
 */
#include "mail/mail.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dosfs.h"
#include "screen/console.h"
#include "screen/window.h"
#include "support/call_setup.h"
#include "support/fake_line.h"
#include "support/fake_platform.h"
#include "support/temp_drive.h"

namespace {

namespace fs = std::filesystem;

// Each message ends with a period alone on its line. Two of them are needed to see the question
// that comes between messages.
const char* const twoMessages =
    "FROM: Sam Sysop on Thu Jan 02 14:05:09 1992\r\n\r\n\r\nfirst message\r\n.\r\n"
    "FROM: Sam Sysop on Thu Jan 02 14:06:09 1992\r\n\r\n\r\nsecond message\r\n.\r\n";

class MailTest : public ::testing::Test, public CallSetup {
 protected:
  // Mail paths are built from bootDirectory, so it names the root of the drive where write() puts
  // its files. The sysop level of 10 is met exactly by Sam's account, while Guest stays below it
  // with 0.
  void SetUp() override {
    callOnBootDrive();
    ASSERT_EQ(prepareTables(config, 0, errorText), 0);
    consoleReset(screen);
    videoInit(screen);
    ASSERT_TRUE(drive_.ok());
    std::strcpy(config.bootDirectory, "C:\\");
    call.port = line_.port;
    config.sysopLevel = 10;
    config.eventHour = -1;
    addAccount("Guest", "Caller", "GuestCal", 0);
    addAccount("Sam", "Sysop", "SamSysop", 10);
    call.currentUser = 0;
  }

  // The calls number the accounts from 0 up, and the tests use those numbers for currentUser and
  // for the path of personal mail.
  void addAccount(const char* first, const char* last, const char* mailName, int16_t level) {
    UserAccount& a = config.accounts[config.userCount++];
    std::strcpy(a.firstName, first);
    std::strcpy(a.lastName, last);
    std::strcpy(a.mailName, mailName);
    a.securityLevel = level;
  }

  // The stream is a temporary, so the file is complete and closed when the statement ends. Binary
  // mode keeps the line ends as given.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(fs::path(dir_) / name, std::ios::binary) << text;
  }
  bool exists(const std::string& name) { return fs::exists(fs::path(dir_) / name); }

  // Runs a command with the command line given; answers arrive one after another, each as the
  // host waits for input.
  std::string run(void (*command)(Call&), const char* commandLine, const std::string& input = "") {
    // The command line is where a command looks for the kind of mail. An empty input leaves the
    // caller silent, which lets the first question time out.
    std::strcpy(call.response, commandLine);
    line_.takeSent();
    int64_t at = platform_.now + 1500;  // after the type-ahead purge of the first pause
    for (char c : input) {
      line_.deliverAt(at, std::string(1, c));
      at += c == '\r' ? 1500 : 10;
    }
    command(call);
    return line_.takeSent();
  }

  TempDrive drive_{"corvella-mail"};
  // Refers to the path held by drive_, so drive_ must be declared before it.
  const std::string& dir_ = drive_.path();
  FakePlatform platform_;
  FakeLine line_{platform_};
};

// A backslash is put between directory and name only where the directory lacks one: "C:\HOST" and
// "C:\HOST\" lead to the same place. The account number matters for personal mail alone, where the
// account's mail name becomes the file name in its own spelling.
TEST_F(MailTest, MailFilePathFollowsTheBootDirectory) {
  struct Case {
    const char* boot;
    MailKind kind;
    int account;
    const char* path;  // nullptr: no such file name
  };
  const Case cases[] = {
      {"C:\\", MailKind::publicMail, 0, "C:\\PUBLIC.CV"},
      {"C:\\HOST", MailKind::publicMail, 0, "C:\\HOST\\PUBLIC.CV"},
      {"C:\\HOST\\", MailKind::comments, 0, "C:\\HOST\\COMMENTS.CV"},
      {"C:\\", MailKind::personal, 1, "C:\\SamSysop.CV"},
      {"C:\\", MailKind::personal, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path ? c.path : "no account");
    std::strcpy(config.bootDirectory, c.boot);
    // Not initialised on purpose of the check below: on failure the function itself must leave an
    // empty string.
    char path[96];
    EXPECT_EQ(mailFilePath(config, c.kind, c.account, path, sizeof path), c.path ? 0 : -1);
    EXPECT_STREQ(path, c.path ? c.path : "");
  }
  // "C:\PUBLIC.CV" needs 13 bytes with its terminator. In 8 bytes the call must fail and leave no
  // partial path behind.
  char small[8];
  EXPECT_EQ(mailFilePath(config, MailKind::publicMail, 0, small, sizeof small), -1);
  EXPECT_STREQ(small, "");
}

TEST_F(MailTest, NoticesOnlyForMailThatExists) {
  EXPECT_EQ(run(showMailNotices, ""), "");  // no mail: nothing at all, no pause

  // GUESTCAL.CV is the personal mail of account 0, found through its mail name GuestCal. Sam has
  // no such file, which is why his notices begin with the public mail.
  write("PUBLIC.CV", twoMessages);
  write("COMMENTS.CV", twoMessages);
  write("GUESTCAL.CV", twoMessages);
  // The one carriage return answers the pause after the notices.
  std::string guest = run(showMailNotices, "", "\r");
  EXPECT_NE(guest.find("\r\n\r\n\r\n\a\t\t>>> You have Personal mail waiting! <<<"), std::string::npos);
  EXPECT_NE(guest.find("\t\t     There is Public mail to read"), std::string::npos);
  EXPECT_EQ(guest.find("SysOp Comments"), std::string::npos);  // not for a plain user
  EXPECT_NE(guest.find("Press <ENTER> to Continue..."), std::string::npos);

  call.currentUser = 1;
  call.expertMode = 1;  // the notices pause even in expert mode
  std::string sysop = run(showMailNotices, "", "\r");
  EXPECT_EQ(sysop.find("Personal mail waiting"), std::string::npos);
  // Without personal mail the blank lines come before the first notice that does apply, and the
  // bell is left out.
  EXPECT_NE(sysop.find("\r\n\r\n\r\n\t\t     There is Public mail to read"), std::string::npos);
  EXPECT_NE(sysop.find("\t\t   There are SysOp Comments to read"), std::string::npos);
  EXPECT_NE(sysop.find("Press <ENTER> to Continue..."), std::string::npos);
}

TEST_F(MailTest, ReadingByCommandLineAndMenu) {
  write("GUESTCAL.CV", twoMessages);
  // The first carriage return answers the question between the messages, where it means yes, and
  // the second one ends the final pause.
  std::string personal = run(readMail, "R P", "\r\r");
  EXPECT_NE(personal.find("first message"), std::string::npos);
  EXPECT_NE(personal.find("Continue? ({Y}/[N])"), std::string::npos);
  EXPECT_NE(personal.find("second message"), std::string::npos);
  EXPECT_EQ(personal.find("Select mail to read"), std::string::npos);
  // The command line must be used up, or its rest would be taken for the next command.
  EXPECT_STREQ(call.response, "");

  struct Case {
    const char* line;
    const char* input;
    const char* shows;
  };
  // The kind is read from the third character, behind the blank. "RP" does not reach that far, so
  // the menu asks, and its input starts with the answer p.
  const Case cases[] = {
      {"R X", "\r", nullptr},                                  // no kind: only the pause
      {"R U", "\r", "\t\tSorry - no public mail to read. "},
      {"R C", "\r", "\tSorry - Insufficient security level for SysOp function."},
      {"RP", "p\r\r\r", "first message"},                      // too short: the menu asks
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string sent = run(readMail, c.line, c.input);
    if (c.shows) {
      EXPECT_NE(sent.find(c.shows), std::string::npos) << sent;
    } else {
      EXPECT_EQ(sent.find("Sorry"), std::string::npos) << sent;
    }
    EXPECT_NE(sent.find("Press <ENTER> to Continue..."), std::string::npos);
    // The menu may appear for "RP" and for no other line, as the others already name a kind, if
    // not always a known one.
    EXPECT_EQ(std::string(c.line) == "RP", sent.find("Select mail to read :") != std::string::npos);
  }
}

// With no input the menu's question runs out. A pause would then wait for a caller who no longer
// answers, so the command returns at once.
TEST_F(MailTest, MenuTimeOutReturnsWithoutAPause) {
  std::string sent = run(readMail, "R");
  EXPECT_NE(sent.find("Select One : "), std::string::npos);
  EXPECT_EQ(sent.find("Press <ENTER>"), std::string::npos);
}

TEST_F(MailTest, KillingNeedsTheRankAndAYes) {
  write("PUBLIC.CV", twoMessages);
  write("GUESTCAL.CV", twoMessages);
  struct Case {
    const char* name;
    int16_t user;
    const char* line;
    const char* input;
    const char* file;
    bool remains;
    const char* shows;
  };
  // The order counts, because the cases share their files. Guest's mail survives the N, goes with
  // the y, and is then missing for the case after it. PUBLIC.CV outlives the plain user's attempt
  // so that the sysop can delete it last.
  const Case cases[] = {
      {"public by a plain user", 0, "K U", "\r", "PUBLIC.CV", true,
       "\tSorry - Insufficient security level for SysOp function."},
      {"own mail, answer N", 0, "K P", "N\r\r", "GUESTCAL.CV", true,
       "    Ready to delete ALL of your Personal mail.  Continue ([Y]/{N}) ? : "},
      {"own mail, answer y", 0, "K P", "y\r\r", "GUESTCAL.CV", false, "\t\t\t\tMail deleted. "},
      {"own mail again", 0, "K P", "\r", "GUESTCAL.CV", false, "\t\tNo Personal mail to delete."},
      {"public by the sysop", 1, "K U", "Y\r\r", "PUBLIC.CV", false, "\t\t\t\tMail deleted. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    call.currentUser = c.user;
    std::string sent = run(killMail, c.line, c.input);
    // A refusal or a missing file needs only the one key for the pause; where a question is asked,
    // the input answers that first.
    EXPECT_NE(sent.find(c.shows), std::string::npos) << sent;
    EXPECT_EQ(exists(c.file), c.remains);
  }
}

}  // namespace
