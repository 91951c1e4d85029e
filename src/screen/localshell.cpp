#include "screen/localshell.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/dosfs.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/terminal.h"
#include "platform/text.h"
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
    // The terminal handed back is blank but is not the window: the hint goes on its first row.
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

void localShellKey(int scanCode) {
  if (scanCode == scanAltC) localShell();
}
