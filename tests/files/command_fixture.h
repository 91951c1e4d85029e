// Shared by the tests of the file commands: a boot directory of its own as drive C:, a fake
// clock and line, one logged-on caller, and a scripted caller that answers prompts as they
// appear on the line.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dosfs.h"
#include "screen/console.h"
#include "screen/window.h"
#include "support/call_setup.h"
#include "support/fake_line.h"
#include "support/fake_platform.h"
#include "support/temp_drive.h"

namespace fs = std::filesystem;

struct CommandCallReset {
  explicit CommandCallReset(CallSetup& setup) {
    setup.callOnBootDrive();
    configSetStartupValues(setup.config);
    setup.call.chatMode = setup.config.chatMode;
    setup.call.carrierPresent = 1;
    consoleReset(setup.screen);
    videoInit(setup.screen);
  }
};

// One prompt the caller waits for and what the caller then types.
struct CallerStep {
  std::string prompt;
  std::string reply;
};

class FileCommandTest : public ::testing::Test, public CallSetup {
 protected:
  FileCommandTest() {
    std::strcpy(config.bootDirectory, "C:\\");
    std::strcpy(config.startDirectory, "C:\\");
    std::strcpy(call.currentDirectory, "C:\\");
    config.bootDrive = config.startDrive = call.currentDrive = 2;
    config.comPort = 1;
    call.connectSpeed = 2400;
    config.userCount = 1;
    call.currentUser = 0;
    UserAccount& account = config.accounts[0];
    std::strcpy(account.firstName, "ADA");
    std::strcpy(account.lastName, "LOVELACE");
    account.securityLevel = 5;
    config.textAttr = 0x1F;
    config.frameAttr = 0x1E;
    config.titleAttr = 0x4F;
    call.port = line.port;

    auto inner = fake.onWait;
    fake.onWait = [this, inner](int64_t untilMs) {
      bool changed = inner(untilMs);
      transcript += line.takeSent();
      if (onLine && onLine()) changed = true;
      if (step < script.size()) {
        size_t at = transcript.find(script[step].prompt, promptSearchFrom);
        if (at != std::string::npos) {
          promptSearchFrom = at + script[step].prompt.size();
          line.deliver(script[step].reply);
          ++step;
          changed = true;
        }
      }
      return changed;
    };
  }
  // The caller answers each prompt in turn.
  void answer(std::vector<CallerStep> steps) {
    script = std::move(steps);
    step = 0;
    promptSearchFrom = transcript.size();
  }
  // What the caller has seen so far, the rest of the transmit ring included.
  std::string seen() {
    transcript += line.takeSent();
    return transcript;
  }
  bool allAnswered() const { return step == script.size(); }

  std::string hostPath(const std::string& relative) const { return boot + "/" + relative; }
  void makeDirectory(const std::string& relative) { fs::create_directories(hostPath(relative)); }
  void writeFile(const std::string& relative, const std::string& bytes) {
    std::ofstream(hostPath(relative), std::ios::binary) << bytes;
  }
  std::string readFile(const std::string& relative) const {
    std::ifstream in(hostPath(relative), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& relative) const { return fs::exists(hostPath(relative)); }
  void commandLine(const char* text) { std::strcpy(call.response, text); }

  TempDrive drive{"corvella-files"};
  const std::string& boot = drive.path();
  CommandCallReset reset{*this};
  FakePlatform fake;
  FakeLine line{fake};
  std::string transcript;
  std::vector<CallerStep> script;
  size_t step = 0;
  size_t promptSearchFrom = 0;
  // Plays more of the caller's side on every wait (a transfer peer); true when it sent something.
  std::function<bool()> onLine;
};

// Text of one screen row, trailing blanks cut.
inline std::string screenText(const Screen& screen, int row, int fromColumn = 1, int toColumn = screenColumns) {
  std::string s;
  for (int c = fromColumn; c <= toColumn; ++c) s.push_back(char(screen.video.cells[row - 1][c - 1].character));
  return s.substr(0, s.find_last_not_of(' ') + 1);
}
