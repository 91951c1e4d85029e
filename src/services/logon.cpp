#include "services/logon.h"

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "config/strings.h"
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
int16_t findAccount(const char* firstName, const char* lastName) {
  int16_t found = -1;
  for (int16_t i = 0; i < settings.userCount && i < accountCapacity; ++i) {
    const UserAccount& account = settings.accounts[i];
    if (namesEqual(firstName, account.firstName) && namesEqual(lastName, account.lastName)) {
      found = i;
    }
  }
  return found;
}

// Closes the working copy of a logon that failed; no log-off line follows.
void logFailure(const char* line) {
  if (!settings.logEnabled) return;
  if (line != nullptr) logLine(line);
  logLogoff(4);
}

}  // namespace

int16_t logon() {
  LogonWords words;
  std::memset(&words, 0, sizeof words);
  if (settings.port != nullptr) serialPurgeInput(settings.port);

  int next = 0;
  for (;;) {
    newLine(1, 0);
    showText("    Enter First Name : ");
    int result = readLine(inputChars, words.input, echoPlain, promptTimeoutMs);
    if (words.input[0] != 0) {
      next = nextWord(words.firstName, words.input, 0);
      break;
    }
    if (settings.localLogon == 1) return -2;
    if (result == -1) return -1;
  }

  if (next != 0) {
    next = nextWord(words.lastName, words.input, int16_t(next));
  } else {
    std::memset(words.input, 0, sizeof words.input);
    showText("    Enter Last Name  : ");
    if (readLine(inputChars, words.input, echoPlain, promptTimeoutMs) == -1) return -1;
    next = nextWord(words.lastName, words.input, 0);
  }

  if (settings.logEnabled) logLogon(words.firstName, words.lastName);

  int16_t account = findAccount(words.firstName, words.lastName);
  if (account < 0) {
    newLine(2, 0);
    showText("\tSorry - you are not registered here!");
    newLine(2, 0);
    logFailure("\tNo such user account!\n");
    return -1;
  }

  if (next != 0) {
    nextWord(words.password, words.input, int16_t(next));
  } else {
    showText("    Enter Password : ");
    if (readLine(passwordChars, words.password, echoStars, promptTimeoutMs) == -1) {
      // The logon line is written: close the working copy so that the call is merged now.
      logFailure(nullptr);
      return -1;
    }
  }
  newLine(1, 0);

  if (namesEqual(words.password, settings.accounts[account].password)) return account;
  showText("\r\n\r\n\t\tInvalid Logon!!\r\n\r\n");
  logFailure("\tPassword failure!\n");
  return -1;
}

void showUserList() {
  int16_t user = settings.currentUser;
  bool allowed = user >= 0 && user < settings.userCount && user < accountCapacity &&
                 settings.accounts[user].securityLevel >= settings.viewLevel;
  if (!allowed) {
    newLine(3, 1);
    showText("\tSorry! Insufficient security to view User list.");
    newLine(2, 0);
  } else {
    newLine(3, 0);
    showText("\t\tCurrent User list : ");
    newLine(2, 0);
    int count = settings.userCount < accountCapacity ? settings.userCount : accountCapacity;
    for (int i = 0; i < count; ++i) {
      char line[sizeof settings.accounts[i].firstName + sizeof settings.accounts[i].lastName + 4];
      std::snprintf(line, sizeof line, "\t\t%s %s", settings.accounts[i].firstName, settings.accounts[i].lastName);
      showText(line);
      newLine(1, 0);
      if (i + 1 >= listLinesBeforeAsking && i + 1 < count && askContinue() == -1) break;
    }
  }
  if (!settings.expertMode) pressEnterToContinue(listPauseTimeoutMs);
}
