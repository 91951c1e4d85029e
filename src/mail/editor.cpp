/*
 * Carries a message from the choice of its kind to its mail file. enterMessage clears the shared
 * line buffers, settles kind and recipient, has typeLines fill the buffers and passes the number
 * of lines to editMessage, which runs one command at a time until the message is saved or dropped.
 * The text stays in call.lines throughout, while editMessage alone keeps the line count, so insert
 * and delete must tell it whether a line came or went. Nothing reaches the disk before the S
 * command: a time-out, a lost carrier or deleting the last remaining line drops the text.
 */
#include "mail/editor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "config/strings.h"
#include "line/call.h"
#include "line/dualconsole.h"
#include "line/typing.h"
#include "services/prompts.h"

namespace {

constexpr int16_t messageWidth = 70;
constexpr int32_t answerTimeoutMs = 60000;
constexpr int16_t recipientChars = 48;
constexpr int16_t lineNumberChars = 2;
constexpr int16_t searchChars = 40;
constexpr int editedLineChars = 69;
constexpr int lineClearBytes = 80;
constexpr int mailPathBytes = 96;

const char* const kindMenu[] = {
    "\r\n\r\n",
    "                Select a mail message type :\r\n\r\n",
    "                       [P]ersonal mail (private)\r\n",
    "                       p[U]blic mail\r\n",
    "                       [C]omment to the SysOp\r\n\r\n",
    "                       Select One : ",
};

const char* const instructions[] = {
    "\r\n\r\n",
    "      Enter the text of your message (20 lines maximum). Your input\r\n",
    "      will automatically wrap to the next line. Enter a blank line\r\n",
    "      when finished. DO NOT enter a period in the first column.\r\n",
    "\r\n\r\n",
};

const char* const ruler =
    "  [....+....|....+....|....+....|....+....|....+....|....+....|....+....|]";

// Copies text into a field of size bytes, cut to fit.
void copyCut(char* field, const char* text, size_t size) {
  size_t n = std::strlen(text);
  // Keeps one byte for the closing zero, so a 20-character word in a 16-byte field becomes its
  // first 15 characters. size must be at least 1, since size - 1 would wrap round at 0.
  if (n >= size) n = size - 1;
  std::memcpy(field, text, n);
  field[n] = 0;
}

char* messageLine(Call& call, int number) { return call.lines[number - 1]; }

// Shows prompt and reads a line number: leading blanks and a sign allowed, no digits is 0.
// -1 when the input timed out or lost the carrier.
int readLineNumber(Call& call, const char* prompt, int* number) {
  // Two characters allow 0 to 99 and -9 to -1. The line commands turn down whatever lies outside 1
  // to lineCount, so an answer without digits, read as 0, leads back to the editor's menu.
  char answer[lineNumberChars + 1];
  showText(call, prompt);
  int result = readLine(call, lineNumberChars, answer, echoPlain, answerTimeoutMs);
  newLine(call, 1, 0);
  if (result != 0) return -1;
  *number = int(std::strtol(answer, nullptr, 10));
  return 0;
}

void showNumberedLine(Call& call, int number, const char* format) {
  char text[messageScratchBytes + 8];
  std::snprintf(text, sizeof text, format, number, messageLine(call, number));
  showText(call, text);
}

// The message in the mail file format: header, two empty lines, the lines, the end line.
std::string messageText(Call& call, int16_t lineCount) {
  const UserAccount& sender = call.config->accounts[call.currentUser];
  char stamp[40];
  dateTimeText(stamp, int(sizeof stamp));
  std::string text = std::string("FROM: ") + sender.firstName + " " + sender.lastName + " on " +
                     stamp + "\n\n\n";
  for (int i = 1; i <= lineCount; ++i) text += std::string(messageLine(call, i)) + "\n";
  return text + ".\n";
}

// 0 when the message is in its file.
int saveMessage(Call& call, MailKind kind, int recipient, int16_t lineCount) {
  char path[mailPathBytes];
  if (mailFilePath(*call.config, kind, recipient, path, sizeof path) == 0 &&
      mailAppend(path, messageText(call, lineCount)) == 0)
    return 0;
  // A path that does not fit and a failed append both end here. The line buffers are untouched, so
  // the user can try S again from the menu.
  newLine(call, 2, 1);
  showText(call, "\t\t >>> Error opening mailfile! <<<");
  newLine(call, 2, 0);
  return -1;
}

// The line editor after typing; returns when the message is saved or abandoned.
void editMessage(Call& call, MailKind kind, int recipient, int16_t lineCount) {
  char scratch[messageScratchBytes];
  newLine(call, 2, 0);
  for (;;) {
    char answer[2];
    showText(call, "    [S]ave, [A]bort, [L]ist, [I]nsert / [E]dit / [D]elete line? : ");
    int result = readLine(call, 1, answer, echoPlain, answerTimeoutMs);
    newLine(call, 1, 0);
    if (result != 0) return;
    switch (answer[0]) {
      case 'D': case 'd': {
        int16_t deleted = deleteMessageLine(call, lineCount, scratch);
        if (deleted < 0) return;
        if (deleted == 1 && --lineCount == 0) return;
        break;
      }
      case 'E': case 'e':
        if (editMessageLine(call, lineCount, scratch) < 0) return;
        break;
      case 'I': case 'i':
        if (lineCount == typeMessageLines) {
          newLine(call, 1, 1);
          showText(call, "\t\tMessage at maximum line count!");
          newLine(call, 2, 0);
        } else {
          if (insertMessageLine(call, lineCount, scratch) < 0) return;
          // The result is 0 with or without an insertion, so scratch tells the two apart: it is
          // empty unless a line was put in.
          if (scratch[0]) ++lineCount;
        }
        break;
      case 'L': case 'l':
        listMessage(call, kind, recipient, lineCount, scratch);
        break;
      case 'S': case 's':
        if (saveMessage(call, kind, recipient, lineCount) == 0) return;
        break;
      case 'A': case 'a':
        return;
      default:
        break;
    }
  }
}

}  // namespace

void enterMessage(Call& call, int16_t flag) {
  newLine(call, 2, 0);
  for (char* line : call.lines) std::memset(line, 0, lineClearBytes);

  MailKind kind = MailKind::comments;
  // Public mail and comments keep this -1, which works because listMessage and mailFilePath look
  // at the recipient for personal mail only.
  int recipient = -1;
  if (flag != 1) {
    MailChoice choice = mailChooseKind(call, kindMenu);
    if (!choice.chosen) return;
    kind = choice.kind;
    if (kind == MailKind::personal) {
      char firstName[sizeof(UserAccount::firstName)];
      char lastName[sizeof(UserAccount::lastName)];
      recipient = askRecipient(call, firstName, lastName);
      if (recipient < 0) return;
    }
  }

  for (const char* text : instructions) showText(call, text);
  showText(call, ruler);
  newLine(call, 1, 0);
  int last = typeLines(call, messageWidth, typeModeMessage, answerTimeoutMs);
  if (last < 0) return;
  // typeLines gives the index of the last line, counted from 0, while the editor needs the number
  // of lines: index 4 means 5 lines.
  editMessage(call, kind, recipient, int16_t(last + 1));
}

int16_t askRecipient(Call& call, char* firstName, char* lastName) {
  char typed[recipientChars + 1];
  std::memset(typed, 0, sizeof typed);
  firstName[0] = lastName[0] = 0;
  newLine(call, 1, 0);
  showText(call, "\tSend message to : ");
  if (call.localLogon == 1) {
    readLocalLine(*call.screen, recipientChars, typed, 1);
    if (typed[0] == 0) return -1;
  } else if (readLine(call, recipientChars, typed, echoPlain, answerTimeoutMs) != 0) {
    return -1;
  }

  // Words as typed; one longer than its account field can never match.
  char first[recipientChars + 1], second[recipientChars + 1];
  second[0] = 0;
  int next = nextWord(first, typed, 0);
  if (next) nextWord(second, typed, int16_t(next));
  if (first[0] == 0) return -2;
  copyCut(firstName, first, sizeof(UserAccount::firstName));
  copyCut(lastName, second, sizeof(UserAccount::lastName));

  int16_t found = -1;
  // The search does not stop at a match, so a later account of the same name wins: with matches at
  // 3 and 7 the result is 7. The second bound keeps the index below accountCapacity whatever
  // userCount holds.
  for (int i = 0; i < call.config->userCount && i < accountCapacity; ++i) {
    const UserAccount& account = call.config->accounts[i];
    if (namesEqual(account.firstName, first) && namesEqual(account.lastName, second)) found = int16_t(i);
  }
  if (found >= 0) return found;
  newLine(call, 2, 1);
  showText(call, "\tSorry! Could not find ");
  showText(call, typed);
  newLine(call, 2, 0);
  if (!call.expertMode) pressEnterToContinue(call, answerTimeoutMs);
  return -1;
}

void listMessage(Call& call, MailKind kind, int recipient, int16_t lineCount, char* scratch) {
  newLine(call, 2, 0);
  if (kind == MailKind::personal) {
    const UserAccount& to = call.config->accounts[recipient];
    std::snprintf(scratch, messageScratchBytes, " Your message to %s %s :\r\n\n", to.firstName, to.lastName);
    showText(call, scratch);
  } else {
    showText(call, kind == MailKind::publicMail ? "Your Public message :\r\n\n" : "Your SysOp comment :\r\n\n");
  }
  for (int i = 1; i <= lineCount; ++i) showNumberedLine(call, i, "%2d[%s\r\n");
  newLine(call, 1, 0);
}

int16_t insertMessageLine(Call& call, int16_t lineCount, char* scratch) {
  scratch[0] = 0;
  int after = 0;
  if (readLineNumber(call, "   Insert line after line #", &after) != 0) return -1;
  if (after < 1 || after > lineCount) return 0;
  showText(call, ruler);
  newLine(call, 1, 0);
  showNumberedLine(call, after, "%2d[%s");
  newLine(call, 1, 0);
  char prompt[16];
  std::snprintf(prompt, sizeof prompt, "%2d[", after + 1);
  showText(call, prompt);
  int result = readLine(call, messageWidth, scratch, echoPlain, answerTimeoutMs);
  newLine(call, 2, 0);
  if (result != 0) {
    scratch[0] = 0;
    return -1;
  }
  if (scratch[0] == 0) return 0;
  for (int i = lineCount; i > after; --i) std::memcpy(messageLine(call, i + 1), messageLine(call, i), scratchLineBytes);
  copyCut(messageLine(call, after + 1), scratch, scratchLineBytes);
  return 0;
}

int16_t editMessageLine(Call& call, int16_t lineCount, char* scratch) {
  int number = 0;
  if (readLineNumber(call, "Message line number to edit : ", &number) != 0) return -1;
  if (number < 1 || number > lineCount) return 0;
  showNumberedLine(call, number, "%2d[%s");
  newLine(call, 2, 0);

  char search[searchChars + 1], replacement[searchChars + 1];
  showText(call, "Enter string to be replaced : ");
  int result = readLine(call, searchChars, search, echoPlain, answerTimeoutMs);
  newLine(call, 1, 0);
  if (result != 0) return -1;
  if (search[0] == 0) return 0;
  showText(call, "   Enter replacement string : ");
  result = readLine(call, searchChars, replacement, echoPlain, answerTimeoutMs);
  newLine(call, 1, 0);
  if (result != 0) return -1;
  // An empty replacement cancels the edit, so text cannot be removed by replacing it with nothing.
  if (replacement[0] == 0) return 0;

  char* line = messageLine(call, number);
  const char* found = std::strstr(line, search);
  if (!found) {
    showText(call, "\tSource string not found!");
    newLine(call, 1, 1);
    return 0;
  }
  // Only the first match is replaced. The result is built in a separate string because found
  // points into line, whose tail is still needed. In "the cat sat", replacing cat by dog first
  // gives "the dog", 7 characters, and then " sat" is added.
  std::string edited = std::string(line, size_t(found - line)) + replacement;
  bool reachesEnd = edited.size() >= size_t(editedLineChars);
  edited = (edited + (found + std::strlen(search))).substr(0, editedLineChars);
  copyCut(scratch, edited.c_str(), messageScratchBytes);
  copyCut(line, scratch, scratchLineBytes);
  // When the text up to the end of the replacement already fills 69 characters, the old tail is
  // cut off whole and the line is not shown again.
  if (reachesEnd) return 0;
  newLine(call, 1, 0);
  showNumberedLine(call, number, "%2d[%s");
  newLine(call, 2, 0);
  return 0;
}

int16_t deleteMessageLine(Call& call, int16_t lineCount, char* scratch) {
  int number = 0;
  if (readLineNumber(call, "Message line number to delete : ", &number) != 0) return -1;
  if (number < 1 || number > lineCount) return 0;
  std::snprintf(scratch, messageScratchBytes, " Delete line #%d? ([Y]/{N}) ", number);
  showText(call, scratch);
  char answer[2];
  int result = readLine(call, 1, answer, echoPlain, answerTimeoutMs);
  newLine(call, 1, 0);
  if (result != 0) return -1;
  if (answer[0] != 'Y' && answer[0] != 'y') return 0;
  for (int i = number; i < lineCount; ++i) std::memcpy(messageLine(call, i), messageLine(call, i + 1), scratchLineBytes);
  std::memset(messageLine(call, lineCount), 0, scratchLineBytes);
  return 1;
}
