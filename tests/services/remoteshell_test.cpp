/*
 * Runs the remote shell command on a temporary drive, with a fake platform and a fake line around
 * it. Each table case plants CVREMOTE.BAT, sets the account's level and calls runRemoteShell, then
 * judges the run by three traces: the bytes sent to the caller, the args file the batch file
 * writes, and the operator's screen at its first drawing. The cases share one fixture, so each
 * must clear what the one before left on the drive.
 */
#include "services/remoteshell.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/dosfs.h"
#include "screen/console.h"
#include "screen/window.h"
#include "support/call_setup.h"
#include "support/caller_screen.h"
#include "support/fake_line.h"
#include "support/fake_platform.h"
#include "support/temp_drive.h"

namespace {

namespace fs = std::filesystem;

class RemoteShellTest : public ::testing::Test, public CallSetup {
 protected:
  void SetUp() override {
    fs::create_directory(fs::path(dir_) / "FILES");
    // Has to precede the assignments below: it resets config and call, which would wipe them.
    callOnBootDrive();
    prepareTables(config, 0, errorText);
    consoleReset(screen);
    videoInit(screen);
    ASSERT_TRUE(drive_.ok());
    call.port = line_.port;
    config.comPort = 2;
    call.connectSpeed = 9600;
    config.shellLevel = 5;
    config.userCount = 1;
    call.currentUser = 0;
    call.expertMode = 1;
  }

  void batch(const std::string& where) {
    std::ofstream(fs::path(dir_) / where / "CVREMOTE.BAT") << "echo \"$1 $2\" > \"" << dir_ << "/args\"\n";
  }
  // A missing args file reads as "", which is how a case shows that the batch file did not run.
  std::string args() {
    std::ifstream in(fs::path(dir_) / "args");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempDrive drive_{"corvella-shell"};
  const std::string& dir_ = drive_.path();
  FakePlatform platform_;
  // Declared after platform_ so that it is destroyed first: its destructor still clears the
  // platform's onWait hook.
  FakeLine line_{platform_};
};

TEST_F(RemoteShellTest, RunsTheBatchFileOfTheCurrentDirectory) {
  struct Case {
    const char* name;
    int16_t level;
    const char* batchIn;  // nullptr: none
    const char* shows;    // nullptr: the batch file runs
  };
  const Case cases[] = {
      {"level equal to SHELL:", 5, "", nullptr},
      {"one level below", 4, "", "\tInsufficient security to execute a DOS Shell."},
      {"batch file only in another directory", 5, "FILES", "\tCould not find CVREMOTE.BAT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(fs::path(dir_) / "args");
    fs::remove(fs::path(dir_) / "CVREMOTE.BAT");
    fs::remove(fs::path(dir_) / "FILES" / "CVREMOTE.BAT");
    batch(c.batchIn);
    config.accounts[0].securityLevel = c.level;
    std::strcpy(call.response, "S");
    // The operator's screen shows the command before the batch file takes the line.
    std::string screenAtStart;
    platform_.onShowScreen = [&] {
      // Keeps the first drawing only; a later one could come after the batch file has run.
      if (!screenAtStart.empty()) return;
      for (int row = 1; row <= screenRows; ++row) screenAtStart += screenRow(screen, row) + "\n";
      if (fs::exists(fs::path(dir_) / "args")) screenAtStart += "(batch file already ran)";
    };
    runRemoteShell(call);
    std::string sent = line_.takeSent();
    EXPECT_STREQ(call.response, "");
    if (c.shows) {
      EXPECT_EQ(sent, std::string("\r\n\r\n") + c.shows + "\r\n\r\n");
      EXPECT_EQ(args(), "");
    } else {
      EXPECT_EQ(args(), "2 9600\n");
      // Row 1 holds the command and each remaining row is blank, leaving just its newline.
      EXPECT_EQ(screenAtStart, "CVREMOTE.BAT 2 9600\n" + std::string(screenRows - 1, '\n'));
      EXPECT_EQ(sent, "");  // the command line is shown to the operator only
    }
  }
}

}  // namespace
