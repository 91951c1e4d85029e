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

struct PromptSettings {
  // The prompt the shell shows: the current drive and directory and a dollar sign, so that the
  // operator sees that the host is still running underneath.
  char shell[12];
  // "PROMPT=" and the prompt before the shell, upper case, at most 20 characters of it.
  char saved[28];
};

constexpr size_t promptNameChars = sizeof "PROMPT=" - 1;

PromptSettings buildPromptSettings() {
  PromptSettings prompts;
  std::snprintf(prompts.shell, sizeof prompts.shell, "PROMPT=$P$$");
  const char* before = environmentGet("PROMPT");
  std::snprintf(prompts.saved, sizeof prompts.saved, "PROMPT=%.*s", savedPromptChars,
                before != nullptr ? before : "");
  upperCaseInPlace(prompts.saved);
  return prompts;
}

}  // namespace

void localShell(Screen& screen) {
  const PromptSettings prompts = buildPromptSettings();
  openWindow(screen, 1, 1, screenRows, screenColumns, makeAttr(7, 0), makeAttr(7, 0), blankBox);
  gotoRowCol(screen, 1, 1);
  consoleWrite(screen, exitHint);
  std::string directory;
  if (dosCurrentHostDir(&directory) == 0) {
    bool onTerminal = terminalActive() == 1;
    terminalSuspend();
    // The terminal handed back is blank but is not the window: the hint goes on its first row.
    if (onTerminal) {
      std::printf("%s\n", exitHint);
      std::fflush(stdout);
    }
    processRunShell(directory.c_str(), prompts.shell + promptNameChars);
    terminalResume();
  }
  environmentSet("PROMPT", prompts.saved + promptNameChars);
  closeWindow(screen);
}

void localShellKey(Screen& screen, int scanCode) {
  if (scanCode == scanAltC) localShell(screen);
}
