#include "files/transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "config/strings.h"
#include "files/commands.h"
#include "files/xmodem.h"
#include "line/dualconsole.h"
#include "line/lineinput.h"
#include "log/log.h"
#include "platform/deadline.h"
#include "platform/dosfs.h"
#include "platform/io.h"
#include "platform/process.h"
#include "platform/seam.h"
#include "screen/console.h"
#include "screen/window.h"
#include "serial/serial.h"
#include "services/prompts.h"

namespace {

constexpr int32_t namePromptMs = 60000;
constexpr int32_t choicePromptMs = 60000;
constexpr int32_t questionPromptMs = 60000;
constexpr int32_t closingPauseMs = 60000;
constexpr int32_t externalPauseMs = 1000;
constexpr int32_t sendWaitMs = 1000;
// A transfer's file moves in large pieces: one read or write per 64 blocks instead of per 4.
constexpr size_t transferFileBufferBytes = 65536;
constexpr int builtinProtocols = 2;
constexpr int firstExternalChoice = 3;
// A name typed after the command letter is taken whole, so that one too long is refused
// rather than cut into the name of another file.
constexpr int argumentChars = 80;

// The status window on the operator's screen.
constexpr int16_t statusTop = 5;
constexpr int16_t statusLeft = 10;
constexpr int16_t statusHeight = 10;
constexpr int16_t statusWidth = 60;
constexpr int16_t labelColumn = 12;
constexpr int16_t blocksRow = 7;
constexpr int16_t bytesRow = 8;
constexpr int16_t statusRow = 10;
constexpr int16_t userRow = 12;
constexpr int16_t valueColumn = 18;  // window-relative: screen column 27, after the labels
constexpr int16_t blocksValueRow = 3;
constexpr int16_t bytesValueRow = 4;
constexpr int16_t statusValueRow = 6;
constexpr size_t statusFieldChars = 31;
constexpr int16_t titleCentred = 2;

enum Direction { download, upload };

// The message field is blanked as wide as the longest engine message, so that a shorter one
// leaves no tail of it.
int statusFieldWidth() {
  static const int width = [] {
    size_t widest = statusFieldChars;
    for (const char* text : xmodemResultTexts) widest = std::max(widest, std::strlen(text));
    return int(widest);
  }();
  return width;
}

const UserAccount* caller() {
  if (settings.currentUser < 0 || settings.currentUser >= accountCapacity) return nullptr;
  return &settings.accounts[settings.currentUser];
}

void closingPause() {
  if (!settings.expertMode) pressEnterToContinue(closingPauseMs);
}

// Text for the local screen only.
void showLocally(const char* text) { consoleWrite(text); }

// Text for the local screen and the caller, each side on its own.
void showBothApart(const char* text) {
  showLocally(text);
  sendText(text, sendWaitMs);
}

// The file name from the command line or the prompt, checked: 0, or -1 when the command ends.
int takeFileName(Direction direction, char* name) {
  if (std::strlen(settings.response) > 2) {
    takeCommandArgument(settings.response, name, 2, argumentChars);
  } else {
    newLine(2, 0);
    showText(direction == download ? "\t\tEnter Filename to Download : "
                                   : "\t\tEnter Filename to Upload : ");
    if (readLine(transferNameChars, name, echoPlain, namePromptMs) != 0) return -1;
    newLine(1, 0);
  }
  return isIllegalFileName(name) ? -1 : 0;
}

// The protocol number the caller typed, 0 for anything that is no number, -1 on time-out.
int readChoice() {
  char answer[2] = {0, 0};
  if (readLine(1, answer, echoPlain, choicePromptMs) != 0) return -1;
  return std::atoi(answer);
}

// One character answer to a question: 'Y' for yes (either case), 0 for anything else.
bool askYes(const char* question) {
  char answer[2] = {0, 0};
  showText(question);
  if (readLine(1, answer, echoPlain, questionPromptMs) != 0) return false;
  return answer[0] == 'Y' || answer[0] == 'y';
}

void menuLine(const char* text, int indent) {
  char line[protocolMenuWidth + 3];
  std::snprintf(line, sizeof line, "%*s%-*s\r\n", indent, "", protocolMenuWidth - indent, text);
  showText(line);
}

void openStatusWindow(Direction direction, const char* title) {
  openWindow(statusTop, statusLeft, statusHeight, statusWidth, settings.textAttr, settings.frameAttr, 0);
  consoleSetAttribute(settings.textAttr);
  bool sending = direction == download;
  putTextAt(blocksRow, labelColumn, settings.textAttr, sending ? "# Blks Sent  : " : "# Blks Rcvd  : ");
  putTextAt(bytesRow, labelColumn, settings.textAttr, sending ? "# Bytes Sent : " : "# Bytes Rcvd : ");
  putTextAt(statusRow, labelColumn, settings.textAttr, "     Status  : ");
  char user[64];
  const UserAccount* account = caller();
  std::snprintf(user, sizeof user, "        User : %s %s", account ? account->firstName : "",
                account ? account->lastName : "");
  putTextAt(userRow, labelColumn, settings.textAttr, user);
  windowTitle(titleCentred, title, settings.titleAttr, 0);
}

// The engines' line: the port's byte operations, watched as every wait of a call is, so that a
// lost carrier or a stop signal ends every phase of a transfer at once. A modem that has lost
// its carrier echoes what the host sends; taking that for the caller's answers could go on for
// good.
int transmitWatched(uint8_t byte) { return serialSendWatched(settings.port, byte, callLineGone); }

int receiveWatched(int32_t waitMs, int* lineError) {
  if (lineError) *lineError = 0;
  int c = serialGetWatched(settings.port, waitMs, callLineGone);
  return c == -2 ? xmodemLineGone : c;
}

void drainWatched() { serialDrainWatched(settings.port, callLineGone); }

const XmodemCallbacks hostCallbacks = {transmitWatched, receiveWatched, transferStatus,
                                       transferAbortCheck, drainWatched};

// The built-in download of an open file; the engine's result.
int sendBuiltin(int choice, FILE* file, const char* name, long size) {
  int blockSize = choice == 2 ? 1024 : 128;
  char ready[192];
  std::snprintf(ready, sizeof ready, "\n\n\tReady to send %s : %ld bytes; %ld %s blocks\n", name, size,
                transferBlockCount(size, blockSize), choice == 2 ? "1K-XModem" : "XModem");
  newLine(2, 0);
  showText(ready);
  newLine(1, 0);
  showText("\tBegin your Download... (CTRL-X to Abort)");
  openStatusWindow(download, choice == 2 ? " 1K-XModem Download " : " XModem / XModem CRC Download ");
  serialSetClean(settings.port, true);
  int result = xmodemSend(blockSize, file, hostCallbacks);
  serialSetClean(settings.port, false);
  closeWindow();
  return result;
}

// The built-in upload into a new file of that name; the engine's result.
int receiveBuiltin(int choice, const char* name) {
  UniqueFile opened(dosOpen(name, "wb"));
  FILE* file = opened.get();
  if (!file) return xmodemWriteError;
  std::setvbuf(file, nullptr, _IOFBF, transferFileBufferBytes);
  char ready[192];
  std::snprintf(ready, sizeof ready, "\n\n\tReady to receive %s using %s\n", name,
                choice == 2 ? "1K-XModem" : "XModem/Xmodem CRC");
  newLine(2, 0);
  showText(ready);
  newLine(1, 0);
  showText("\tBegin your Upload... (CTRL-X to Abort)");
  newLine(1, 0);
  openStatusWindow(upload, choice == 2 ? " 1K-XModem Upload " : " XModem / XModem CRC Upload ");
  serialSetClean(settings.port, true);
  int result = xmodemReceive(file, hostCallbacks);
  serialSetClean(settings.port, false);
  closeWindow();
  if (std::fclose(opened.release()) != 0 && result == xmodemSuccess) result = xmodemWriteError;
  return result;
}

// Runs the external protocol's batch file with the caller's line as its input and output. A
// download's batch file gets, as the file's name, a path to the very file the host opened
// (fileName: its name on disk), never a name to be looked up again: on a file system that tells
// the case of names apart that could be another file, or a link out of the drive.
void runExternal(Direction direction, const ExternalProtocol& protocol, const char* name, long size,
                 FILE* file, const char* fileName) {
  const char* batch = direction == download ? protocol.downloadBatch : protocol.uploadBatch;
  std::string batchPath = settings.bootDirectory;
  if (batchPath.empty() || batchPath.back() != '\\') batchPath += '\\';
  batchPath += batch;
  batchPath += ".BAT";
  char portText[8], speedText[16];
  std::snprintf(portText, sizeof portText, "%d", settings.comPort);
  std::snprintf(speedText, sizeof speedText, "%ld", long(settings.connectSpeed));
  std::string commandLine = batchPath + " " + portText + " " + speedText + " " + fileName + "\r";

  char text[160];
  newLine(2, 0);
  if (direction == download) {
    std::snprintf(text, sizeof text, "\n\n\t\tReady to send %s (%ld bytes)\r\n", name, size);
    showBothApart(text);
    std::snprintf(text, sizeof text, "\t\t out COM%s at %s baud via%s\r\n\r\n", portText, speedText,
                  protocol.name);
  } else {
    std::snprintf(text, sizeof text, "\t\tReady to receive %s \r\n", name);
    showBothApart(text);
    std::snprintf(text, sizeof text, "\t\t from COM%s at %s baud using%s\r\n\r\n", portText,
                  speedText, protocol.name);
  }
  showBothApart(text);
  const char* start = direction == download ? "\t\tStart your Download\r\n" : "\t\tStart your Upload\r\n";
  showLocally(start);
  std::string shown = "\n" + commandLine + "\n";
  showLocally(shown.c_str());
  sendText(start, sendWaitMs);
  platform().showScreen();

  std::string batchHostPath, workingDir;
  ProcessFilePath pinned;
  int status = -1;
  errno = 0;
  if (dosResolve(batchPath.c_str(), &batchHostPath) == 0 && dosCurrentHostDir(&workingDir) == 0 &&
      (direction == upload || pinned.make(file, fileName) == 0)) {
    const char* args[] = {portText, speedText, direction == upload ? fileName : pinned.path().c_str(),
                          nullptr};
    status = serialRunBatch(settings.port, batchHostPath.c_str(), args, workingDir.c_str(), callLineGone);
  } else if (errno == 0) {
    errno = ENOENT;
  }
  // A batch file that could not be run is worth telling the operator on either direction.
  if ((status == -1 || (direction == upload && status == 0)) && errno != 0) {
    std::snprintf(text, sizeof text, "DOS error! %s\n", ioErrorText(errno));
    showLocally(text);
  }
}

void logTransfer(Direction direction, const char* name, const char* outcome) {
  if (!settings.logEnabled) return;
  char text[128];
  std::snprintf(text, sizeof text, direction == download ? "\tDownload of %s%s" : "\tUpload of %s %s",
                name, outcome);
  logLine(text);
}

void logExternal(Direction direction, const char* name, const ExternalProtocol& protocol) {
  if (!settings.logEnabled) return;
  char text[128];
  std::snprintf(text, sizeof text, "\t%s of %s using%s\n", direction == download ? "Download" : "Upload",
                name, protocol.name);
  logLine(text);
}

// Makes room for the upload over an existing file: a backup under the backup name, or none.
void replaceExisting(const char* name, bool backup) {
  if (!backup) {
    dosRemove(name);
    return;
  }
  char backupName[transferBackupBytes];
  transferBackupName(name, backupName);
  // A name without "." can give a backup name of more than eight characters, which no DOS
  // directory holds; then the backup takes the extension instead, so that the old file is kept.
  if (!dosValidName(backupName)) std::snprintf(backupName, sizeof backupName, "%.8s.BAK", name);
  if (dosExists(backupName)) dosRemove(backupName);
  dosRename(name, backupName);
}

}  // namespace

void showProtocolMenu() {
  menuLine("", 0);
  menuLine("Select a File Transfer Protocol : ", 22);
  menuLine("", 0);
  menuLine("1) XModem / XModem CRC", 26);
  menuLine("2) 1K-XModem", 26);
  for (int i = 0; i <= settings.lastExternal && i < externalCapacity; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "%26s%d)%s\r\n", "", i + firstExternalChoice, settings.externals[i].name);
    showText(line);
  }
  menuLine("", 0);
  menuLine("9) Abort Transfer", 26);
  menuLine("", 0);
  showText("                      Enter a number : ");
}

int transferChoiceValid(int choice) {
  return choice >= 1 && choice <= settings.lastExternal + firstExternalChoice ? 1 : 0;
}

long transferBlockCount(long size, int blockSize) {
  return size / blockSize + (size % blockSize != 0 ? 1 : 0);
}

void transferBackupName(const char* name, char* backup) {
  const char* dot = std::strchr(name, '.');
  size_t kept = dot ? size_t(dot - name) + 1 : std::strlen(name);
  if (kept > size_t(transferNameChars)) kept = transferNameChars;
  std::memcpy(backup, name, kept);
  std::memcpy(backup + kept, "BAK", 4);
}

void transferStatus(int32_t blockCount, int32_t byteCount, const char* text) {
  if (blockCount >= 0) {
    gotoRowCol(blocksValueRow, valueColumn);
    consolePrintf("%ld", long(blockCount));
  }
  if (byteCount >= 0) {
    gotoRowCol(bytesValueRow, valueColumn);
    consolePrintf("%ld", long(byteCount));
  }
  gotoRowCol(statusValueRow, valueColumn);
  consolePrintf("%*s", statusFieldWidth(), "");
  gotoRowCol(statusValueRow, valueColumn);
  if (text) consolePrintf("%s", text);
}

int transferAbortCheck() { return 0; }

void downloadCommand() {
  char name[argumentChars + 1];
  std::memset(name, 0, sizeof name);
  if (takeFileName(download, name) != 0) return;
  UniqueFile opened(dosOpen(name, "rb"));
  FILE* file = opened.get();
  if (file) std::setvbuf(file, nullptr, _IOFBF, transferFileBufferBytes);
  if (!file) {
    newLine(2, 0);
    showText("\t\tFile not found!");
    newLine(2, 0);
    closingPause();
    return;
  }
  // The log names the file as it was found (the screen shows the name as DOS would).
  std::string found;
  if (dosEntryName(name, &found) != 0) found = name;
  long size = 0;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  std::rewind(file);

  showProtocolMenu();
  int choice = readChoice();
  if (choice != -1) {
    upperCaseInPlace(name);
    if (transferChoiceValid(choice)) {
      if (choice <= builtinProtocols) {
        int result = sendBuiltin(choice, file, name, size);
        newLine(1, 1);
        showText(result == xmodemSuccess ? "\tDownload Complete." : "\tDownload -- FAILED!! --");
        logTransfer(download, found.c_str(), result == xmodemSuccess ? " successful\n" : " failed\n");
      } else {
        const ExternalProtocol& protocol = settings.externals[choice - firstExternalChoice];
        runExternal(download, protocol, name, size, file, found.c_str());
        logExternal(download, found.c_str(), protocol);
        delayMs(externalPauseMs);
      }
      newLine(1, 0);
      closingPause();
    }
  }
  opened.reset();
  serialPurgeInput(settings.port);
}

void uploadCommand() {
  if (callerSecurityLevel() < settings.uploadLevel) {
    newLine(1, 1);
    showText("\tSorry! Insufficient security to upload a file.");
    newLine(1, 0);
    closingPause();
    return;
  }
  char name[argumentChars + 1];
  std::memset(name, 0, sizeof name);
  if (takeFileName(upload, name) != 0) return;
  bool proceed = true, replace = false, backup = true;
  if (dosExists(name)) {
    newLine(1, 0);
    showText("\t\tFile already exists!");
    newLine(2, 0);
    if (callerSecurityLevel() < settings.overwriteLevel) {
      showText("\tUnable to overwrite existing file.");
      newLine(1, 0);
      closingPause();
      return;
    }
    if (askYes("\t\tOverwrite existing file? (Y/N) : ")) {
      replace = true;
      newLine(1, 0);
      backup = askYes("\t\tMake a backup of the existing file? (Y/N) : ");
    } else {
      proceed = false;
    }
    newLine(1, 0);
  }
  if (!proceed) {
    serialPurgeInput(settings.port);
    return;
  }
  showProtocolMenu();
  int choice = readChoice();
  if (choice == -1) {
    serialPurgeInput(settings.port);
    return;
  }
  bool valid = transferChoiceValid(choice);
  // The old file goes before any protocol runs, so that an external program finds the name free.
  if (replace && valid) replaceExisting(name, backup);
  if (valid) {
    upperCaseInPlace(name);
    if (choice <= builtinProtocols) {
      int result = receiveBuiltin(choice, name);
      newLine(1, 1);
      showText(result == xmodemSuccess ? "\tUpload Complete" : "\tUpload -- FAILED!! --");
      logTransfer(upload, name, result == xmodemSuccess ? "successful\n" : "failed\n");
    } else {
      const ExternalProtocol& protocol = settings.externals[choice - firstExternalChoice];
      runExternal(upload, protocol, name, 0, nullptr, name);
      logExternal(upload, name, protocol);
    }
  }
  if (!valid || choice > builtinProtocols) delayMs(externalPauseMs);
  newLine(1, 0);
  closingPause();
  serialPurgeInput(settings.port);
}
