#include "host/call.h"

#include <cctype>
#include <cstring>

#include "config/config.h"
#include "config/settings.h"
#include "files/commands.h"
#include "host/menus.h"
#include "line/dualconsole.h"
#include "line/lineinput.h"
#include "line/modem.h"
#include "log/log.h"
#include "mail/editor.h"
#include "mail/mail.h"
#include "platform/deadline.h"
#include "platform/dosfs.h"
#include "platform/seam.h"
#include "screen/console.h"
#include "screen/localshell.h"
#include "serial/serial.h"
#include "services/logon.h"
#include "services/page.h"
#include "services/prompts.h"
#include "services/remoteshell.h"

namespace {

constexpr int32_t dialogueTimeoutMs = 60000;
constexpr int32_t bulletinPauseMs = 120000;
constexpr int32_t bulletinCommandPauseMs = 60000;
constexpr int32_t hangupReplyReadMs = 2000;
constexpr int responseClearBytes = 128;

// One call's state between the steps of the loop.
struct CallState {
  int16_t logoffCode = logoffNone;
  bool endOfCall = false;
};

bool remoteCall() { return settings.localLogon == 0; }

// The first character of the command line, upper case (0 when it is empty).
int commandLetter() { return std::toupper((unsigned char)settings.response[0]); }

// The whole line is TIME in any case, compared over five characters with the terminator.
bool isTimeCommand() {
  static const char word[] = "TIME";
  for (int i = 0; i < 5; ++i) {
    if (std::toupper((unsigned char)settings.response[i]) != word[i]) return false;
  }
  return true;
}

void showBulletin(int32_t pauseMs) {
  if (showTextFile("CORVELLA.BUL", 0) == 0) pressEnterToContinue(pauseMs);
}

// W: hang up, log the warm boot, reload the accounts, access rules, event and log switch.
void warmBoot(CallState* call) {
  call->endOfCall = true;
  if (logoffDialogue() == -1) {
    call->endOfCall = false;
    return;
  }
  modemHangup(settings.port);
  if (settings.logEnabled) logLogoff(logoffWarmBoot);
  prepareTables(1);
  settings.failureFlag = int16_t(readConfigurationShown(0));
  settings.expertMode = 0;
}

// The command table, tested in order on the command line as each command leaves it.
void dispatchCommand(CallState* call) {
  if (isTimeCommand()) {
    showSystemTime();
    settings.response[0] = 0;
  }
  if (commandLetter() == 'B') showBulletin(bulletinCommandPauseMs);
  if (commandLetter() == 'C') changeDirectoryCommand();
  if (commandLetter() == 'D' && remoteCall()) downloadCommand();
  if (commandLetter() == 'E') enterMessage(0);
  if (commandLetter() == 'G') {
    if (logoffDialogue() == 0) {
      call->endOfCall = true;
      call->logoffCode = logoffNormal;
    }
  }
  if (commandLetter() == 'H' || commandLetter() == '?') showHelp();
  if (commandLetter() == 'I') showInformation();
  if (commandLetter() == 'K') killMail();
  if (commandLetter() == 'L') listDirectory();
  if (commandLetter() == 'O') pageOperator();
  if (commandLetter() == 'R') readMail();
  if (commandLetter() == 'S') {
    if (remoteCall()) {
      runRemoteShell();
      serialSetLine(settings.port, settings.connectSpeed, 'N', 8, 1);
    } else {
      localShell();
    }
  }
  if (commandLetter() == 'T') typeFile();
  if (commandLetter() == 'U' && remoteCall()) uploadCommand();
  if (commandLetter() == 'V') showUserList();
  if (commandLetter() == 'W' && remoteCall() && callerSecurityLevel() >= settings.bootLevel) {
    warmBoot(call);
  }
  if (commandLetter() == 'X') settings.expertMode = settings.expertMode ? 0 : 1;
}

// The command prompt timed out, lost the carrier, or the program was asked to end.
void promptFailed(CallState* call) {
  newLine(1, 1);
  call->endOfCall = true;
  settings.response[0] = 0;
  if (platform().stopSignalled()) {
    // The program is ending: the call ends as if the carrier had been lost.
    logoffDialogue();
    settings.stopFlag = 1;
    call->logoffCode = logoffCarrierLost;
    return;
  }
  if (logoffDialogue() == -1) {
    call->endOfCall = false;
    return;
  }
  if (!settings.logEnabled) return;
  call->logoffCode = callCarrierLost() ? logoffCarrierLost : logoffTimeOut;
}

void afterCall(CallState* call) {
  if (remoteCall()) {
    modemReadResponse(hangupReplyReadMs);
    modemHangup(settings.port);
    serialSetLine(settings.port, settings.baudRate, 'N', 8, 1);
    serialPurgeInput(settings.port);
    if (modemRestartSequence() != 0) {
      settings.failureFlag = 1;
      settings.stopFlag = 1;
    }
  }
  if (settings.logEnabled && call->logoffCode != logoffNone) {
    logLogoff(call->logoffCode);
    call->logoffCode = logoffNone;
  }
  dosSetDrive(settings.startDrive);
  std::memcpy(settings.currentDirectory, settings.startDirectory, sizeof settings.currentDirectory);
  settings.currentDirectory[sizeof settings.currentDirectory - 1] = 0;
  if (dosChdir(settings.currentDirectory) != 0) {
    std::strcpy(settings.errorText, "Error accessing Start-up directory!");
    settings.failureFlag = 1;
    settings.stopFlag = 1;
  }
}

}  // namespace

int readConfigurationShown(int firstRead) {
  if (readConfiguration(firstRead) == 0) return 0;
  consolePrintf("Config file error occurred\n");
  consolePrintf("%s\n", settings.errorText);
  return 1;
}

int logoffDialogue() {
  char answer[2] = {0, 0};
  newLine(2, 0);
  showText("    Leave a comment to the SysOp ([Y]/{N}) or [R]eturn to Corvella?  ");
  if (readLine(1, answer, echoPlain, dialogueTimeoutMs) == 0 && !callCarrierLost()) {
    if (answer[0] == 'Y' || answer[0] == 'y') enterMessage(1);
    if (answer[0] == 'R' || answer[0] == 'r') return -1;
  }
  newLine(5, 0);
  showTextFile("CORVELLA.BYE", 0);
  newLine(5, 0);
  if (remoteCall()) serialDrain(settings.port);
  return 0;
}

void runCall() {
  CallState call;
  showTextFile("CORVELLA.WEL", 0);
  newLine(1, 0);
  settings.currentUser = logon();
  std::memset(settings.response, 0, responseClearBytes);
  if (settings.currentUser == -2) settings.stopFlag = 1;

  if (settings.currentUser >= 0) {
    showBulletin(bulletinPauseMs);
    showMailNotices();
    while (!call.endOfCall) {
      showCommandPrompt();
      if (readLine(commandLineMaxChars, settings.response, echoPlain, commandIdleTimeoutMs) == -1 ||
          callCarrierLost()) {
        promptFailed(&call);
      }
      dispatchCommand(&call);
    }
  }
  afterCall(&call);
}
