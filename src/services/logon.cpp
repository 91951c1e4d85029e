#include "services/logon.h"

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "config/strings.h"
#include "line/call.h"
#include "line/dualconsole.h"
#include "log/log.h"
#include "serial/serial.h"
#include "services/prompts.h"

namespace {

constexpr int16_t inputChars = 60;
constexpr int16_t passwordChars = 9;
constexpr int32_t promptTimeoutMs = 60000;
constexpr int32_t listPauseTimeoutMs = 60000;
constexpr int listLinesBeforeAsking = 21;

// Every word comes from a line of at most inputChars characters, so a word buffer of that
// size plus the terminator always holds it; a word longer than the account field it is
// compared with simply never matches.
struct LogonWords {
  char input[inputChars + 1];
  char firstName[inputChars + 1];
  char lastName[inputChars + 1];
  char password[inputChars + 1];
};

// The last account in table order with both names; -1 when none has them.
int16_t findAccount(Call& call, const char* firstName, const char* lastName) {
  int16_t found = -1;
  for (int16_t i = 0; i < call.config->userCount && i < accountCapacity; ++i) {
    const UserAccount& account = call.config->accounts[i];
    if (namesEqual(firstName, account.firstName) && namesEqual(lastName, account.lastName)) {
      found = i;
    }
  }
  return found;
}

// Closes the working copy of a logon that failed; no log-off line follows.
void logFailure(Call& call, ActivityLog& log, const char* line) {
  if (!call.config->logEnabled) return;
  if (line != nullptr) logLine(log, line);
  logLogoff(log, *call.config, 4);
}

}  // namespace

int16_t logon(Call& call, ActivityLog& log) {
  LogonWords words;
  std::memset(&words, 0, sizeof words);
  if (call.port != nullptr) serialPurgeInput(call.port);

  int next = 0;
  for (;;) {
    newLine(call, 1, 0);
    showText(call, "    Enter First Name : ");
    int result = readLine(call, inputChars, words.input, echoPlain, promptTimeoutMs);
    if (words.input[0] != 0) {
      next = nextWord(words.firstName, words.input, 0);
      break;
    }
    if (call.localLogon == 1) return -2;
    if (result == -1) return -1;
  }

  if (next != 0) {
    next = nextWord(words.lastName, words.input, int16_t(next));
  } else {
    std::memset(words.input, 0, sizeof words.input);
    showText(call, "    Enter Last Name  : ");
    if (readLine(call, inputChars, words.input, echoPlain, promptTimeoutMs) == -1) return -1;
    next = nextWord(words.lastName, words.input, 0);
  }

  if (call.config->logEnabled) logLogon(log, *call.config, words.firstName, words.lastName, call.localLogon, call.connectSpeed);

  int16_t account = findAccount(call, words.firstName, words.lastName);
  if (account < 0) {
    newLine(call, 2, 0);
    showText(call, "\tSorry - you are not registered here!");
    newLine(call, 2, 0);
    logFailure(call, log, "\tNo such user account!\n");
    return -1;
  }

  if (next != 0) {
    nextWord(words.password, words.input, int16_t(next));
  } else {
    showText(call, "    Enter Password : ");
    if (readLine(call, passwordChars, words.password, echoStars, promptTimeoutMs) == -1) {
      // The logon line is written: close the working copy so that the call is merged now.
      logFailure(call, log, nullptr);
      return -1;
    }
  }
  newLine(call, 1, 0);

  if (namesEqual(words.password, call.config->accounts[account].password)) return account;
  showText(call, "\r\n\r\n\t\tInvalid Logon!!\r\n\r\n");
  logFailure(call, log, "\tPassword failure!\n");
  return -1;
}

void showUserList(Call& call) {
  int16_t user = call.currentUser;
  bool allowed = user >= 0 && user < call.config->userCount && user < accountCapacity &&
                 call.config->accounts[user].securityLevel >= call.config->viewLevel;
  if (!allowed) {
    newLine(call, 3, 1);
    showText(call, "\tSorry! Insufficient security to view User list.");
    newLine(call, 2, 0);
  } else {
    newLine(call, 3, 0);
    showText(call, "\t\tCurrent User list : ");
    newLine(call, 2, 0);
    int count = call.config->userCount < accountCapacity ? call.config->userCount : accountCapacity;
    for (int i = 0; i < count; ++i) {
      char line[sizeof(UserAccount::firstName) + sizeof(UserAccount::lastName) + 4];
      std::snprintf(line, sizeof line, "\t\t%s %s", call.config->accounts[i].firstName, call.config->accounts[i].lastName);
      showText(call, line);
      newLine(call, 1, 0);
      if (i + 1 >= listLinesBeforeAsking && i + 1 < count && askContinue(call) == -1) break;
    }
  }
  if (!call.expertMode) pressEnterToContinue(call, listPauseTimeoutMs);
}
