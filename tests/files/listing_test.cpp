#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/chdir.h"
#include "files/command_fixture.h"
#include "files/commands.h"

namespace {

const std::string heading = "\r\n\r\n\r\n  Directory for ";
const std::string subHeading = "  Sub-Directories : \r\n";
const std::string filesHeading = "\n  Files : \r\n";
const std::string pressEnter = "\t\tPress <ENTER> to Continue...";
const std::string continueQuestion = "\t\tContinue? ({Y}/[N]) ";

class ListingTest : public FileCommandTest {
 protected:
  // Runs L in directory (a DOS path) and returns what the caller saw up to the closing prompt.
  std::string list(const char* directory, std::vector<CallerStep> answers = {}) {
    EXPECT_EQ(changeToPath(call, directory), 0);
    transcript.clear();
    answers.push_back({pressEnter, "\r"});
    answer(answers);
    listDirectory(call);
    EXPECT_TRUE(allAnswered());
    std::string out = seen();
    size_t end = out.find(pressEnter);
    return end == std::string::npos ? out : out.substr(0, end);
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(ListingTest, SubDirectoryWithSevenNamesAndTwoFiles) {
  for (const char* d : {"FILES/ALPHA", "FILES/BRAVO", "FILES/CHARLIE", "FILES/DELTA", "FILES/ECHOES"})
    makeDirectory(d);
  writeFile("FILES/A.B", std::string(7, 'x'));
  writeFile("FILES/HUGEFILE.DAT", std::string(12345, 'y'));
  std::string out = list("FILES");
  EXPECT_EQ(out, heading + "C:\\FILES\r\n\n" + subHeading +
                     "\t.\t\t..\t\tALPHA\t\tBRAVO\t\tCHARLIE\r\n"
                     "\tDELTA\t\tECHOES\t\t\r\n" +
                     filesHeading +
                     "\tA.B\t      7 \tHUGEFILE.DAT  12345\t\r\n");
}

TEST_F(ListingTest, DirectoryLineRules) {
  struct Case {
    const char* name;
    std::vector<std::string> directories;
    std::vector<std::string> files;
    std::string directoryLines;
  };
  const Case cases[] = {
      // The fifth name fills the line and a file follows in the search: a line with no name.
      {"fifth name then files", {"AAA", "BBB", "CCC", "DDD", "EEE"}, {"ZZZ.TXT"},
       "\tAAA\t\tBBB\t\tCCC\t\tDDD\t\tEEE\r\n\t\r\n"},
      // The fifth name is the search's last entry: no empty line.
      {"fifth name last", {"AAA", "BBB", "CCC", "DDD", "EEE"}, {"A.TXT"},
       "\tAAA\t\tBBB\t\tCCC\t\tDDD\t\tEEE\r\n"},
      // Eight characters or more get one tab only.
      {"long names", {"LONGNAME", "DIR.EXT", "SHORT"}, {},
       "\tDIR.EXT\t\tLONGNAME\tSHORT\t\t\r\n"},
      // A root without sub-directories: one line holding the tab alone.
      {"no sub-directories", {}, {"ONLY.TXT"}, "\t\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string area = std::string("AREA") + char('A' + (&c - cases));
    makeDirectory(area);
    for (const std::string& n : c.directories) makeDirectory(area + "/" + n);
    for (const std::string& n : c.files) writeFile(area + "/" + n, "1234");
    // A drive of its own, so that the root has no "." and "..".
    ASSERT_EQ(dosMapDrive('D', hostPath(area).c_str()), 0);
    std::string out = list("D:\\");
    size_t from = out.find(subHeading) + subHeading.size();
    size_t to = out.find(filesHeading);
    ASSERT_NE(to, std::string::npos);
    EXPECT_EQ(out.substr(from, to - from), c.directoryLines);
  }
}

TEST_F(ListingTest, EmptyRootAndEmptyFileSection) {
  makeDirectory("EMPTY");
  ASSERT_EQ(dosMapDrive('D', hostPath("EMPTY").c_str()), 0);
  // Nothing at all: the headings only.
  EXPECT_EQ(list("D:\\"), heading + "D:\\\r\n\n" + subHeading);

  makeDirectory("EMPTY/SUB");
  // "." and ".." only, and two blank lines after "Files".
  EXPECT_EQ(list("D:\\SUB"), heading + "D:\\SUB\r\n\n" + subHeading + "\t.\t\t..\t\t\r\n" +
                                 filesHeading + "\r\n\r\n");
}

TEST_F(ListingTest, HiddenEntriesAreNotListed) {
  writeFile("SHOWN.TXT", "abc");
  writeFile(".HIDDEN", "secret");
  makeDirectory(".HIDDIR");
  std::string out = list("C:\\");
  EXPECT_NE(out.find("\tSHOWN.TXT     3 "), std::string::npos);
  EXPECT_EQ(out.find("HIDDEN"), std::string::npos);
  EXPECT_EQ(out.find("HIDDIR"), std::string::npos);
}

// A file area with names that lead to the host's files and into a closed directory.
TEST_F(ListingTest, NamesTheCallerCouldNotTakeAreNotListed) {
  writeFile("CORVELLA.CFG", "USER:A,B,SECRET,10\n");
  makeDirectory("FILES");
  makeDirectory("PRIV");
  writeFile("PRIV/P.TXT", "private");
  writeFile("FILES/OWN.TXT", "own");
  // The configuration's own entry in the boot directory is listed as before.
  EXPECT_NE(list("C:\\").find("CORVELLA.CFG"), std::string::npos);
  fs::create_symlink("../CORVELLA.CFG", hostPath("FILES/L_CFG"));
  fs::create_hard_link(hostPath("CORVELLA.CFG"), hostPath("FILES/H_CFG"));
  fs::create_symlink("../PRIV/P.TXT", hostPath("FILES/L_PRIV.TXT"));
  fs::create_hard_link(hostPath("PRIV/P.TXT"), hostPath("FILES/H_PRIV.TXT"));
  fs::create_symlink("OWN.TXT", hostPath("FILES/SAME.TXT"));
  config.lastAccessPath = 0;
  std::strcpy(config.accessPaths[0].path, "C:\\PRIV");
  config.accessPaths[0].level = 9;
  config.defaultAccessLevel = -1;

  std::string out = list("C:\\FILES");
  EXPECT_NE(out.find("\tOWN.TXT\t      3 "), std::string::npos) << out;
  EXPECT_NE(out.find("SAME.TXT"), std::string::npos) << out;
  for (const char* name : {"L_CFG", "H_CFG", "L_PRIV.TXT", "H_PRIV.TXT"}) EXPECT_EQ(out.find(name), std::string::npos) << name;
  // A caller the closed directory is open to sees its file by the link; the host's never.
  config.accounts[0].securityLevel = 9;
  out = list("C:\\FILES");
  EXPECT_NE(out.find("L_PRIV.TXT"), std::string::npos) << out;
  EXPECT_NE(out.find("H_PRIV.TXT"), std::string::npos) << out;
  EXPECT_EQ(out.find("L_CFG"), std::string::npos);
  EXPECT_EQ(out.find("H_CFG"), std::string::npos);
}

TEST_F(ListingTest, NoAtFirstQuestionInLongDirectoryListEndsAtOnce) {
  // 105 sub-directories: 21 full lines, the question after the 21st.
  for (int i = 0; i < 105; ++i) makeDirectory("D" + std::to_string(1000 + i));
  writeFile("NOTSHOWN.TXT", "x");
  std::string out = list("C:\\", {{continueQuestion, "N\r"}});
  EXPECT_EQ(count(out, continueQuestion), 1u);
  EXPECT_EQ(out.find("Files"), std::string::npos);
  size_t question = out.find(continueQuestion);
  EXPECT_EQ(count(out.substr(0, question), "\r\n\t"), 21u);
  // The closing prompt still follows.
  EXPECT_NE(seen().find(pressEnter), std::string::npos);
}

TEST_F(ListingTest, QuestionBeforeFileSectionAfterEighteenDirectoryLines) {
  for (int i = 0; i < 90; ++i) makeDirectory("D" + std::to_string(1000 + i));
  writeFile("SHOWN.TXT", "x");
  std::string out = list("C:\\", {{continueQuestion, "\r"}});
  size_t question = out.find(continueQuestion);
  ASSERT_NE(question, std::string::npos);
  EXPECT_LT(question, out.find("Files"));
  EXPECT_NE(out.find("SHOWN.TXT"), std::string::npos);
}

TEST_F(ListingTest, FileSectionPagesAfterTwentyLines) {
  // The empty directory line and the two heading lines count: 18 file lines reach 21.
  for (int i = 0; i < 60; ++i) writeFile("F" + std::to_string(1000 + i) + ".TXT", "12");
  std::string out = list("C:\\", {{continueQuestion, "Y\r"}});
  size_t question = out.find(continueQuestion);
  ASSERT_NE(question, std::string::npos);
  std::string before = out.substr(out.find(filesHeading), question - out.find(filesHeading));
  EXPECT_EQ(count(before, "\r\n\t"), 18u);
  EXPECT_NE(out.find("F1059.TXT"), std::string::npos);
  EXPECT_EQ(count(out, continueQuestion), 1u);
}

TEST_F(ListingTest, ExpertModeLeavesOutTheClosingPrompt) {
  call.expertMode = 1;
  writeFile("A.TXT", "1");
  listDirectory(call);
  EXPECT_EQ(seen().find(pressEnter), std::string::npos);
}

}  // namespace
