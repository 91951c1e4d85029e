#include "screen/localshell.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "config/strings.h"
#include "line/dualconsole.h"
#include "platform/dosfs.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/seam.h"
#include "platform/terminal.h"
#include "screen/console.h"
#include "screen/window.h"

namespace {

constexpr int scanAltC = 46;
constexpr int savedPromptChars = 20;
constexpr BoxStyle blankBox = 11;
constexpr const char* exitHint = "Type EXIT to return to program . . .";

// The prompt the shell shows: the current drive and directory and a dollar sign, so that the
// operator sees that the host is still running underneath.
char shellPromptSetting[12];
// "PROMPT=" and the prompt before the shell, upper case, at most 20 characters of it.
char savedPromptSetting[28];

constexpr size_t promptNameChars = sizeof "PROMPT=" - 1;

void buildPromptSettings() {
  std::snprintf(shellPromptSetting, sizeof shellPromptSetting, "PROMPT=$P$$");
  const char* before = environmentGet("PROMPT");
  std::snprintf(savedPromptSetting, sizeof savedPromptSetting, "PROMPT=%.*s", savedPromptChars,
                before != nullptr ? before : "");
  upperCaseInPlace(savedPromptSetting);
}

// The keyboard as the keyboard-only line input sees it, with Alt-C taken out: the key runs the
// shell first and then reads as an extended key of no character, so the input goes on where it
// was.
class ShellKey : public Platform {
 public:
  explicit ShellKey(Platform& keyboard) : keyboard_(keyboard) {}
  int64_t monotonicMs() override { return keyboard_.monotonicMs(); }
  void wallClock(WallTime* out) override { keyboard_.wallClock(out); }
  void waitUntil(int64_t untilMs) override { keyboard_.waitUntil(untilMs); }
  void wake() override { keyboard_.wake(); }
  int keyReady() override { return pendingScan_ >= 0 || keyboard_.keyReady(); }
  int keyRead() override {
    if (pendingScan_ >= 0) {
      int scan = pendingScan_;
      pendingScan_ = -1;
      return scan;
    }
    int key = keyboard_.keyRead();
    if (key != 0) return key;
    pendingScan_ = keyboard_.keyRead();
    if (pendingScan_ == scanAltC) localShell();
    return 0;
  }
  int stopSignalled() override { return keyboard_.stopSignalled(); }

 private:
  Platform& keyboard_;
  int pendingScan_ = -1;
};

}  // namespace

void localShell() {
  buildPromptSettings();
  openWindow(1, 1, screenRows, screenColumns, makeAttr(7, 0), makeAttr(7, 0), blankBox);
  gotoRowCol(1, 1);
  consoleWrite(exitHint);
  std::string directory;
  if (dosCurrentHostDir(&directory) == 0) {
    bool onTerminal = terminalActive() == 1;
    terminalSuspend();
    // The terminal handed back shows its own screen, not the window: repeat the hint there.
    if (onTerminal) {
      std::printf("%s\n", exitHint);
      std::fflush(stdout);
    }
    processRunShell(directory.c_str(), shellPromptSetting + promptNameChars);
    terminalResume();
  }
  environmentSet("PROMPT", savedPromptSetting + promptNameChars);
  closeWindow();
}

void readLocalLineShell(int16_t maxLength, char* buffer) {
  Platform& keyboard = platform();
  ShellKey filter(keyboard);
  platformInstall(&filter);
  readLocalLine(maxLength, buffer, 1);
  platformInstall(&keyboard);
}
