/*
 * Runs the operator's local shell for real, with SHELL pointing to a small script, and checks what
 * the host's prompt, screen and input look like afterwards. The script appends one line per run to
 * a record file, so a missing file means that no shell ran and the number of lines tells how often
 * one did. Keys come from the fake platform and are queued before the call that reads them. The
 * environment and the current DOS directory belong to the whole process, so the fixture sets them
 * before each test and puts the environment back after it.
 */
#include "screen/localshell.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "fronts/line_front.h"
#include "line/dualconsole.h"
#include "platform/dosfs.h"
#include "screen/console.h"
#include "screen/window.h"
#include "serial/serial.h"
#include "services/prompts.h"
#include "support/call_setup.h"
#include "support/fake_platform.h"

namespace fs = std::filesystem;

namespace {

// The operator's shell is a script that notes its prompt settings and directory and ends.
class LocalShellTest : public ::testing::Test, public CallSetup {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvella-shell-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ + "/boot/SUB");
    // Drive C: has to be mapped before dosChdir can name a directory on it. The current directory,
    // C:\SUB, differs on purpose from the boot directory, C:\, so the record shows which of them
    // the shell was started in.
    ASSERT_EQ(dosInit((root_ + "/boot").c_str()), 0);
    ASSERT_EQ(dosChdir("C:\\SUB"), 0);
    callOnBootDrive();
    std::strcpy(config.bootDirectory, "C:\\");
    call.localLogon = 1;
    record_ = root_ + "/record";
    std::string script = root_ + "/shell.sh";
    // ">>" appends, so two runs leave two lines. "pwd -P" prints the path with links resolved, the
    // form subDirectory() returns.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s|%s|%s\\n' \"$PROMPT\" \"$PS1\" \"$(pwd -P)\" >> '" << record_ << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    const char* shell = std::getenv("SHELL");
    hadShell_ = shell != nullptr;
    // Copied because the setenv below may invalidate the pointer from getenv. The flag is kept
    // apart from the text because an unset variable is not the same as an empty one.
    if (hadShell_) savedShell_ = shell;
    const char* prompt = std::getenv("PROMPT");
    hadPrompt_ = prompt != nullptr;
    if (hadPrompt_) savedPrompt_ = prompt;
    setenv("SHELL", script.c_str(), 1);
    videoInit(screen);
    consoleReset(screen);
  }
  void TearDown() override {
    if (hadShell_) setenv("SHELL", savedShell_.c_str(), 1); else unsetenv("SHELL");
    if (hadPrompt_) setenv("PROMPT", savedPrompt_.c_str(), 1); else unsetenv("PROMPT");
    fs::remove_all(root_);
  }
  // A file that was never written gives "", so a shell that did not run shows up as a mismatch.
  std::string record() {
    std::ifstream in(record_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string subDirectory() { return fs::canonical(root_ + "/boot/SUB").string(); }

  FakePlatform platform_;
  std::string root_, record_;
  bool hadShell_ = false, hadPrompt_ = false;
  std::string savedShell_, savedPrompt_;
};

TEST_F(LocalShellTest, ShellGetsItsPromptAndTheEarlierOneComesBackUpperCased) {
  struct Row {
    const char* name;
    const char* before;  // nullptr: not set
    const char* after;
  };
  // The old prompt comes back in capitals and cut to 20 characters: of the 26 letters, A to T
  // remain. One that was not set comes back as set but empty, hence the null check before the
  // comparison.
  const Row rows[] = {
      {"$p$g", "$p$g", "$P$G"},
      {"longer than 20 characters", "abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRST"},
      {"not set", nullptr, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The script appends, so without this the second row would find two lines.
    fs::remove(record_);
    if (row.before) setenv("PROMPT", row.before, 1); else unsetenv("PROMPT");
    localShell(screen);
    // The script prints both variables as they stand: "$P$$" is PROMPT and "${PWD}$" is PS1, still
    // unexpanded.
    EXPECT_EQ(record(), "$P$$|${PWD}$|" + subDirectory() + "\n");
    ASSERT_NE(std::getenv("PROMPT"), nullptr);
    EXPECT_STREQ(std::getenv("PROMPT"), row.after);
  }
}

TEST_F(LocalShellTest, HostScreenComesBackAsItWas) {
  consoleSetAttribute(screen, 0x1E);
  consoleWrite(screen, "host screen\r\nsecond line");
  // A copy made before the shell runs, compared cell by cell below.
  VideoBuffer before = screen.video;
  TextInfo infoBefore;
  consoleGetTextInfo(screen, &infoBefore);
  localShell(screen);
  // A depth of 0 shows that no window opened for the shell is left on the stack.
  EXPECT_EQ(windowDepth(screen), 0);
  for (int row = 0; row < screenRows; ++row) {
    for (int column = 0; column < screenColumns; ++column) {
      ASSERT_EQ(screen.video.cells[row][column], before.cells[row][column]) << row << "," << column;
    }
  }
  TextInfo info;
  consoleGetTextInfo(screen, &info);
  EXPECT_EQ(info.left, infoBefore.left);
  EXPECT_EQ(info.top, infoBefore.top);
  EXPECT_EQ(info.right, infoBefore.right);
  EXPECT_EQ(info.bottom, infoBefore.bottom);
  EXPECT_EQ(info.attribute, infoBefore.attribute);
  EXPECT_EQ(info.cursorX, infoBefore.cursorX);
  EXPECT_EQ(info.cursorY, infoBefore.cursorY);
}

TEST_F(LocalShellTest, KeyboardLineInput) {
  struct Row {
    const char* name;
    int16_t maxLength;
    const char* keys;
    const char* line;
  };
  // In a full field a further key overwrites the last place: with room for 3, "abc" becomes "abd"
  // and then "abe". With room for 1, "y" replaces "x".
  const Row rows[] = {
      {"backspace", 10, "ab\bc\r", "ac"},
      {"tilde refused", 10, "a~b\r", "ab"},
      {"full field replaces its last character", 3, "abcde\r", "abe"},
      {"single character", 1, "xy\r", "y"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    consoleReset(screen);
    char buffer[16] = {0};
    platform_.typeKeys(row.keys);
    readLocalLine(screen, row.maxLength, buffer, 1, localShellKey);
    EXPECT_STREQ(buffer, row.line);
    // After the reset the field starts in the top left cell, so its first character is expected
    // there.
    EXPECT_EQ(screen.video.cells[0][0].character, uint8_t(row.line[0]));
  }
  // The shell key handler was passed in throughout, but ordinary keys must not start a shell.
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(LocalShellTest, AltCAtTheContinueQuestionRunsTheShellAndTheQuestionWaitsOn) {
  struct Row {
    const char* name;
    int scanCode;
    bool shellRan;
  };
  const Row rows[] = {{"Alt-C", 46, true}, {"F1 gives nothing", 59, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(record_);
    // The special key comes once with "N" in the field and once after the backspace has emptied
    // it. The final "n" then answers the question, so Alt-C leaves two lines in the record and the
    // question still returns -1.
    platform_.typeKeys("N");
    platform_.pressExtended(row.scanCode);
    platform_.typeKeys("\b");
    platform_.pressExtended(row.scanCode);
    platform_.typeKeys("n\r");
    EXPECT_EQ(askContinue(call), -1);
    EXPECT_EQ(fs::exists(record_), row.shellRan);
    if (row.shellRan) {
      std::string run = "$P$$|${PWD}$|" + subDirectory() + "\n";
      EXPECT_EQ(record(), run + run);
    }
  }
}

}  // namespace

namespace {

// The operator's shell at a local logon while a caller keeps the port's I/O thread busy: the
// thread reads the platform it was opened with, and nothing is swapped under it.
TEST_F(LocalShellTest, ShellAtALocalLogonWhileThePortsThreadRuns) {
  VirtualModemOptions o;
  o.telnet = false;
  // Port 0 lets the system choose a free one. It has to be asked for below while the test still
  // holds the device, before the move into the port.
  o.port = 0;
  LineDevicePtr device = virtualModemOpen(platform(), o);
  ASSERT_NE(device, nullptr);
  int tcpPort = virtualModemPort(device.get());
  SerialPort* port = serialOpenDevice(platform(), std::move(device), true);
  std::atomic<bool> done{false};
  std::thread caller([&] {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(tcpPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      while (!done) {
        // MSG_NOSIGNAL turns a send to a closed connection into an error. Otherwise SIGPIPE would
        // end the whole test program.
        send(fd, "x", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    close(fd);
  });
  // Alt-C comes first, so the shell runs in the middle of the line input while the caller keeps
  // sending.
  platform_.pressExtended(46);
  platform_.typeKeys("ok\r");
  char buffer[8] = {0};
  readLocalLine(screen, 5, buffer, 1, localShellKey);
  // The flag has to be set before the join, or the caller would loop for ever. The port is closed
  // only once that thread has ended.
  done = true;
  caller.join();
  serialClose(port);
  EXPECT_STREQ(buffer, "ok");
  EXPECT_EQ(record(), "$P$$|${PWD}$|" + subDirectory() + "\n");
}

}  // namespace
