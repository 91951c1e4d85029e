#include "host/call.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "config/config.h"
#include "config/settings.h"
#include "files/commands.h"
#include "host/menus.h"
#include "host/run.h"
#include "line/call.h"
#include "line/dualconsole.h"
#include "line/lineinput.h"
#include "line/modem.h"
#include "log/log.h"
#include "mail/editor.h"
#include "mail/mail.h"
#include "platform/deadline.h"
#include "platform/dosfs.h"
#include "platform/generation.h"
#include "platform/seam.h"
#include "screen/console.h"
#include "screen/localshell.h"
#include "serial/serial.h"
#include "services/chat.h"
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

// One call as the command loop serves it: the call, the run it belongs to, and the state
// between the steps of the loop.
struct CallLoop {
  HostRun& host;
  Call& call;
  int16_t logoffCode = logoffNone;
  bool endOfCall = false;
};

bool remoteCall(const Call& call) { return call.localLogon == 0; }

// The first character of the command line, upper case (0 when it is empty).
int commandLetter(const Call& call) { return std::toupper((unsigned char)call.response[0]); }

// The whole line is TIME in any case, compared over five characters with the terminator.
bool isTimeCommand(const CallLoop& loop) {
  static const char word[] = "TIME";
  for (int i = 0; i < 5; ++i) {
    if (std::toupper((unsigned char)loop.call.response[i]) != word[i]) return false;
  }
  return true;
}

void showBulletin(Call& call, int32_t pauseMs) {
  if (showTextFile(call, "CORVELLA.BUL", 0) == 0) pressEnterToContinue(call, pauseMs);
}

// W: hang up, log the warm boot, reload the accounts, access rules, event and log switch into a
// new configuration, which the host puts in place once the call is over.
void warmBoot(CallLoop& loop) {
  Call& call = loop.call;
  loop.endOfCall = true;
  if (logoffDialogue(call) == -1) {
    loop.endOfCall = false;
    return;
  }
  modemHangup(callModem(call));
  if (call.config->logEnabled) logLogoff(loop.host.log, *call.config, logoffWarmBoot);
  auto next = reloadConfiguration(loop.host, *call.config);
  // The other nodes read the file again between their calls.
  if (!loop.host.failureFlag) {
    long raised = generationRaise(reloadCounterName);
    if (raised >= 0) loop.host.reloadSeen = raised;
  }
  // The rest of this call, its after-call actions, runs under the new configuration already.
  call.config = next.get();
  loop.host.reloaded = std::move(next);
  call.expertMode = 0;
}

void timeCommand(CallLoop& loop) {
  showSystemTime(loop.call);
  loop.call.response[0] = 0;
}

void goodbye(CallLoop& loop) {
  if (logoffDialogue(loop.call) == 0) {
    loop.endOfCall = true;
    loop.logoffCode = logoffNormal;
  }
}

void remoteShellCommand(CallLoop& loop) {
  runRemoteShell(loop.call);
  serialSetLine(loop.call.port, loop.call.connectSpeed, 'N', 8, 1);
}

bool remoteOnly(const CallLoop& loop) { return remoteCall(loop.call); }
bool localOnly(const CallLoop& loop) { return !remoteCall(loop.call); }
bool warmBootAllowed(const CallLoop& loop) {
  return remoteCall(loop.call) && callerSecurityLevel(loop.call) >= loop.call.config->bootLevel;
}

// One command: the letters that select it (either case; none: the condition alone decides),
// the condition it needs besides (none: always), and what it does.
struct CommandRow {
  const char* letters;
  bool (*applies)(const CallLoop& loop);
  void (*run)(CallLoop& loop);
};

// Tried in this order on the command line as each command leaves it: a command that clears
// the line leaves nothing for the rows below it.
const CommandRow commandTable[] = {
    {nullptr, isTimeCommand, timeCommand},
    {"B", nullptr, [](CallLoop& l) { showBulletin(l.call, bulletinCommandPauseMs); }},
    {"C", nullptr, [](CallLoop& l) { changeDirectoryCommand(l.call); }},
    {"D", remoteOnly, [](CallLoop& l) { downloadCommand(l.call, l.host.log); }},
    {"E", nullptr, [](CallLoop& l) { enterMessage(l.call, 0); }},
    {"G", nullptr, goodbye},
    {"H?", nullptr, [](CallLoop& l) { showHelp(l.call); }},
    {"I", nullptr, [](CallLoop& l) { showInformation(l.call); }},
    {"K", nullptr, [](CallLoop& l) { killMail(l.call); }},
    {"L", nullptr, [](CallLoop& l) { listDirectory(l.call); }},
    {"O", nullptr, [](CallLoop& l) { pageOperator(l.call); }},
    {"R", nullptr, [](CallLoop& l) { readMail(l.call); }},
    {"S", remoteOnly, remoteShellCommand},
    {"S", localOnly, [](CallLoop& l) { localShell(*l.call.screen); }},
    {"T", nullptr, [](CallLoop& l) { typeFile(l.call); }},
    {"U", remoteOnly, [](CallLoop& l) { uploadCommand(l.call, l.host.log); }},
    {"V", nullptr, [](CallLoop& l) { showUserList(l.call); }},
    {"W", warmBootAllowed, warmBoot},
    {"X", nullptr, [](CallLoop& l) { l.call.expertMode = l.call.expertMode ? 0 : 1; }},
};

bool rowSelected(const CommandRow& row, const CallLoop& loop) {
  if (row.letters) {
    int letter = commandLetter(loop.call);
    if (letter == 0 || std::strchr(row.letters, letter) == nullptr) return false;
  }
  return row.applies == nullptr || row.applies(loop);
}

void dispatchCommand(CallLoop& loop) {
  for (const CommandRow& row : commandTable) {
    if (rowSelected(row, loop)) row.run(loop);
  }
}

// The command prompt timed out, lost the carrier, or the program was asked to end.
void promptFailed(CallLoop& loop) {
  Call& call = loop.call;
  newLine(call, 1, 1);
  loop.endOfCall = true;
  call.response[0] = 0;
  if (platform().stopSignalled()) {
    // The program is ending: the call ends as if the carrier had been lost.
    logoffDialogue(call);
    loop.host.stopFlag = 1;
    loop.logoffCode = logoffCarrierLost;
    return;
  }
  if (logoffDialogue(call) == -1) {
    loop.endOfCall = false;
    return;
  }
  if (!call.config->logEnabled) return;
  loop.logoffCode = callCarrierLost(call) ? logoffCarrierLost : logoffTimeOut;
}

void afterCall(CallLoop& loop) {
  Call& call = loop.call;
  HostRun& host = loop.host;
  const Config& config = *call.config;
  if (remoteCall(call)) {
    modemReadResponse(call.port, call.response, hangupReplyReadMs);
    modemHangup(callModem(call));
    serialSetLine(call.port, config.baudRate, 'N', 8, 1);
    serialPurgeInput(call.port);
    if (modemRestartSequence(callModem(call), host.errorText) != 0) {
      host.failureFlag = 1;
      host.stopFlag = 1;
    }
  }
  if (config.logEnabled && loop.logoffCode != logoffNone) {
    logLogoff(host.log, config, loop.logoffCode);
    loop.logoffCode = logoffNone;
  }
  dosSetDrive(config.startDrive);
  std::memcpy(call.currentDirectory, config.startDirectory, sizeof call.currentDirectory);
  call.currentDirectory[sizeof call.currentDirectory - 1] = 0;
  if (dosChdir(call.currentDirectory) != 0) {
    std::snprintf(host.errorText, errorTextBytes, "%s", "Error accessing Start-up directory!");
    host.failureFlag = 1;
    host.stopFlag = 1;
  }
}

}  // namespace

std::unique_ptr<Config> reloadConfiguration(HostRun& host, const Config& from) {
  auto next = std::make_unique<Config>(from);
  prepareTables(*next, 1, host.errorText);
  host.failureFlag = int16_t(readConfigurationShown(host.screen, *next, 0, host.errorText, &host.failureDetail));
  return next;
}

int takeOtherNodesReload(HostRun& host) {
  long seen = generationRead(reloadCounterName);
  if (seen == host.reloadSeen) return 0;
  host.reloadSeen = seen;
  auto next = reloadConfiguration(host, host.config);
  host.config = *next;
  return 1;
}

int readConfigurationShown(Screen& screen, Config& config, int firstRead, char* errorText, Status* detail) {
  if (readConfiguration(config, firstRead, errorText, detail) == 0) return 0;
  consolePrintf(screen, "Config file error occurred\n");
  consolePrintf(screen, "%s\n", errorText);
  return 1;
}

int logoffDialogue(Call& call) {
  char answer[2] = {0, 0};
  newLine(call, 2, 0);
  showText(call, "    Leave a comment to the SysOp ([Y]/{N}) or [R]eturn to Corvella?  ");
  if (readLine(call, 1, answer, echoPlain, dialogueTimeoutMs) == 0 && !callCarrierLost(call)) {
    if (answer[0] == 'Y' || answer[0] == 'y') enterMessage(call, 1);
    if (answer[0] == 'R' || answer[0] == 'r') return -1;
  }
  newLine(call, 5, 0);
  showTextFile(call, "CORVELLA.BYE", 0);
  newLine(call, 5, 0);
  if (remoteCall(call)) serialDrain(call.port);
  return 0;
}

Call hostNewCall(HostRun& host) {
  Call call = callStart(host.config, host.response, host.port, host.screen);
  call.localLogon = host.localLogon;
  call.connectSpeed = host.connectSpeed;
  call.chatMode = host.chatMode;
  // F1 at any prompt of a remote call opens the chat.
  call.operatorChat = runChat;
  return call;
}

void runCall(HostRun& host, Call& call) {
  CallLoop loop{host, call};

  showTextFile(call, "CORVELLA.WEL", 0);
  newLine(call, 1, 0);
  call.currentUser = logon(call, host.log);
  std::memset(call.response, 0, responseClearBytes);
  if (call.currentUser == -2) host.stopFlag = 1;

  if (call.currentUser >= 0) {
    showBulletin(call, bulletinPauseMs);
    showMailNotices(call);
    while (!loop.endOfCall) {
      showCommandPrompt(call);
      if (readLine(call, commandLineMaxChars, call.response, echoPlain, commandIdleTimeoutMs) == -1 ||
          callCarrierLost(call)) {
        promptFailed(loop);
      }
      dispatchCommand(loop);
    }
  }
  afterCall(loop);
  host.chatMode = call.chatMode;
}
