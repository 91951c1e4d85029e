/*
 * Checks the text displays, questions and file name rules a caller meets, using a fake line and a
 * fake clock. Answers are scheduled with deliver or deliverAt before the call that will want them;
 * afterwards sent() hands over what reached the caller and empties it, so the next check starts
 * clean. Files are written to a temporary directory that the code under test sees as drive C:.
 * Waits of minutes pass on the fake clock, and tests that loop over rows count their times from
 * its current value because it is not set back.
 */
#include "services/prompts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/hostfiles.h"
#include "platform/dosfs.h"
#include "screen/console.h"
#include "support/call_setup.h"
#include "support/fake_line.h"
#include "support/fake_platform.h"
#include "support/temp_drive.h"

namespace fs = std::filesystem;

namespace {

// A text shorter than the prefix simply does not match; compare stops at its end.
bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// A caller on the fake line, a boot directory of its own as drive C:.
class PromptsTest : public ::testing::Test, public CallSetup {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.ok());
    callOnBootDrive();
    consoleReset(screen);
    line_ = std::make_unique<FakeLine>(platform_);
    // The call only borrows the port. The fake line owns it and has to outlive its use.
    call.port = line_->port;
  }
  void TearDown() override { line_.reset(); }

  void write(const std::string& name, const std::string& text) { drive_.write(name, text); }
  std::string sent() { return line_->takeSent(); }

  // For each occurrence of prompt: how many occurrences of marker came before it.
  static std::vector<int> markersBeforePrompts(const std::string& text, const std::string& marker,
                                               const std::string& prompt) {
    std::vector<int> counts;
    for (size_t at = text.find(prompt); at != std::string::npos; at = text.find(prompt, at + 1)) {
      int count = 0;
      for (size_t m = text.find(marker); m != std::string::npos && m < at; m = text.find(marker, m + 1)) ++count;
      counts.push_back(count);
    }
    return counts;
  }
  static int occurrences(const std::string& text, const std::string& what) {
    int count = 0;
    // The search moves on by one character, so overlapping finds count: "\r\n\r\n" occurs twice in
    // three line ends.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
    return count;
  }
  // Numbers start at 101, so "L1" marks each line as long as count stays below 100. Width must be
  // at least 4, the length of "L101", or the fill length would wrap round. With a width of 10 the
  // first line is "L101xxxxxx".
  static std::string numberedLines(int count, int width, bool lastLineEnd = true) {
    std::string text;
    for (int i = 1; i <= count; ++i) {
      std::string line = "L" + std::to_string(100 + i);
      line += std::string(size_t(width) - line.size(), 'x');
      text += line;
      if (i < count || lastLineEnd) text += "\n";
    }
    return text;
  }

  FakePlatform platform_;
  std::unique_ptr<FakeLine> line_;
  // Declared before boot_, which refers to its path: members are initialised in the order of
  // declaration.
  TempDrive drive_{"corvella-prompts"};
  const std::string& boot_ = drive_.path();
};

TEST_F(PromptsTest, PlainFilePausesAfterEvery21LinesAndShowsAnUnendedLastLine) {
  write("CORVELLA.WEL", numberedLines(45, 10, false));
  EXPECT_EQ(showTextFile(call, "CORVELLA.WEL", textModePlain), 0);
  std::string out = sent();
  // 45 lines pause after 21 and 42, and the last three end without a prompt. The marker includes
  // the line end before "L1", so the CR LF sent ahead of the file makes the first line count too.
  EXPECT_EQ(markersBeforePrompts(out, "\r\nL1", "Press <ENTER> to Continue..."), (std::vector<int>{21, 42}));
  EXPECT_PRED2(startsWith, out, "\r\n");
  // Twelve characters are the ten of the last line and a CR LF that the file itself does not have.
  EXPECT_EQ(out.substr(out.size() - 12), "L145xxxxxx\r\n");
  EXPECT_EQ(call.response[0], 0);
}

TEST_F(PromptsTest, MissingDisplayFileWritesNothing) {
  EXPECT_EQ(showTextFile(call, "CORVELLA.BUL", textModePlain), -1);
  EXPECT_EQ(sent(), "");
}

TEST_F(PromptsTest, LongLinesAndCrLfFilesShowEveryCharacterOnce) {
  // 300 characters come in pieces of 255 and 45; the line end that only fell into the next
  // read is no empty line of its own.
  std::string longLine(300, 'a');
  std::string exact(255, 'b');
  // The 255 b's fill a whole read, so their line end arrives alone in the next one.
  write("CORVELLA.BYE", longLine + "\r\n" + exact + "\n" + "end\r\n");
  ASSERT_EQ(showTextFile(call, "CORVELLA.BYE", textModePlain), 0);
  std::string out = sent();
  std::string unbroken;
  // Line ends are left out of the comparison because the sender adds breaks of its own to long
  // lines.
  for (char c : out) {
    if (c != '\r' && c != '\n') unbroken += c;
  }
  EXPECT_EQ(unbroken, longLine + exact + "end");
  EXPECT_EQ(occurrences(out, "\r\n\r\n"), 0);
}

TEST_F(PromptsTest, ALineAndItsLineEndAreSentInOnePiece) {
  // The sender breaks every 83 characters, the line end counted: lines of 81 to 83 characters
  // get the extra break.
  struct Case {
    int length;
    const char* sentAfterText;
  };
  // With 80 characters the CR LF makes 82 and no break is due. At 81 the line end completes the 83
  // and the break follows it. At 82 the CR is the 83rd, so the break falls between CR and LF. At
  // 83 the text is full and the break comes before the line's own end.
  const Case cases[] = {{80, "\r\n"}, {81, "\r\n\r\n"}, {82, "\r\r\n\n"}, {83, "\r\n\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string text(size_t(c.length), 'w');
    write("CORVELLA.BUL", text + "\n");
    ASSERT_EQ(showTextFile(call, "CORVELLA.BUL", textModePlain), 0);
    // The opening CR LF does not count towards the 83. If it did, the 80-character line would
    // reach 84 and be broken too.
    EXPECT_EQ(sent(), "\r\n" + text + c.sentAfterText);
  }
}

TEST_F(PromptsTest, MessageModeAsksBetweenMessages) {
  struct Row {
    const char* name;
    const char* answer;
    bool goesOn;
  };
  const Row rows[] = {
      {"Enter goes on", "\r", true},
      {"N stops", "N\r", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write("PUBLIC.CV", "first one\n.\nsecond one\n.\nthird one\n.\n");
    // Three messages have two gaps, so two answers are scheduled. After an "N" at the first
    // question the second answer is not needed.
    line_->deliverAt(platform_.now + 5000, row.answer);
    line_->deliverAt(platform_.now + 15000, row.answer);
    ASSERT_EQ(showTextFile(call, "PUBLIC.CV", textModeMessage), 0);
    std::string out = sent();
    EXPECT_PRED2(startsWith, out, "\r\n\r\n\r\n\r\n\r\n");
    // The line with a single dot divides the messages and is not shown to the caller.
    EXPECT_EQ(out.find(".\r\n"), std::string::npos);
    EXPECT_NE(out.find("first one\r\n\r\n\t\tContinue? ({Y}/[N]) "), std::string::npos);
    EXPECT_EQ(out.find("\r\n\r\n\r\n\r\nsecond one\r\n") != std::string::npos, row.goesOn);
    EXPECT_EQ(out.find("third one") != std::string::npos, row.goesOn);
    // No question after the last message.
    EXPECT_EQ(occurrences(out, "Continue? ({Y}/[N]) "), row.goesOn ? 2 : 1);
  }
}

TEST_F(PromptsTest, TypeCountsScreenLinesAndAsksWhenTheyPass20) {
  write("LONG.TXT", numberedLines(20, 200));
  line_->deliverAt(5000, "\r");
  line_->deliverAt(20000, "n\r");
  call.expertMode = 1;
  // The name is given in small letters and still finds LONG.TXT, as DOS names ignore case.
  std::strcpy(call.response, "T long.txt");
  typeFile(call);
  std::string out = sent();
  // A 200-character line with its CR LF counts 3 screen lines: the question follows line 7.
  EXPECT_EQ(markersBeforePrompts(out, "L1", "Continue? ({Y}/[N]) "), (std::vector<int>{7, 14}));
  EXPECT_EQ(occurrences(out, "L1"), 14);
  EXPECT_EQ(call.response[0], 0);
}

TEST_F(PromptsTest, TypeMissingFileNamesIt) {
  std::strcpy(call.response, "T NOFILE.TXT");
  typeFile(call);
  std::string out = sent();
  EXPECT_PRED2(startsWith, out, "\r\n\r\n\t\t\aERROR!! NOFILE.TXT not found!!\r\n");
  // 39 is the length of the error text checked above, its line end included, so these are the two
  // empty lines after it.
  EXPECT_EQ(out.substr(39, 4), "\r\n\r\n");
  EXPECT_NE(out.find("Press <ENTER> to Continue..."), std::string::npos);
  EXPECT_EQ(call.response[0], 0);
}

TEST_F(PromptsTest, TypePromptsForTheNameWithHelpUnlessExpert) {
  struct Row {
    const char* name;
    int16_t expert;
    bool help;
    bool pause;
  };
  const Row rows[] = {
      {"novice", 0, true, true},
      {"expert", 1, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write("SHORT.TXT", "hello there\n");
    call.expertMode = row.expert;
    std::strcpy(call.response, "t");
    // This is the only input. The novice's pause gets no Enter and has to run out on the fake
    // clock.
    line_->deliverAt(platform_.now + 1000, "short.txt\r");
    typeFile(call);
    std::string out = sent();
    EXPECT_EQ(out.find("paused every 21 lines") != std::string::npos, row.help);
    EXPECT_EQ(out.find("Press <ENTER>") != std::string::npos, row.pause);
    EXPECT_NE(out.find("                Enter Filename : short.txt\r\n\r\n\r\n\r\n\r\nhello there\r\n"),
              std::string::npos);
  }
}

TEST_F(PromptsTest, TypeEndsSilentlyWhenTheNameTimesOut) {
  std::strcpy(call.response, "T");
  typeFile(call);
  std::string out = sent();
  // Nothing is typed, so the prompt has to give up by itself after at least a minute of fake time.
  EXPECT_GE(platform_.now, 60000);
  // 35 characters are 16 spaces, the 17 of the prompt and a CR LF: no error text follows.
  EXPECT_EQ(out.substr(out.size() - 35), "                Enter Filename : \r\n");
}

TEST_F(PromptsTest, IllegalFileNames) {
  fs::create_directory(boot_ + "/SUB");
  struct Row {
    const char* name;
    const char* directory;
    int refused;
  };
  const Row rows[] = {
      {"..\\AUTOEXEC.BAT", "C:\\SUB", 1},
      {"../AUTOEXEC.BAT", "C:\\SUB", 1},
      {"C:AUTOEXEC.BAT", "C:\\SUB", 1},
      {"A|B", "C:\\SUB", 1},
      {"A<B", "C:\\SUB", 1},
      {"A>B", "C:\\SUB", 1},
      {"*.*", "C:\\SUB", 1},
      {"A B", "C:\\SUB", 1},
      {"..", "C:\\SUB", 1},
      {"", "C:\\SUB", 1},
      {"ABCDEFGHI.TXT", "C:\\SUB", 1},  // 13 characters
      {"CORVELLA.CFG", "C:\\", 1},
      {"corvella.Log", "C:\\", 1},
      {"CORVELLA.TMP", "C:\\", 1},
      {"corvella.t02", "C:\\", 1},  // node 2's working copy and its merge file
      {"CORVELLA.M32", "C:\\", 1},
      {"CORVELLA.TXT", "C:\\", 0},
      {"ANN.CV", "C:\\", 1},
      {"sz.bat", "C:\\", 1},
      {"REPORT.TXT", "C:\\", 0},
      {"ABCDEFGH.TXT", "C:\\", 0},
      {"CORVELLA.WEL", "C:\\", 0},
      {"CORVELLA.CFG", "C:\\SUB", 0},  // not the host's own file
      {"SZ.BAT", "C:\\SUB", 0},
      {"cvremote.bat", "C:\\SUB", 1},  // the remote shell runs it from any directory
      {"site.pem", "C:\\", 1},  // the WEB line's certificate and key (WEBTLS:)
      {"SITE.KEY", "C:\\", 1},
      {"SITE.PEM", "C:\\SUB", 0},
  };
  // An expert gets no pause after a refusal, so the whole output can be compared.
  call.expertMode = 1;
  // The configured names and those in the table differ in case, which shows that the comparison
  // ignores it.
  std::snprintf(config.webCertFile, sizeof config.webCertFile, "SITE.PEM");
  std::snprintf(config.webKeyFile, sizeof config.webKeyFile, "site.key");
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " in " + row.directory);
    ASSERT_EQ(dosChdir(row.directory), 0);
    EXPECT_EQ(isIllegalFileName(call, row.name), row.refused);
    EXPECT_EQ(sent(), row.refused ? "\r\n\a\tIllegal path/filename!\r\n\r\n" : "");
  }
}

// Links in a file area that lead to the host's own files are those files.
TEST_F(PromptsTest, HostFilesAreKnownByWhatTheyAreNotByName) {
  fs::create_directory(boot_ + "/SUB");
  write("CORVELLA.CFG", "USER:A,B,SECRET,10\n");
  write("CORVELLA.LOG", "log\n");
  write("ANN.CV", "mail\n");
  write("REPORT.TXT", "report\n");
  write("HOST.KEY", "key\n");
  std::snprintf(config.sshKeyFile, sizeof config.sshKeyFile, "HOST.KEY");  // SSHKEY:
  // A hard link has no target to follow. Only the identity of the file itself shows that HARD.TXT
  // is the configuration.
  fs::create_hard_link(boot_ + "/CORVELLA.CFG", boot_ + "/SUB/HARD.TXT");
  fs::create_symlink("../CORVELLA.CFG", boot_ + "/SUB/SOFT.TXT");
  fs::create_symlink(boot_ + "/ANN.CV", boot_ + "/SUB/MAIL.TXT");
  fs::create_hard_link(boot_ + "/CORVELLA.LOG", boot_ + "/SUB/LOG.TXT");
  fs::create_symlink("../HOST.KEY", boot_ + "/SUB/KEY.TXT");
  // The counter-check: being a link is no reason for a refusal.
  fs::create_symlink("../REPORT.TXT", boot_ + "/SUB/OTHER.TXT");
  struct Row {
    const char* name;
    int refused;
  };
  const Row rows[] = {
      {"HARD.TXT", 1}, {"soft.txt", 1}, {"MAIL.TXT", 1}, {"LOG.TXT", 1}, {"KEY.TXT", 1},
      {"OTHER.TXT", 0},  // a link to a file that is no host file
  };
  call.expertMode = 1;
  ASSERT_EQ(dosChdir("C:\\SUB"), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(isIllegalFileName(call, row.name), row.refused);
    EXPECT_EQ(sent(), row.refused ? "\r\n\a\tIllegal path/filename!\r\n\r\n" : "");
  }
}

// C:\PRIV is closed below level 5 (or, with a default of 5, everything but the start directory
// C:\SUB); C:\SUB holds a link and a hard link to its file.
TEST_F(PromptsTest, NamesThatLeadWhereTheCallerMayNotGoAreRefused) {
  fs::create_directory(boot_ + "/PRIV");
  fs::create_directory(boot_ + "/SUB");
  write("PRIV/P.TXT", "private\n");
  write("SUB/OWN.TXT", "own\n");
  fs::create_symlink("../PRIV/P.TXT", boot_ + "/SUB/L.TXT");
  fs::create_hard_link(boot_ + "/PRIV/P.TXT", boot_ + "/SUB/H.TXT");
  fs::create_symlink("OWN.TXT", boot_ + "/SUB/SAME.TXT");
  // privClosed sets one rule, for C:\PRIV. defaultClosed sets no rule but raises the level for
  // directories that have none.
  enum Rules { none, privClosed, defaultClosed };
  struct Row {
    const char* what;
    const char* name;
    Rules rules;
    int16_t level;
    int refused;
  };
  // H.TXT lies in an open directory, but a file does not tell where its other names are. It is
  // therefore refused while some directory is closed to the caller, and allowed once level 5 is
  // met or no rules exist.
  const Row rows[] = {
      {"link into the closed directory", "L.TXT", privClosed, 0, 1},
      {"link into it, level met", "L.TXT", privClosed, 5, 0},
      {"hard link while a directory is closed", "H.TXT", privClosed, 0, 1},
      {"hard link, nothing closed to the caller", "H.TXT", privClosed, 5, 0},
      {"hard link, no rules at all", "H.TXT", none, 0, 0},
      {"plain file", "OWN.TXT", privClosed, 0, 0},
      {"link within the directory", "SAME.TXT", privClosed, 0, 0},
      {"a new name (an upload's)", "NEW.TXT", privClosed, 0, 0},
      {"default closes the link's target", "L.TXT", defaultClosed, 0, 1},
      {"the start directory stays open", "OWN.TXT", defaultClosed, 0, 0},
  };
  call.expertMode = 1;
  std::strcpy(config.startDirectory, "C:\\SUB");
  ASSERT_EQ(dosChdir("C:\\SUB"), 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // lastAccessPath is the index of the last rule, so -1 means none and 0 means one. Both
    // settings are reset in each pass, or a rule from an earlier row would still apply.
    config.lastAccessPath = -1;
    config.defaultAccessLevel = row.rules == defaultClosed ? 5 : -1;
    if (row.rules == privClosed) {
      config.lastAccessPath = 0;
      std::strcpy(config.accessPaths[0].path, "C:\\PRIV");
      config.accessPaths[0].level = 5;
    }
    // This account's level is the one weighed against the 5 that the rules ask for.
    config.accounts[0].securityLevel = row.level;
    EXPECT_EQ(isIllegalFileName(call, row.name), row.refused);
    EXPECT_EQ(sent(), row.refused ? "\r\n\a\tIllegal path/filename!\r\n\r\n" : "");
  }
}

TEST_F(PromptsTest, RefusedNamePausesUnlessExpert) {
  // No answer is scheduled, so the pause that follows the refusal has to end by its time limit.
  EXPECT_EQ(isIllegalFileName(call, "C:X"), 1);
  EXPECT_NE(sent().find("\t\tPress <ENTER> to Continue..."), std::string::npos);
}

TEST_F(PromptsTest, ContinueAnswers) {
  struct Row {
    const char* name;
    const char* input;  // nullptr: silence
    int result;
  };
  // Only "n" in either case says no; other input goes on. Silence counts as no, so an abandoned
  // call does not run on through the text.
  const Row rows[] = {
      {"Enter alone", "\r", 0}, {"Y", "Y\r", 0}, {"any other letter", "q\r", 0},
      {"N", "N\r", -1},         {"n", "n\r", -1}, {"five minutes of silence", nullptr, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int64_t start = platform_.now;
    if (row.input) line_->deliverAt(start + 3000, row.input);
    EXPECT_EQ(askContinue(call), row.result);
    std::string out = sent();
    EXPECT_PRED2(startsWith, out, "\t\tContinue? ({Y}/[N]) ");
    EXPECT_EQ(out.substr(out.size() - 4), "\r\n\r\n");
    if (!row.input) {
      // 300000 ms are the five minutes, measured from the start of this row.
      EXPECT_GE(platform_.now - start, 300000);
    }
  }
}

TEST_F(PromptsTest, PausesDropTypeAhead) {
  // The CR typed ahead would end the pause at once if it counted. The clock reaching 30000 shows
  // that the later Enter did it.
  line_->deliver("xyz\r");
  line_->deliverAt(30000, "\r");
  pressEnterToContinue(call, 120000);
  EXPECT_GE(platform_.now, 30000);
  EXPECT_LT(platform_.now, 120000);
  EXPECT_EQ(sent(), "\t\tPress <ENTER> to Continue...\r\n\r\n");

  // If this early "n" were taken, the question would return -1 and not 0.
  line_->deliver("n\r");
  line_->deliverAt(60000, "\r");
  EXPECT_EQ(askContinue(call), 0);
  EXPECT_GE(platform_.now, 60000);
}

TEST_F(PromptsTest, LocalContinueReadsTheKeyboard) {
  call.localLogon = 1;
  platform_.typeKeys("n\r");
  EXPECT_EQ(askContinue(call), -1);
  platform_.typeKeys("\r");
  EXPECT_EQ(askContinue(call), 0);
  // At a local logon the question goes to the screen and the answer comes from the keyboard, so
  // the line stays silent.
  EXPECT_EQ(sent(), "");
}

TEST_F(PromptsTest, CommandArgument) {
  struct Row {
    const char* line;
    int start;
    int count;
    const char* field;
  };
  // start counts from 0 and skips the command letter and the space; count limits the length. "R
  // PUBLIC" with a count of 1 gives "P", and a line that ends before start gives an empty field.
  const Row rows[] = {
      {"T README.TXT", 2, 40, "README.TXT"},
      {"R P", 2, 1, "P"},
      {"R PUBLIC", 2, 1, "P"},
      {"R", 2, 1, ""},
      {"D ABCDEFGHIJKLMNOP", 2, 12, "ABCDEFGHIJKL"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    std::strcpy(call.response, row.line);
    // Room for the largest count, 40, and the end mark. It is cleared in each pass so that nothing
    // of an earlier row remains.
    char field[41] = {0};
    takeCommandArgument(call, call.response, field, row.start, row.count);
    EXPECT_STREQ(field, row.field);
    // The line is emptied even when it held no argument.
    EXPECT_EQ(call.response[0], 0);
  }
}

TEST_F(PromptsTest, SystemTime) {
  call.expertMode = 1;
  std::strcpy(call.response, "time");
  showSystemTime(call);
  // The date comes from the fake platform, so the text can be compared whole. The single "\n"
  // belongs to the time text, and the CR LF after it ends the line.
  EXPECT_EQ(sent(), "\r\n\r\n\tCurrent system time is : Thu Jan 02 14:05:09 1992\n\r\n");
  EXPECT_EQ(call.response[0], 0);
}

}  // namespace
