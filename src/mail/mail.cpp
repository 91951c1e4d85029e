#include "mail/mail.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "line/call.h"
#include "line/dualconsole.h"
#include "platform/dosfs.h"
#include "platform/filelock.h"
#include "platform/io.h"
#include "platform/durable.h"
#include "services/prompts.h"

namespace {

constexpr int mailPathBytes = 96;
constexpr int32_t menuTimeoutMs = 60000;
constexpr int32_t noticePauseMs = 60000;
constexpr int32_t readPauseMs = 120000;
constexpr int32_t killPauseMs = 60000;
// The mail file as it will be after a save, written in full before it replaces the old one.
constexpr const char* saveName = "CORVELLA.MSG";
constexpr const char* mailLockKey = "mail";

const char* const readMenu[] = {
    "\r\n\r\n",
    "                Select mail to read :\r\n\r\n",
    "                       [P]ersonal mail\r\n",
    "                       p[U]blic mail\r\n",
    "                       [C]omments to the SysOp\r\n\r\n",
    "                       Select One : ",
};

const char* const killMenu[] = {
    "\r\n\r\n",
    "                Select mail to delete :\r\n\r\n",
    "                       [P]ersonal mail (yours)\r\n",
    "                       p[U]blic mail\r\n",
    "                       [C]omments to the SysOp\r\n\r\n",
    "                       Select One : ",
};

bool isSysop(Call& call) { return callerSecurityLevel(call) >= call.config->sysopLevel; }

// One character of answer: from the keyboard alone at a local logon (no time-out), else from
// the line input. -1 on time-out or lost carrier.
int readOneCharacter(Call& call, char* answer) {
  answer[0] = answer[1] = 0;
  if (call.localLogon) {
    readLocalLine(*call.screen, 1, answer, 1);
    return 0;
  }
  return readLine(call, 1, answer, echoPlain, menuTimeoutMs);
}

// 1 when the file can be opened for reading.
bool mailExists(Call& call, MailKind kind) {
  char path[mailPathBytes];
  return mailFilePath(*call.config, kind, call.currentUser, path, sizeof path) == 0 && dosExists(path);
}

void refuseSysopFunction(Call& call) {
  showText(call, "\tSorry - Insufficient security level for SysOp function.");
}

}  // namespace

MailChoice mailChooseKind(Call& call, const char* const* menu) {
  char letter[2] = {0, 0};
  MailChoice choice{false, MailKind::personal, false};
  // A command line such as "R U" already carries the kind in its third character, so the menu is
  // skipped and no input is awaited.
  if (std::strlen(call.response) >= 3) {
    char line[responseBytes];
    std::memcpy(line, call.response, sizeof line);
    takeCommandArgument(call, line, letter, 2, 1);
  } else {
    for (int i = 0; i < 6; ++i) showText(call, menu[i]);
    int result = readOneCharacter(call, letter);
    newLine(call, 1, 0);
    if (result != 0) {
      choice.timedOut = true;
      return choice;
    }
  }
  switch (letter[0]) {
    case 'P': case 'p': choice = {true, MailKind::personal, false}; break;
    case 'U': case 'u': choice = {true, MailKind::publicMail, false}; break;
    case 'C': case 'c': choice = {true, MailKind::comments, false}; break;
    default: break;
  }
  return choice;
}

int mailFilePath(const Config& config, MailKind kind, int account, char* buffer, int size) {
  const char* base = kind == MailKind::publicMail ? "PUBLIC"
                     : kind == MailKind::comments ? "COMMENTS"
                                                  : nullptr;
  // base is null for personal mail only, so account is checked and used as an index in that case
  // alone; the other kinds accept -1.
  if (!base) {
    if (account < 0 || account >= accountCapacity) {
      if (size > 0) buffer[0] = 0;
      return -1;
    }
    base = config.accounts[account].mailName;
  }
  size_t bootLength = std::strlen(config.bootDirectory);
  bool slash = bootLength > 0 && config.bootDirectory[bootLength - 1] == '\\';
  int n = std::snprintf(buffer, size_t(size), "%s%s%s.CV", config.bootDirectory,
                        slash ? "" : "\\", base);
  // snprintf returns the length the whole path needs without its closing zero, so n equal to size
  // already means that the last character was cut.
  if (n < 0 || n >= size) {
    if (size > 0) buffer[0] = 0;
    return -1;
  }
  return 0;
}

// The earlier messages and the new one go to a fresh file that replaces the old one in one
// step: a process killed in the middle of one write to a file may leave part of it there, and a
// reader on another node has the old file or the new one open, never half of one.
//
// The mail lock (platform/filelock) guards every mail file and CORVELLA.MSG: a save holds it
// from reading the old file to the rename, a kill around its delete, so that two nodes saving
// to one recipient keep both messages and a kill never brings back what it deleted.
int mailAppend(const char* path, const std::string& text) {
  FileLock lock;
  fileLockTake(lock, mailLockKey);
  std::string tempPath(path);
  std::string::size_type slash = tempPath.rfind('\\');
  tempPath = (slash == std::string::npos ? std::string() : tempPath.substr(0, slash + 1)) + saveName;

  UniqueFile old(dosOpen(path, "rb"));
  if (!old && errno != ENOENT) return -1;
  UniqueFile out(dosOpen(tempPath.c_str(), "wb"));
  const bool made = out != nullptr;
  bool ok = made;
  if (ok && old) {
    char block[4096];
    size_t n;
    while (ok && (n = std::fread(block, 1, sizeof block, old.get())) > 0) ok = std::fwrite(block, 1, n, out.get()) == n;
    ok = ok && !std::ferror(old.get());
  }
  old.reset();
  ok = ok && std::fwrite(text.data(), 1, text.size(), out.get()) == text.size() && dosCommit(out.get()) == 0;
  // Closing is the last write: its failure is the save's.
  if (made && std::fclose(out.release()) != 0) ok = false;
  if (ok && durableReplace(tempPath.c_str(), path) == 0) return 0;
  if (made) dosRemove(tempPath.c_str());
  return -1;
}

int mailRemove(const char* path) {
  FileLock lock;
  fileLockTake(lock, mailLockKey);
  return dosRemove(path);
}

void showMailNotices(Call& call) {
  bool shown = false;
  if (mailExists(call, MailKind::personal)) {
    newLine(call, 3, 1);
    showText(call, "\t\t>>> You have Personal mail waiting! <<<");
    newLine(call, 2, 0);
    shown = true;
  }
  if (mailExists(call, MailKind::publicMail)) {
    // Whichever notice comes first puts out the three line ends; later ones find shown set and
    // follow on directly.
    if (!shown) newLine(call, 3, 0);
    showText(call, "\t\t     There is Public mail to read");
    newLine(call, 2, 0);
    shown = true;
  }
  if (isSysop(call) && mailExists(call, MailKind::comments)) {
    if (!shown) newLine(call, 3, 0);
    showText(call, "\t\t   There are SysOp Comments to read");
    newLine(call, 2, 0);
    shown = true;
  }
  if (shown) pressEnterToContinue(call, noticePauseMs);
}

void readMail(Call& call) {
  MailChoice choice = mailChooseKind(call, readMenu);
  // Leaves without the closing pause, which would wait for yet another key after an input that has
  // already timed out or lost the carrier.
  if (choice.timedOut) return;
  if (choice.chosen && choice.kind == MailKind::comments && !isSysop(call)) {
    newLine(call, 2, 1);
    refuseSysopFunction(call);
    newLine(call, 2, 0);
  } else if (choice.chosen) {
    char path[mailPathBytes];
    // The text display names its files within the boot directory.
    const char* base = nullptr;
    if (mailFilePath(*call.config, choice.kind, call.currentUser, path, sizeof path) == 0) {
      base = std::strrchr(path, '\\');
      base = base ? base + 1 : path;
    }
    if (!base || showTextFile(call, base, textModeMessage) != 0) {
      newLine(call, 2, 0);
      showText(call, choice.kind == MailKind::personal ? "\t\tSorry - no personal mail to read. "
               : choice.kind == MailKind::publicMail ? "\t\tSorry - no public mail to read. "
                                                     : "\t\tSorry - no comments to the SysOp to read. ");
      newLine(call, 2, 0);
    }
  }
  if (!call.expertMode) pressEnterToContinue(call, readPauseMs);
}

void killMail(Call& call) {
  newLine(call, 3, 0);
  MailChoice choice = mailChooseKind(call, killMenu);
  if (choice.chosen && choice.kind != MailKind::personal && !isSysop(call)) {
    refuseSysopFunction(call);
    newLine(call, 3, 0);
    choice.chosen = false;
  }
  if (choice.chosen) {
    char path[mailPathBytes];
    bool exists = mailFilePath(*call.config, choice.kind, call.currentUser, path, sizeof path) == 0 &&
                  dosExists(path);
    if (!exists) {
      showText(call, choice.kind == MailKind::personal ? "\t\tNo Personal mail to delete."
               : choice.kind == MailKind::publicMail ? "\t\tNo Public messages to delete."
                                                     : "\t\tNo SysOp Comments to delete.");
      newLine(call, 2, 0);
    } else {
      showText(call, choice.kind == MailKind::personal ? "    Ready to delete ALL of your Personal mail. "
               : choice.kind == MailKind::publicMail ? "\tReady to delete ALL Public messages. "
                                                     : "\tReady to delete ALL SysOp Comments. ");
      showText(call, " Continue ([Y]/{N}) ? : ");
      char answer[2];
      int result = readOneCharacter(call, answer);
      newLine(call, 2, 0);
      if (result == 0 && (answer[0] == 'Y' || answer[0] == 'y')) {
        showText(call, mailRemove(path) == 0 ? "\t\t\t\tMail deleted. " : "\t\t\tMail not deleted. ");
        newLine(call, 3, 0);
      }
    }
  }
  if (!call.expertMode) pressEnterToContinue(call, killPauseMs);
}
