/*
 * Runs the change-directory command as a caller would, on host directories mapped as drives C: and
 * D:, and checks which moves the access rules let through. A test sets the caller's level and the
 * access entries, puts a command line into the call and lets a script answer the prompts. The text
 * the caller saw and the call's record of the directory are then compared with what is expected.
 * The cases of a table share one fixture, so each loop has to bring the caller back to a known
 * place.
 */
#include "files/chdir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/command_fixture.h"
#include "files/commands.h"

namespace {

// This constant is compared by address as well as by text: case loops test a message pointer
// against it to tell success from failure, so tables have to name it, not repeat its literal.
const char* const success = "\t\tDirectory change successful";
const char* const invalidDrive = "\t\t\tInvalid Drive specification!";
const char* const noDrive = "\t\t\t\tUnable to access drive!";
const char* const noDrivePath = "\t\t\tUnable to access path!";
const char* const noPath = "\t\tDirectory change failed - path not found!";
const char* const refused = "\tSorry - insufficient security to access new path";
const char* const pressEnter = "\t\tPress <ENTER> to Continue...";

struct Access {
  const char* path;
  int16_t level;
};

// C: holds FILES, FILES\NEW, PRIVATE\SUB and a link OUT to a directory outside every drive;
// D: holds SUB.
class ChdirTest : public FileCommandTest {
 protected:
  void SetUp() override {
    makeDirectory("C/FILES/NEW");
    makeDirectory("C/PRIVATE/SUB");
    makeDirectory("D/SUB");
    makeDirectory("OUTSIDE");
    // Six of these eight-letter names make 3 + 6 * 8 + 5 = 56 characters with "C:\" and the
    // separators and still fit; all seven make 3 + 7 * 8 + 6 = 65 and do not.
    makeDirectory("C/AAAAAAAA/BBBBBBBB/CCCCCCCC/DDDDDDDD/EEEEEEEE/FFFFFFFF/GGGGGGGG");
    fs::create_directory_symlink(hostPath("OUTSIDE"), hostPath("C/OUT"));
    ASSERT_EQ(dosInit(hostPath("C").c_str()), 0);
    ASSERT_EQ(dosMapDrive('D', hostPath("D").c_str()), 0);
    config.chdirLevel = 0;
  }
  // Replaces the whole access table. lastAccessPath is the index of the last entry, not a count:
  // -1 stands for an empty table and two entries leave 1. A default level of -1 refuses no caller
  // in these tests.
  void rules(std::vector<Access> entries, int16_t defaultLevel) {
    config.lastAccessPath = -1;
    for (const Access& a : entries) {
      AccessPath& e = config.accessPaths[++config.lastAccessPath];
      std::strcpy(e.path, a.path);
      e.level = a.level;
    }
    config.defaultAccessLevel = defaultLevel;
  }
  void level(int16_t l) { config.accounts[0].securityLevel = l; }
  // The C command with the rest of its command line, answering the closing prompt.
  std::string change(const char* line) {
    commandLine(line);
    answer({{pressEnter, "\r"}});
    size_t from = seen().size();
    changeDirectoryCommand(call);
    EXPECT_TRUE(allAnswered());
    EXPECT_EQ(call.response[0], 0);
    return seen().substr(from);
  }
  // Asks the DOS layer for its own current directory, which is compared with call.currentDirectory
  // because a change has to update both or neither.
  std::string cwd() {
    char text[80] = "";
    dosGetCwd(text, sizeof text);
    return text;
  }
};

TEST_F(ChdirTest, ChangesAndFailures) {
  struct Case {
    const char* name;
    const char* line;        // the command line as typed
    int16_t callerLevel;
    std::vector<Access> entries;
    int16_t defaultLevel;
    const char* message;
    const char* directory;   // where the caller is afterwards
  };
  const Case cases[] = {
      {"sub-directory from the command line", "C FILES", 0, {}, -1, success, "C:\\FILES"},
      {"cut at the first blank", "C \\FILES NEW", 0, {}, -1, success, "C:\\FILES"},
      {"relative two levels", "C files\\new", 0, {}, -1, success, "C:\\FILES\\NEW"},
      {"drive alone", "C D:", 0, {}, -1, success, "D:\\"},
      {"drive and path", "C d:\\sub", 0, {}, -1, success, "D:\\SUB"},
      {"drive entry too high", "C D:\\", 3, {{"D:", 5}}, -1, refused, "C:\\"},
      {"drive entry met", "C D:\\", 5, {{"D:", 5}}, -1, success, "D:\\"},
      {"drive entry in lower case", "C D:\\", 3, {{"d:", 5}}, -1, refused, "C:\\"},
      {"digit as drive", "C 1:", 0, {}, -1, invalidDrive, "C:\\"},
      {"unmapped drive", "C Q:", 0, {}, -1, noDrive, "C:\\"},
      {"missing path on a drive", "C D:\\NOPE", 0, {}, -1, noDrivePath, "C:\\"},
      {"missing path", "C NOPE", 0, {}, -1, noPath, "C:\\"},
      {"parent of the root", "C ..", 0, {}, -1, noPath, "C:\\"},
      {"parent of the root, absolute", "C \\..", 0, {}, -1, noPath, "C:\\"},
      {"parent of a drive root", "C D:\\..", 0, {}, -1, noDrivePath, "C:\\"},
      {"link out of the drive", "C OUT", 0, {}, -1, noPath, "C:\\"},
      {"directory entry too high", "C PRIVATE", 2, {{"C:\\PRIVATE", 8}}, -1, refused, "C:\\"},
      {"entry compared without case", "C PRIVATE", 2, {{"c:\\private", 8}}, -1, refused, "C:\\"},
      // An entry covers its own directory only.
      {"sub-directory of an entry", "C PRIVATE\\SUB", 2, {{"C:\\PRIVATE", 8}}, -1, success,
       "C:\\PRIVATE\\SUB"},
      {"default too high", "C FILES", 3, {}, 5, refused, "C:\\"},
      {"listed below the default", "C FILES", 3, {{"C:\\FILES", 3}}, 5, success, "C:\\FILES"},
      {"first matching entry decides", "C FILES", 3, {{"C:\\FILES", 3}, {"C:\\FILES", 9}}, 5,
       success, "C:\\FILES"},
      {"no prefix match", "C FILES\\NEW", 3, {{"C:\\FILES", 3}}, 5, refused, "C:\\"},
      {"deepest that fits", "C AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF", 0, {}, -1, success,
       "C:\\AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF"},
      // The current directory's text would not fit its 62 characters.
      {"too deep to show", "C AAAAAAAA\\BBBBBBBB\\CCCCCCCC\\DDDDDDDD\\EEEEEEEE\\FFFFFFFF\\GGGGGGGG", 0, {}, -1,
       noPath, "C:\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each drive keeps a current directory of its own, so both go back to their roots before C:
    // (2, counting A as 0) is made current. Without this, a case that ended in D:\SUB would change
    // what a bare D: means in a later one.
    ASSERT_EQ(dosChdir("D:\\"), 0);
    ASSERT_EQ(dosChdir("C:\\"), 0);
    ASSERT_EQ(dosSetDrive(2), 0);
    std::strcpy(call.currentDirectory, "C:\\");
    call.currentDrive = 2;
    level(c.callerLevel);
    rules(c.entries, c.defaultLevel);
    std::string out = change(c.line);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_EQ(call.currentDirectory, std::string(c.directory));
    EXPECT_EQ(cwd(), c.directory);
    EXPECT_EQ(call.currentDrive, c.directory[0] - 'A');
    // A failure rings the bell before its message.
    if (c.message != success) {
      EXPECT_NE(out.find(std::string("\r\n\r\n\a") + c.message), std::string::npos);
    }
  }
}

TEST_F(ChdirTest, StartDirectoryIsAlwaysOpen) {
  // The start directory is exempt from the rules: both its own entry and the default ask for 9 and
  // the caller has 0, yet the move succeeds.
  std::strcpy(config.startDirectory, "C:\\FILES");
  level(0);
  rules({{"C:\\FILES", 9}}, 9);
  EXPECT_NE(change("C FILES").find(success), std::string::npos);
  EXPECT_STREQ(call.currentDirectory, "C:\\FILES");
  // The root loses that exemption once startDirectory names C:\FILES, so the default of 9 refuses
  // it and the caller stays put.
  EXPECT_NE(change("C \\").find(refused), std::string::npos);
  EXPECT_STREQ(call.currentDirectory, "C:\\FILES");
}

// A directory is judged as it is named and as where it really is.
TEST_F(ChdirTest, LinksGrantNothingTheirTargetsDeny) {
  // The host resolves a relative target from the directory that holds the link, so "../PRIVATE" in
  // C/FILES leads to C/PRIVATE and "../../PRIVATE/SUB" in C/FILES/NEW to C/PRIVATE/SUB. All three
  // targets stay inside drive C:, unlike OUT.
  fs::create_directory_symlink("../PRIVATE", hostPath("C/FILES/L_PRIV"));
  fs::create_directory_symlink("../../PRIVATE/SUB", hostPath("C/FILES/NEW/L_SUB"));
  fs::create_directory_symlink("NEW", hostPath("C/FILES/L_NEW"));
  struct Case {
    const char* name;
    const char* line;
    int16_t callerLevel;
    std::vector<Access> entries;
    int16_t defaultLevel;
    const char* message;
    const char* directory;
  };
  const Case cases[] = {
      {"link to a closed directory", "C FILES\\L_PRIV", 2, {{"C:\\PRIVATE", 8}}, -1, refused, "C:\\"},
      {"its level met", "C FILES\\L_PRIV", 8, {{"C:\\PRIVATE", 8}}, -1, success, "C:\\FILES\\L_PRIV"},
      {"link below a linked place: the default", "C FILES\\NEW\\L_SUB", 2, {{"C:\\PRIVATE\\SUB", 8}}, 5,
       refused, "C:\\"},
      {"link to an open directory", "C FILES\\L_NEW", 3, {{"C:\\FILES\\NEW", 3}, {"C:\\FILES\\L_NEW", 3}}, 5,
       success, "C:\\FILES\\L_NEW"},
      // An entry for the link's own name opens nothing its target's entry closes.
      {"entry for the link, target closed", "C FILES\\L_PRIV", 2, {{"C:\\FILES\\L_PRIV", 0}, {"C:\\PRIVATE", 8}},
       -1, refused, "C:\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    level(c.callerLevel);
    rules(c.entries, c.defaultLevel);
    std::string out = change(c.line);
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_STREQ(call.currentDirectory, c.directory);
    ASSERT_EQ(changeToPath(call, "C:\\"), 0);
  }
}

TEST_F(ChdirTest, RefusedChangeLeavesTheOtherDriveAsItWas) {
  level(2);
  rules({{"D:\\SUB", 8}}, -1);
  EXPECT_NE(change("C D:\\SUB").find(refused), std::string::npos);
  EXPECT_STREQ(call.currentDirectory, "C:\\");
  // D: alone goes to D's own current directory, which the refused move did not keep.
  EXPECT_NE(change("C D:").find(success), std::string::npos);
  EXPECT_STREQ(call.currentDirectory, "D:\\");
}

TEST_F(ChdirTest, CommandLevels) {
  struct Case {
    const char* name;
    int16_t chdirLevel;
    int16_t callerLevel;
    const char* message;
  };
  // With 11 the command is reported as not enabled, although a plain comparison with the caller's
  // 10 would give the permission message. With 5, a caller at 3 is refused and one at 5 gets in.
  const Case cases[] = {
      {"switched off", 11, 10, "\t\tChange Directory function not enabled by SysOp"},
      {"below the level", 5, 3, "\tSorry - You do not have permission to Change Directories"},
      {"minus one lets everybody", -1, 0, success},
      {"at the level", 5, 5, success},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(dosChdir("C:\\"), 0);
    std::strcpy(call.currentDirectory, "C:\\");
    config.chdirLevel = c.chdirLevel;
    level(c.callerLevel);
    std::string out = change("C FILES");
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    EXPECT_STREQ(call.currentDirectory, c.message == success ? "C:\\FILES" : "C:\\");
  }
}

TEST_F(ChdirTest, PromptWhenNoPathFollowsTheLetter) {
  commandLine("C");
  answer({{" Enter new path : ", "files\r"}, {pressEnter, "\r"}});
  changeDirectoryCommand(call);
  EXPECT_TRUE(allAnswered());
  EXPECT_STREQ(call.currentDirectory, "C:\\FILES");

  // An empty answer changes nothing and says nothing.
  commandLine("C");
  // The first command's success text contains "Directory", so the search below has to start after
  // it.
  size_t from = seen().size();
  answer({{" Enter new path : ", "\r"}, {pressEnter, "\r"}});
  changeDirectoryCommand(call);
  EXPECT_STREQ(call.currentDirectory, "C:\\FILES");
  std::string out = seen().substr(from);
  EXPECT_EQ(out.find("Directory"), std::string::npos);
  EXPECT_EQ(out.find("Sorry"), std::string::npos);
}

TEST_F(ChdirTest, LocalLogonReadsThePathFromTheKeyboard) {
  call.localLogon = 1;
  // Expert mode leaves out the closing prompt, for which no key has been typed. The empty seen()
  // shows that a local session sends nothing to the line.
  call.expertMode = 1;
  commandLine("C");
  fake.typeKeys("files\\new\r");
  changeDirectoryCommand(call);
  EXPECT_STREQ(call.currentDirectory, "C:\\FILES\\NEW");
  EXPECT_EQ(seen(), "");
}

TEST_F(ChdirTest, PromptTimeOutChangesNothing) {
  commandLine("C");
  call.expertMode = 1;
  size_t from = seen().size();
  // No reply is scripted, so the path prompt runs out of time on the fake clock and the command
  // returns without message, bell or closing prompt.
  changeDirectoryCommand(call);
  EXPECT_STREQ(call.currentDirectory, "C:\\");
  std::string out = seen().substr(from);
  EXPECT_EQ(out.find("Directory"), std::string::npos);
  EXPECT_EQ(out.find('\a'), std::string::npos);
  EXPECT_EQ(out.find("Press"), std::string::npos);
}

TEST_F(ChdirTest, DriveRuleTakesTheFirstDriveEntry) {
  // The entry for D:\SUB is not a drive entry and is passed over; "d:" with 4 is then the first
  // match and the later "D:" with 1 is not consulted, or level 3 would pass. E has no entry and
  // stays open.
  rules({{"D:\\SUB", 9}, {"d:", 4}, {"D:", 1}}, -1);
  level(3);
  EXPECT_FALSE(driveAllowed(call, 'D'));
  EXPECT_FALSE(driveAllowed(call, 'd'));
  EXPECT_TRUE(driveAllowed(call, 'E'));
  level(4);
  EXPECT_TRUE(driveAllowed(call, 'D'));
}

}  // namespace
