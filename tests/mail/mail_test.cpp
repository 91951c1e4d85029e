/*
 * Runs the mail commands against a temporary drive C: and a fake caller's line, and checks both
 * the text sent and the files left behind. The command tests go through one helper that queues
 * timed keystrokes, calls the command and collects its output, while the path test calls its
 * function directly. The last two tests let several children append to, read or remove one mail
 * file at once. They then split what is left into messages and compare these with texts generated
 * again from the node and message numbers.
 */
#include "mail/mail.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/dosfs.h"
#include "platform/io.h"
#include "screen/console.h"
#include "screen/window.h"
#include "support/call_setup.h"
#include "support/child_processes.h"
#include "support/fake_line.h"
#include "support/fake_platform.h"
#include "support/temp_drive.h"

namespace {

namespace fs = std::filesystem;

const char* const twoMessages =
    "FROM: Sam Sysop on Thu Jan 02 14:05:09 1992\r\n\r\n\r\nfirst message\r\n.\r\n"
    "FROM: Sam Sysop on Thu Jan 02 14:06:09 1992\r\n\r\n\r\nsecond message\r\n.\r\n";

class MailTest : public ::testing::Test, public CallSetup {
 protected:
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
    // The order of these calls sets the account numbers the tests use: Guest is 0 and Sam is 1.
    // Sam's level equals the sysopLevel of 10 set above, which is just enough for the SysOp
    // functions; Guest's 0 is not.
    addAccount("Guest", "Caller", "GuestCal", 0);
    addAccount("Sam", "Sysop", "SamSysop", 10);
    call.currentUser = 0;
  }

  // The new account's index is the user count before the call. The names are copied without a
  // length check, so they must fit the account's fields.
  void addAccount(const char* first, const char* last, const char* mailName, int16_t level) {
    UserAccount& a = config.accounts[config.userCount++];
    std::strcpy(a.firstName, first);
    std::strcpy(a.lastName, last);
    std::strcpy(a.mailName, mailName);
    a.securityLevel = level;
  }

  // Binary mode keeps the CR LF pairs as given. A text-mode stream on Windows would write "\r\n"
  // as "\r\r\n", and the message end lines would no longer match.
  void write(const std::string& name, const std::string& text) {
    std::ofstream(fs::path(dir_) / name, std::ios::binary) << text;
  }
  bool exists(const std::string& name) { return fs::exists(fs::path(dir_) / name); }

  // Runs a command with the command line given; answers arrive one after another, each as the
  // host waits for input.
  std::string run(void (*command)(Call&), const char* commandLine, const std::string& input = "") {
    std::strcpy(call.response, commandLine);
    // Drops output left from an earlier run, so that the returned text comes from this command
    // alone.
    line_.takeSent();
    int64_t at = platform_.now + 1500;  // after the type-ahead purge of the first pause
    // Keys come 10 ms apart, but the one after an Enter waits 1500 ms so that it falls in the next
    // prompt. For "N\r\r" the N arrives at +1500 ms, its Enter at +1510 and the Enter for the
    // closing pause at +3010.
    for (char c : input) {
      line_.deliverAt(at, std::string(1, c));
      at += c == '\r' ? 1500 : 10;
    }
    command(call);
    return line_.takeSent();
  }

  // The declaration order matters: dir_ is bound to the path inside drive_, and line_ is built on
  // platform_, so drive_ and platform_ must come first.
  TempDrive drive_{"corvella-mail"};
  const std::string& dir_ = drive_.path();
  FakePlatform platform_;
  FakeLine line_{platform_};
};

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
    char path[96];
    EXPECT_EQ(mailFilePath(config, c.kind, c.account, path, sizeof path), c.path ? 0 : -1);
    EXPECT_STREQ(path, c.path ? c.path : "");
  }
  // C:\PUBLIC.CV needs 13 bytes with its terminator. A buffer of 8 must give -1 and an empty
  // string, not a cut-off path.
  char small[8];
  EXPECT_EQ(mailFilePath(config, MailKind::publicMail, 0, small, sizeof small), -1);
  EXPECT_STREQ(small, "");
}

TEST_F(MailTest, NoticesOnlyForMailThatExists) {
  EXPECT_EQ(run(showMailNotices, ""), "");  // no mail: nothing at all, no pause

  write("PUBLIC.CV", twoMessages);
  write("COMMENTS.CV", twoMessages);
  write("GUESTCAL.CV", twoMessages);
  std::string guest = run(showMailNotices, "", "\r");
  // The bell belongs to the personal mail notice. The sysop, who has no personal mail, gets the
  // public notice straight after the three line ends, without a bell.
  EXPECT_NE(guest.find("\r\n\r\n\r\n\a\t\t>>> You have Personal mail waiting! <<<"), std::string::npos);
  EXPECT_NE(guest.find("\t\t     There is Public mail to read"), std::string::npos);
  EXPECT_EQ(guest.find("SysOp Comments"), std::string::npos);  // not for a plain user
  EXPECT_NE(guest.find("Press <ENTER> to Continue..."), std::string::npos);

  call.currentUser = 1;
  call.expertMode = 1;  // the notices pause even in expert mode
  std::string sysop = run(showMailNotices, "", "\r");
  EXPECT_EQ(sysop.find("Personal mail waiting"), std::string::npos);
  EXPECT_NE(sysop.find("\r\n\r\n\r\n\t\t     There is Public mail to read"), std::string::npos);
  EXPECT_NE(sysop.find("\t\t   There are SysOp Comments to read"), std::string::npos);
  EXPECT_NE(sysop.find("Press <ENTER> to Continue..."), std::string::npos);
}

TEST_F(MailTest, ReadingByCommandLineAndMenu) {
  write("GUESTCAL.CV", twoMessages);
  // The first Enter takes the default Yes at the Continue question between the two messages; the
  // second ends the closing pause.
  std::string personal = run(readMail, "R P", "\r\r");
  EXPECT_NE(personal.find("first message"), std::string::npos);
  EXPECT_NE(personal.find("Continue? ({Y}/[N])"), std::string::npos);
  EXPECT_NE(personal.find("second message"), std::string::npos);
  EXPECT_EQ(personal.find("Select mail to read"), std::string::npos);
  EXPECT_STREQ(call.response, "");

  struct Case {
    const char* line;
    const char* input;
    const char* shows;
  };
  // These rows run as Guest, with only GUESTCAL.CV on the drive. That is why public mail is
  // missing and the comments are refused. The "RP" row needs one Enter more than "R P" above, to
  // confirm the p typed at the menu.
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
    // Both sides are truth values, so the menu must appear for "RP" and must stay away for the
    // other rows.
    EXPECT_EQ(std::string(c.line) == "RP", sent.find("Select mail to read :") != std::string::npos);
  }
}

TEST_F(MailTest, MenuTimeOutReturnsWithoutAPause) {
  // No keys are queued, so the menu's wait for an answer can only run out.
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
  // The rows build on each other and must keep their order: the refused and declined kills leave
  // the files in place, the "y" row deletes GUESTCAL.CV, and the row after it relies on that file
  // being gone.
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
    EXPECT_NE(sent.find(c.shows), std::string::npos) << sent;
    EXPECT_EQ(exists(c.file), c.remains);
  }
}

// The messages of a mail file text: each header line to its end line, whole; false when the text
// holds anything that is no whole message.
bool wholeMessages(const std::string& text, std::vector<std::string>* messages) {
  // The position of the end mark is that of the CR before the dot, so adding its 5 characters
  // gives the start of the next message. Empty text counts as whole and adds nothing. On false,
  // the list may already hold the messages found before the bad spot.
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n.\r\n", at);
    if (text.compare(at, 6, "FROM: ") != 0 || end == std::string::npos) return false;
    messages->push_back(text.substr(at, end + 5 - at));
    at = end + 5;
  }
  return true;
}

// The number makes each of a node's messages different, and the long run of one letter per node
// makes text mixed in from another node show up in the comparison.
std::string nodeMessage(int node, int number) {
  std::string body(300, char('a' + node % 26));
  return "FROM: Node " + std::to_string(node) + " on Thu Jan 02 14:05:09 1992\r\n\r\n\r\n#" +
         std::to_string(number) + " " + body + "\r\n.\r\n";
}

// Nodes saving to one recipient at the same moment, and one reading the file meanwhile: every
// message reaches the file whole and once, and the reader only ever sees whole messages.
TEST_F(MailTest, NodesSavingAtOnceKeepEveryMessage) {
  constexpr int savers = 8, saves = 10;
  // Indexes 0 to 7 save and index 8 reads. A child reports trouble by returning 1, which the
  // parent checks through the failure count.
  int failed = childrenRun(savers + 1, [&](int index) {
    if (index == savers) {
      // The reader: opens the file as the R command does while the others save.
      for (int i = 0; i < 200; ++i) {
        UniqueFile file(dosOpen("C:\\GUESTCAL.CV", "rb"));
        // The reader may come before the first save has made the file, so a failed open is skipped
        // and not counted as an error.
        if (!file) continue;
        std::string text;
        char block[4096];
        size_t n;
        while ((n = std::fread(block, 1, sizeof block, file.get())) > 0) text.append(block, n);
        std::vector<std::string> messages;
        if (!wholeMessages(text, &messages)) return 1;
      }
      return 0;
    }
    for (int s = 0; s < saves; ++s) {
      if (mailAppend("C:\\GUESTCAL.CV", nodeMessage(index, s)) != 0) return 1;
    }
    return 0;
  });
  EXPECT_EQ(failed, 0);
  std::vector<std::string> messages;
  ASSERT_TRUE(wholeMessages(drive_.read("GUESTCAL.CV"), &messages));
  // The total of 8 * 10 = 80, together with the count of one for each expected message below,
  // rules out extra or altered messages as well as lost ones.
  EXPECT_EQ(messages.size(), size_t(savers * saves));
  for (int node = 0; node < savers; ++node) {
    for (int s = 0; s < saves; ++s) {
      EXPECT_EQ(std::count(messages.begin(), messages.end(), nodeMessage(node, s)), 1) << node << " " << s;
    }
  }
  EXPECT_FALSE(exists("CORVELLA.MSG"));
}

// A kill while others save: what is left is whole messages, none twice, and of each node the
// messages it saved last, in order.
TEST_F(MailTest, KillWhileOthersSaveLeavesWholeMessages) {
  constexpr int savers = 4, saves = 20;
  int failed = childrenRun(savers + 1, [&](int index) {
    if (index == savers) {
      // The result is ignored, as a kill may well find no file: it can run before the first save
      // or straight after another kill.
      for (int k = 0; k < 20; ++k) mailRemove("C:\\GUESTCAL.CV");
      return 0;
    }
    for (int s = 0; s < saves; ++s) {
      if (mailAppend("C:\\GUESTCAL.CV", nodeMessage(index, s)) != 0) return 1;
    }
    return 0;
  });
  EXPECT_EQ(failed, 0);
  std::vector<std::string> messages;
  ASSERT_TRUE(wholeMessages(drive_.read("GUESTCAL.CV"), &messages));
  // Each node's messages that survive are its last ones, in order: a kill took the earlier ones
  // and brought none of them back.
  for (int node = 0; node < savers; ++node) {
    // The save numbers of this node's surviving messages, in file order.
    std::vector<int> kept;
    for (const std::string& m : messages) {
      for (int s = 0; s < saves; ++s)
        if (m == nodeMessage(node, s)) kept.push_back(s);
    }
    // The kept numbers must run without a gap up to the last save. With 3 of 20 kept they must be
    // 17, 18 and 19; a lost, doubled or returned message breaks the run. A node with nothing left
    // passes, since the last kill may come after its last save.
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i], saves - int(kept.size()) + int(i)) << node;
  }
}

}  // namespace
