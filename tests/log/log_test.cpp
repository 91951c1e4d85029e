#include "log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/settings.h"
#include "platform/dosfs.h"
#include "support/child_processes.h"
#include "support/fake_platform.h"
#include "support/temp_drive.h"

namespace fs = std::filesystem;

namespace {

// Ends with the line end, so expected lines that finish with it need no other.
const char* const stamp = "Thu Jan 02 14:05:09 1992\n";

// A boot directory of its own as drive C:, the fake clock at Thu Jan 02 14:05:09 1992.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.ok());
    std::strcpy(config.bootDirectory, "C:\\");
    std::strcpy(config.startDirectory, "C:\\");
    // Drive numbers count from A: as 0, so 2 is C:, in agreement with the two directories above.
    config.bootDrive = config.startDrive = 2;
    config.logEnabled = 1;
  }
  // Runs before the members are destroyed, so the log is reset while its drive still exists.
  void TearDown() override { logReset(log); }

  std::string read(const char* name) { return drive_.read(name); }
  void write(const char* name, const std::string& text) { drive_.write(name, text); }
  bool exists(const char* name) { return drive_.exists(name); }
  // Only the log is left once a merge is through (beside the nodes' lock file).
  void expectOnlyLog() {
    for (auto& entry : fs::directory_iterator(boot_)) {
      if (entry.path().filename() != ".corvella-locks") {
        EXPECT_EQ(entry.path().filename(), "CORVELLA.LOG");
      }
    }
  }

  // One call from logon to log-off; returns the lines it writes.
  std::string call(const char* first, const char* last, int16_t code) {
    // logLogon turns the names into capitals in place, so it needs writable copies; the arguments
    // stay as they were for building the expected text.
    char firstName[32], lastName[32];
    std::strcpy(firstName, first);
    std::strcpy(lastName, last);
    logLogon(log, config, firstName, lastName, localLogon, connectSpeed);
    logLine(log, "\tDownload of REPORT.TXT successful\n");
    logLogoff(log, config, code);
    std::string upperFirst(first), upperLast(last);
    for (auto& c : upperFirst) c = char(toupper(c));
    for (auto& c : upperLast) c = char(toupper(c));
    // The expected text fits a remote call at 2400 with code 0 only, and the tests call it that
    // way. The leading line end is the empty line that separates calls in the log.
    return "\n" + upperFirst + " " + upperLast + " on at 2400 on " + stamp +
           "\tDownload of REPORT.TXT successful\n" + "\tOff normally on " + stamp;
  }

  FakePlatform platform_;
  TempDrive drive_{"corvella-log"};
  // Refers to the path inside drive_ and so must be declared after it.
  const std::string& boot_ = drive_.path();
  Config config{};
  ActivityLog log;
  int16_t localLogon = 0;
  int32_t connectSpeed = 2400;
};

TEST_F(LogTest, PathFollowsTheBootDirectory) {
  char buffer[80];
  // "C:\" already ends in a backslash and gets no second one, while "C:\HOST" below needs one
  // added.
  ASSERT_EQ(logPath(config, "CORVELLA.TMP", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "C:\\CORVELLA.TMP");
  std::strcpy(config.bootDirectory, "C:\\HOST");
  ASSERT_EQ(logPath(config, "CORVELLA.TMP", buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "C:\\HOST\\CORVELLA.TMP");
  // The full path takes 20 characters and a terminator, so 10 bytes are too few. The call then
  // fails and leaves an empty string rather than a cut path that could name another file.
  EXPECT_EQ(logPath(config, "CORVELLA.TMP", buffer, 10), -1);
  EXPECT_STREQ(buffer, "");
}

TEST_F(LogTest, FirstCallCreatesTheLogWithAnEmptyFirstLine) {
  char first[] = "John", last[] = "Smith";
  logLogon(log, config, first, last, localLogon, connectSpeed);
  EXPECT_STREQ(first, "JOHN");
  EXPECT_STREQ(last, "SMITH");
  // Each line is in the working copy as soon as it is written.
  EXPECT_EQ(read("CORVELLA.TMP"), std::string("\nJOHN SMITH on at 2400 on ") + stamp);
  logLine(log, "\tUpload of A.ZIP failed\n");
  EXPECT_EQ(read("CORVELLA.TMP"), std::string("\nJOHN SMITH on at 2400 on ") + stamp + "\tUpload of A.ZIP failed\n");
  // The log-off writes its last line, closes the working copy and merges it, so afterwards only
  // the log itself is left.
  logLogoff(log, config, 0);
  EXPECT_FALSE(logIsOpen(log));
  EXPECT_EQ(read("CORVELLA.LOG"), std::string("\nJOHN SMITH on at 2400 on ") + stamp + "\tUpload of A.ZIP failed\n" +
                                      "\tOff normally on " + stamp);
  expectOnlyLog();
}

TEST_F(LogTest, LogonAndLogoffLines) {
  struct Row {
    const char* name;
    int16_t local;
    int16_t code;
    std::string expected;
  };
  // Codes 0, 1, 2 and 6 have their own wording, and 3 stands for the codes without one. Code 4
  // writes no log-off line, but its logon line must still be merged into the log.
  const Row rows[] = {
      {"remote, normal", 0, 0, std::string("\nANN LEE on at 2400 on ") + stamp + "\tOff normally on " + stamp},
      {"local, carrier lost", 1, 1, std::string("\nANN LEE on locally on ") + stamp + "\tOff abnormally on " + stamp},
      {"asleep", 0, 2, std::string("\nANN LEE on at 2400 on ") + stamp + "\tFell asleep on " + stamp},
      {"failed logon writes no line", 0, 4, std::string("\nANN LEE on at 2400 on ") + stamp},
      {"warm boot", 0, 6, std::string("\nANN LEE on at 2400 on ") + stamp + "\tWarm Boot executed on " + stamp},
      {"unknown code", 0, 3, std::string("\nANN LEE on at 2400 on ") + stamp + "\tUnknown logoff on " + stamp},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row expects its own call alone; an older log would be appended below it.
    fs::remove(boot_ + "/CORVELLA.LOG");
    localLogon = row.local;
    char first[] = "ann", last[] = "Lee";
    logLogon(log, config, first, last, localLogon, connectSpeed);
    logLogoff(log, config, row.code);
    EXPECT_EQ(read("CORVELLA.LOG"), row.expected);
  }
}

TEST_F(LogTest, NothingIsWrittenWithoutAnOpenWorkingCopy) {
  logLine(log, "\tstray\n");
  // Without an open working copy the log-off may not even create an empty log.
  logLogoff(log, config, 0);
  EXPECT_FALSE(exists("CORVELLA.TMP"));
  EXPECT_FALSE(exists("CORVELLA.LOG"));
}

TEST_F(LogTest, NewestCallComesFirst) {
  std::string first = call("Ann", "Lee", 0);
  std::string second = call("Bob", "Ray", 0);
  EXPECT_EQ(read("CORVELLA.LOG"), second + first);
  expectOnlyLog();
}

TEST_F(LogTest, OldLogIsCopiedUnchanged) {
  auto numbered = [](int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += "\tline " + std::to_string(i) + "\n";
    return text;
  };
  struct Row {
    const char* name;
    std::string old;
  };
  // The rows vary the number of lines, their length and their endings. The old text must come back
  // byte for byte, so a long line may not be split, a missing last line end may not be added and
  // CR LF must stay as it is.
  const Row rows[] = {
      {"20 lines", numbered(20)},
      {"40 lines", numbered(40)},
      {"41 lines", numbered(41)},
      {"lines over 79 characters", std::string(79, 'a') + "\n" + std::string(80, 'b') + "\n" + std::string(200, 'c') +
                                       "\n" + std::string(159, 'd') + "\n"},
      {"last line without a line end", "\tfirst\n\tlast"},
      {"empty lines and CR LF", "\n\n\r\n\tx\r\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Puts the row's text in place as the old log, so the calls of earlier rows are gone.
    write("CORVELLA.LOG", row.old);
    std::string lines = call("Ann", "Lee", 0);
    EXPECT_EQ(read("CORVELLA.LOG"), lines + row.old);
    expectOnlyLog();
  }
}

TEST_F(LogTest, LeftoverWorkingCopyIsMerged) {
  const std::string leftover = std::string("\nANN LEE on at 2400 on ") + stamp;
  write("CORVELLA.LOG", "\told\n");
  write("CORVELLA.TMP", leftover);
  EXPECT_EQ(logPending(log, config), 1);
  mergeLog(log, config);
  EXPECT_EQ(logPending(log, config), 0);
  EXPECT_EQ(read("CORVELLA.LOG"), leftover + "\told\n");
  expectOnlyLog();

  // At the next logon a leftover goes in before the new call starts its own working copy.
  write("CORVELLA.TMP", leftover);
  std::string lines = call("Bob", "Ray", 0);
  EXPECT_EQ(read("CORVELLA.LOG"), lines + leftover + leftover + "\told\n");
}

TEST_F(LogTest, MergeLeavesTheStartDirectoryCurrent) {
  fs::create_directory(boot_ + "/FILES");
  // The start directory now differs from the boot directory, where the merge works, so a merge
  // that stayed in the boot directory would show. There is no old log here, so the result is the
  // working copy alone.
  std::strcpy(config.startDirectory, "C:\\FILES");
  write("CORVELLA.TMP", "\tx\n");
  mergeLog(log, config);
  char cwd[80];
  ASSERT_EQ(dosGetCwd(cwd, sizeof cwd), 0);
  EXPECT_STREQ(cwd, "C:\\FILES");
  EXPECT_EQ(read("CORVELLA.LOG"), "\tx\n");
}

// A crash after any step of the merge, followed by a restart (the start-up merge) and a
// further call, neither loses nor doubles a line.
TEST_F(LogTest, InterruptedMergeLosesAndDoublesNothing) {
  const std::string old = "\nOLD CALL on at 1200 on Wed Jan 01 10:00:00 1992\n\tOff normally\n";
  const std::string work = std::string("\nANN LEE on at 2400 on ") + stamp + "\tOff normally on " + stamp;
  for (bool withOldLog : {true, false}) {
    for (int steps = 0; steps <= 8; ++steps) {
      SCOPED_TRACE(std::string(withOldLog ? "with" : "without") + " an old log, crash after step " +
                   std::to_string(steps));
      fs::remove(boot_ + "/CORVELLA.LOG");
      if (withOldLog) write("CORVELLA.LOG", old);
      write("CORVELLA.TMP", work);
      std::string before = withOldLog ? old : "";

      logCrashAfterSteps(log, steps);
      mergeLog(log, config);
      // Whatever the crash left, no line is gone: the working copy's lines are in the working
      // copy or in the merged log.
      std::string seen = read("CORVELLA.TMP") + read("CORVELLA.LOG") + read("CORVELLA.MRG");
      EXPECT_NE(seen.find(work), std::string::npos);
      EXPECT_NE(seen.find(before), std::string::npos);

      // The restart: at start-up, or only at the next logon.
      if (steps % 2 == 0 && logPending(log, config)) mergeLog(log, config);
      std::string lines = call("Bob", "Ray", 0);
      EXPECT_EQ(read("CORVELLA.LOG"), lines + work + before);
      expectOnlyLog();
    }
  }
}

// Nodes have working copies of their own; a merge that crashed on one node is finished by the
// next merge of any node, before that node's own, so that no call is lost or doubled.
TEST_F(LogTest, NodesMergeTheirOwnWorkingCopiesIntoOneLog) {
  char name[logNameBytes];
  logWorkName(2, name);
  EXPECT_STREQ(name, "CORVELLA.T02");
  logMergedName(32, name);
  EXPECT_STREQ(name, "CORVELLA.M32");

  const std::string old = "\told\n";
  for (int steps = 0; steps <= 6; ++steps) {
    SCOPED_TRACE("node 2 crashes after step " + std::to_string(steps));
    write("CORVELLA.LOG", old);
    ActivityLog second;
    second.node = 2;
    char first[] = "Cy", last[] = "Two";
    logLogon(second, config, first, last, 0, 2400);
    EXPECT_TRUE(exists("CORVELLA.T02"));
    EXPECT_FALSE(exists("CORVELLA.TMP"));
    logCrashAfterSteps(second, steps);
    logLogoff(second, config, 0);
    const std::string secondLines = std::string("\nCY TWO on at 2400 on ") + stamp + "\tOff normally on " + stamp;

    // Node 1's call ends while node 2 is down; node 2 then starts again.
    std::string lines = call("Ann", "Lee", 0);
    if (logPending(second, config)) mergeLog(second, config);
    std::string log = read("CORVELLA.LOG");
    EXPECT_EQ(log.find(secondLines), log.rfind(secondLines));
    EXPECT_TRUE(log == lines + secondLines + old || log == secondLines + lines + old) << log;
    expectOnlyLog();
    logReset(second);
  }
}

// NODES: lowered after a node of a higher number crashed: node 1 takes in, at its start, what
// every node beyond NODES: left (a working copy, a merge broken off with its copy beside it),
// and leaves the nodes that still run alone.
TEST_F(LogTest, NodeOneTakesInWhatNodesBeyondNodesLeft) {
  const std::string old = "\told\n", five = "\nFIVE CALL on at 2400 on x\n", nine = "\nNINE CALL on at 2400 on y\n",
                    two = "\nTWO CALL on at 2400 on z\n";
  config.nodeCount = 2;
  write("CORVELLA.LOG", old);
  write("CORVELLA.T05", five);
  write("CORVELLA.T09", nine);
  write("CORVELLA.M09", nine + old);  // node 9 crashed after its merge file was in place
  write("CORVELLA.T02", two);         // node 2's own, merged by node 2
  logMergeRetiredNodes(log, config);
  EXPECT_EQ(read("CORVELLA.LOG"), five + nine + old);
  EXPECT_FALSE(exists("CORVELLA.T05"));
  EXPECT_FALSE(exists("CORVELLA.T09"));
  EXPECT_FALSE(exists("CORVELLA.M09"));
  EXPECT_EQ(read("CORVELLA.T02"), two);

  // With NODES: 1 node 2 is beyond it too.
  config.nodeCount = 1;
  logMergeRetiredNodes(log, config);
  EXPECT_EQ(read("CORVELLA.LOG"), two + five + nine + old);
  expectOnlyLog();
}

// Nodes ending calls at the same moment: every call reaches the log whole and once, each node's
// calls newest first.
TEST_F(LogTest, ManyNodesMergingAtOnceLoseNothing) {
  constexpr int nodes = 8, calls = 5;
  write("CORVELLA.LOG", "\tthe old log\n");
  int failed = childrenRun(nodes, [&](int index) {
    ActivityLog own;
    own.node = index + 1;
    for (int c = 0; c < calls; ++c) {
      std::string first = "NODE" + std::to_string(index + 1), last = "CALL" + std::to_string(c);
      logLogon(own, config, &first[0], &last[0], 0, 2400);
      logLine(own, ("\tUpload of " + first + "." + std::to_string(c) + " successful\n").c_str());
      logLogoff(own, config, 0);
    }
    return 0;
  });
  EXPECT_EQ(failed, 0);
  std::string log = read("CORVELLA.LOG");
  size_t blocksBytes = 0;
  for (int n = 1; n <= nodes; ++n) {
    size_t previous = std::string::npos;
    for (int c = 0; c < calls; ++c) {
      std::string first = "NODE" + std::to_string(n), last = "CALL" + std::to_string(c);
      std::string block = "\n" + first + " " + last + " on at 2400 on " + stamp + "\tUpload of " + first + "." +
                          std::to_string(c) + " successful\n\tOff normally on " + stamp;
      size_t at = log.find(block);
      ASSERT_NE(at, std::string::npos) << first << " " << last;
      EXPECT_EQ(at, log.rfind(block));
      blocksBytes += block.size();
      if (previous != std::string::npos) {
        EXPECT_LT(at, previous) << "newest first";
      }
      previous = at;
    }
  }
  const std::string tail = "\tthe old log\n";
  // Nothing else, and the old log last.
  EXPECT_EQ(log.size(), blocksBytes + tail.size());
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
  expectOnlyLog();
}

}  // namespace
