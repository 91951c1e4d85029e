#include "files/transfer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "config/strings.h"
#include "files/commands.h"
#include "files/xmodem.h"
#include "line/call.h"
#include "line/dualconsole.h"
#include "line/lineinput.h"
#include "log/log.h"
#include "platform/deadline.h"
#include "platform/dosfs.h"
#include "platform/filelock.h"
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
// The buffer is the stream's own only when it is handed over (given none, the C library keeps
// its default size); it must outlive the stream, so its owner is made before the file.
constexpr size_t transferFileBufferBytes = 65536;
using TransferBuffer = std::vector<char>;

void useTransferBuffer(FILE* file, TransferBuffer& buffer) {
  buffer.resize(transferFileBufferBytes);
  std::setvbuf(file, buffer.data(), _IOFBF, buffer.size());
}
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

const UserAccount* caller(Call& call) {
  if (call.currentUser < 0 || call.currentUser >= accountCapacity) return nullptr;
  return &call.config->accounts[call.currentUser];
}

void closingPause(Call& call) {
  if (!call.expertMode) pressEnterToContinue(call, closingPauseMs);
}

// Text for the local screen only.
void showLocally(Call& call, const char* text) { consoleWrite(*call.screen, text); }

// Text for the local screen and the caller, each side on its own.
void showBothApart(Call& call, const char* text) {
  showLocally(call, text);
  sendText(call.port, text, sendWaitMs);
}

// The file name from the command line or the prompt, checked: 0, or -1 when the command ends.
int takeFileName(Call& call, Direction direction, char* name) {
  if (std::strlen(call.response) > 2) {
    takeCommandArgument(call, call.response, name, 2, argumentChars);
  } else {
    newLine(call, 2, 0);
    showText(call, direction == download ? "\t\tEnter Filename to Download : "
                                   : "\t\tEnter Filename to Upload : ");
    if (readLine(call, transferNameChars, name, echoPlain, namePromptMs) != 0) return -1;
    newLine(call, 1, 0);
  }
  return isIllegalFileName(call, name) ? -1 : 0;
}

// The protocol number the caller typed, 0 for anything that is no number, -1 on time-out.
int readChoice(Call& call) {
  char answer[2] = {0, 0};
  if (readLine(call, 1, answer, echoPlain, choicePromptMs) != 0) return -1;
  return std::atoi(answer);
}

// One character answer to a question: 'Y' for yes (either case), 0 for anything else.
bool askYes(Call& call, const char* question) {
  char answer[2] = {0, 0};
  showText(call, question);
  if (readLine(call, 1, answer, echoPlain, questionPromptMs) != 0) return false;
  return answer[0] == 'Y' || answer[0] == 'y';
}

void menuLine(Call& call, const char* text, int indent) {
  char line[protocolMenuWidth + 3];
  std::snprintf(line, sizeof line, "%*s%-*s\r\n", indent, "", protocolMenuWidth - indent, text);
  showText(call, line);
}

void openStatusWindow(Call& call, Direction direction, const char* title) {
  Screen& screen = *call.screen;
  const uint8_t textAttr = call.config->textAttr;
  openWindow(screen, statusTop, statusLeft, statusHeight, statusWidth, textAttr, call.config->frameAttr, 0);
  consoleSetAttribute(screen, textAttr);
  bool sending = direction == download;
  putTextAt(screen, blocksRow, labelColumn, textAttr, sending ? "# Blks Sent  : " : "# Blks Rcvd  : ");
  putTextAt(screen, bytesRow, labelColumn, textAttr, sending ? "# Bytes Sent : " : "# Bytes Rcvd : ");
  putTextAt(screen, statusRow, labelColumn, textAttr, "     Status  : ");
  char user[64];
  const UserAccount* account = caller(call);
  std::snprintf(user, sizeof user, "        User : %s %s", account ? account->firstName : "",
                account ? account->lastName : "");
  putTextAt(screen, userRow, labelColumn, textAttr, user);
  windowTitle(screen, titleCentred, title, call.config->titleAttr, 0);
}

// The engines' line: the port's byte operations, watched as every wait of a call is, so that a
// lost carrier or a stop signal ends every phase of a transfer at once. A modem that has lost
// its carrier echoes what the host sends; taking that for the caller's answers could go on for
// good.
// The engines take plain functions, so the line they work on (and the screen their status
// goes to) is set for the length of one transfer.
struct EngineLine {
  SerialPort* port = nullptr;
  Watch gone;
  Screen* screen = nullptr;
};
EngineLine engineLine;

class EngineScope {
 public:
  explicit EngineScope(Call& call) { engineLine = EngineLine{call.port, callLineWatch(call), call.screen}; }
  ~EngineScope() { engineLine = EngineLine{}; }
  EngineScope(const EngineScope&) = delete;
  EngineScope& operator=(const EngineScope&) = delete;
};

int transmitWatched(uint8_t byte) { return serialSendWatched(engineLine.port, byte, engineLine.gone); }

int receiveWatched(int32_t waitMs, int* lineError) {
  if (lineError) *lineError = 0;
  int c = serialGetWatched(engineLine.port, waitMs, engineLine.gone);
  return c == -2 ? xmodemLineGone : c;
}

void drainWatched() { serialDrainWatched(engineLine.port, engineLine.gone); }

int transmitBytesWatched(const uint8_t* bytes, int count) {
  return serialSendBytesWatched(engineLine.port, bytes, count, engineLine.gone);
}

// What a dead line still brings is not the caller's (as serialGetWatched asks before each byte).
int receiveWaitingWatched(uint8_t* bytes, int most) {
  if (engineLine.gone && engineLine.gone()) return 0;
  return serialGetWaiting(engineLine.port, bytes, most);
}

void statusShown(int32_t blockCount, int32_t byteCount, const char* text) {
  transferStatus(*engineLine.screen, blockCount, byteCount, text);
}

const XmodemCallbacks hostCallbacks = {transmitWatched, receiveWatched,       statusShown,          transferAbortCheck,
                                       drainWatched,    transmitBytesWatched, receiveWaitingWatched};

// The built-in download of an open file; the engine's result.
int sendBuiltin(Call& call, int choice, FILE* file, const char* name, long size) {
  int blockSize = choice == 2 ? 1024 : 128;
  char ready[192];
  std::snprintf(ready, sizeof ready, "\n\n\tReady to send %s : %ld bytes; %ld %s blocks\n", name, size,
                transferBlockCount(size, blockSize), choice == 2 ? "1K-XModem" : "XModem");
  newLine(call, 2, 0);
  showText(call, ready);
  newLine(call, 1, 0);
  showText(call, "\tBegin your Download... (CTRL-X to Abort)");
  openStatusWindow(call, download, choice == 2 ? " 1K-XModem Download " : " XModem / XModem CRC Download ");
  serialSetClean(call.port, true);
  EngineScope engine(call);
  int result = xmodemSend(blockSize, file, hostCallbacks);
  serialSetClean(call.port, false);
  closeWindow(*call.screen);
  return result;
}

// The built-in upload into file, the new file of that name; the engine's result.
int receiveBuiltin(Call& call, int choice, const char* name, UniqueFile opened) {
  FILE* file = opened.get();
  if (!file) return xmodemWriteError;
  TransferBuffer buffer;  // the file is closed below, before the buffer goes
  useTransferBuffer(file, buffer);
  char ready[192];
  std::snprintf(ready, sizeof ready, "\n\n\tReady to receive %s using %s\n", name,
                choice == 2 ? "1K-XModem" : "XModem/Xmodem CRC");
  newLine(call, 2, 0);
  showText(call, ready);
  newLine(call, 1, 0);
  showText(call, "\tBegin your Upload... (CTRL-X to Abort)");
  newLine(call, 1, 0);
  openStatusWindow(call, upload, choice == 2 ? " 1K-XModem Upload " : " XModem / XModem CRC Upload ");
  serialSetClean(call.port, true);
  EngineScope engine(call);
  int result = xmodemReceive(file, hostCallbacks);
  serialSetClean(call.port, false);
  closeWindow(*call.screen);
  if (std::fclose(opened.release()) != 0 && result == xmodemSuccess) result = xmodemWriteError;
  return result;
}

// Runs the external protocol's batch file with the caller's line as its input and output. A
// download's batch file gets, as the file's name, a path to the very file the host opened
// (fileName: its name on disk), never a name to be looked up again: on a file system that tells
// the case of names apart that could be another file, or a link out of the drive.
void runExternal(Call& call, Direction direction, const ExternalProtocol& protocol, const char* name, long size,
                 FILE* file, const char* fileName) {
  const char* batch = direction == download ? protocol.downloadBatch : protocol.uploadBatch;
  std::string batchPath = call.config->bootDirectory;
  if (batchPath.empty() || batchPath.back() != '\\') batchPath += '\\';
  batchPath += batch;
  batchPath += ".BAT";
  char portText[8], speedText[16];
  std::snprintf(portText, sizeof portText, "%d", call.config->comPort);
  std::snprintf(speedText, sizeof speedText, "%ld", long(call.connectSpeed));
  std::string commandLine = batchPath + " " + portText + " " + speedText + " " + fileName + "\r";

  char text[160];
  newLine(call, 2, 0);
  if (direction == download) {
    std::snprintf(text, sizeof text, "\n\n\t\tReady to send %s (%ld bytes)\r\n", name, size);
    showBothApart(call, text);
    std::snprintf(text, sizeof text, "\t\t out COM%s at %s baud via%s\r\n\r\n", portText, speedText,
                  protocol.name);
  } else {
    std::snprintf(text, sizeof text, "\t\tReady to receive %s \r\n", name);
    showBothApart(call, text);
    std::snprintf(text, sizeof text, "\t\t from COM%s at %s baud using%s\r\n\r\n", portText,
                  speedText, protocol.name);
  }
  showBothApart(call, text);
  const char* start = direction == download ? "\t\tStart your Download\r\n" : "\t\tStart your Upload\r\n";
  showLocally(call, start);
  std::string shown = "\n" + commandLine + "\n";
  showLocally(call, shown.c_str());
  sendText(call.port, start, sendWaitMs);
  platform().showScreen();

  std::string batchHostPath, workingDir;
  ProcessFilePath pinned;
  int status = -1;
  errno = 0;
  if (dosResolve(batchPath.c_str(), &batchHostPath) == 0 && dosCurrentHostDir(&workingDir) == 0 &&
      (direction == upload || pinned.make(file, fileName) == 0)) {
    const char* args[] = {portText, speedText, direction == upload ? fileName : pinned.path().c_str(),
                          nullptr};
    status = serialRunBatch(call.port, batchHostPath.c_str(), args, workingDir.c_str(), callLineWatch(call));
  } else if (errno == 0) {
    errno = ENOENT;
  }
  // A batch file that could not be run is worth telling the operator on either direction.
  if ((status == -1 || (direction == upload && status == 0)) && errno != 0) {
    std::snprintf(text, sizeof text, "DOS error! %s\n", ioErrorText(errno));
    showLocally(call, text);
  }
}

void logTransfer(Call& call, ActivityLog& log, Direction direction, const char* name, const char* outcome) {
  if (!call.config->logEnabled) return;
  char text[128];
  std::snprintf(text, sizeof text, direction == download ? "\tDownload of %s%s" : "\tUpload of %s %s",
                name, outcome);
  logLine(log, text);
}

void logExternal(Call& call, ActivityLog& log, Direction direction, const char* name, const ExternalProtocol& protocol) {
  if (!call.config->logEnabled) return;
  char text[128];
  std::snprintf(text, sizeof text, "\t%s of %s using%s\n", direction == download ? "Download" : "Upload",
                name, protocol.name);
  logLine(log, text);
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

// Claims the name for an upload: the old file made room for (replace: the very file the caller
// agreed to replace, held open since, so that no new file can take its identity), then, for a built-in protocol, the new file created, which
// fails when the name exists. Two callers uploading one name on two nodes: the first to claim
// it has it, the other is refused as an existing file is. The upload lock of the name
// (platform/filelock) guards the replace and the creation, never the transfer.
// 0, with *created the new file for a built-in protocol; -1 when the name is taken.
int claimUploadName(const char* name, bool replace, bool backup, FILE* replaced, bool builtin,
                    UniqueFile* created) {
  DosLocation location;
  std::string key = "upload ";
  key += dosMapPath(dosCurrentTable(), name, &location) == 0 ? dosLocationText(location) : std::string(name);
  FileLock lock;
  fileLockTake(lock, key.c_str());
  if (replace) {
    DosFileId now, agreed;
    bool same = dosFileId(name, &now) == 0 && dosStreamFileId(replaced, &agreed) == 0 && now == agreed;
    if (!same && dosExists(name)) return -1;  // another caller's file stands there by now
    if (same) replaceExisting(name, backup);
  }
  if (!builtin) return 0;
  errno = 0;
  created->reset(dosOpen(name, "wbx"));
  // Any other failure to create is the engine's "Error writing the file", an entry that no
  // search shows (a link out of the drive) among them.
  return *created == nullptr && errno == EEXIST && dosExists(name) ? -1 : 0;
}

// The refusal of a name that exists.
void refuseExisting(Call& call) {
  newLine(call, 1, 0);
  showText(call, "\t\tFile already exists!");
  newLine(call, 2, 0);
  showText(call, "\tUnable to overwrite existing file.");
  newLine(call, 1, 0);
  closingPause(call);
}

}  // namespace

void showProtocolMenu(Call& call) {
  menuLine(call, "", 0);
  menuLine(call, "Select a File Transfer Protocol : ", 22);
  menuLine(call, "", 0);
  menuLine(call, "1) XModem / XModem CRC", 26);
  menuLine(call, "2) 1K-XModem", 26);
  for (int i = 0; i <= call.config->lastExternal && i < externalCapacity; ++i) {
    char line[80];
    std::snprintf(line, sizeof line, "%26s%d)%s\r\n", "", i + firstExternalChoice, call.config->externals[i].name);
    showText(call, line);
  }
  menuLine(call, "", 0);
  menuLine(call, "9) Abort Transfer", 26);
  menuLine(call, "", 0);
  showText(call, "                      Enter a number : ");
}

int transferChoiceValid(Call& call, int choice) {
  return choice >= 1 && choice <= call.config->lastExternal + firstExternalChoice ? 1 : 0;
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

void transferStatus(Screen& screen, int32_t blockCount, int32_t byteCount, const char* text) {
  if (blockCount >= 0) {
    gotoRowCol(screen, blocksValueRow, valueColumn);
    consolePrintf(screen, "%ld", long(blockCount));
  }
  if (byteCount >= 0) {
    gotoRowCol(screen, bytesValueRow, valueColumn);
    consolePrintf(screen, "%ld", long(byteCount));
  }
  gotoRowCol(screen, statusValueRow, valueColumn);
  consolePrintf(screen, "%*s", statusFieldWidth(), "");
  gotoRowCol(screen, statusValueRow, valueColumn);
  if (text) consolePrintf(screen, "%s", text);
}

int transferAbortCheck() { return 0; }

void downloadCommand(Call& call, ActivityLog& log) {
  char name[argumentChars + 1];
  std::memset(name, 0, sizeof name);
  if (takeFileName(call, download, name) != 0) return;
  TransferBuffer buffer;
  UniqueFile opened(dosOpen(name, "rb"));
  FILE* file = opened.get();
  if (file) useTransferBuffer(file, buffer);
  if (!file) {
    newLine(call, 2, 0);
    showText(call, "\t\tFile not found!");
    newLine(call, 2, 0);
    closingPause(call);
    return;
  }
  // The log names the file as it was found (the screen shows the name as DOS would).
  std::string found;
  if (dosEntryName(name, &found) != 0) found = name;
  long size = 0;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  std::rewind(file);

  showProtocolMenu(call);
  int choice = readChoice(call);
  if (choice != -1) {
    upperCaseInPlace(name);
    if (transferChoiceValid(call, choice)) {
      if (choice <= builtinProtocols) {
        int result = sendBuiltin(call, choice, file, name, size);
        newLine(call, 1, 1);
        showText(call, result == xmodemSuccess ? "\tDownload Complete." : "\tDownload -- FAILED!! --");
        logTransfer(call, log, download, found.c_str(), result == xmodemSuccess ? " successful\n" : " failed\n");
      } else {
        const ExternalProtocol& protocol = call.config->externals[choice - firstExternalChoice];
        runExternal(call, download, protocol, name, size, file, found.c_str());
        logExternal(call, log, download, found.c_str(), protocol);
        delayMs(externalPauseMs);
      }
      newLine(call, 1, 0);
      closingPause(call);
    }
  }
  opened.reset();
  serialPurgeInput(call.port);
}

void uploadCommand(Call& call, ActivityLog& log) {
  if (callerSecurityLevel(call) < call.config->uploadLevel) {
    newLine(call, 1, 1);
    showText(call, "\tSorry! Insufficient security to upload a file.");
    newLine(call, 1, 0);
    closingPause(call);
    return;
  }
  char name[argumentChars + 1];
  std::memset(name, 0, sizeof name);
  if (takeFileName(call, upload, name) != 0) return;
  bool proceed = true, replace = false, backup = true;
  UniqueFile replaced;
  if (dosExists(name)) {
    if (callerSecurityLevel(call) < call.config->overwriteLevel) {
      refuseExisting(call);
      return;
    }
    newLine(call, 1, 0);
    showText(call, "\t\tFile already exists!");
    newLine(call, 2, 0);
    replaced.reset(dosOpen(name, "rb"));
    if (askYes(call, "\t\tOverwrite existing file? (Y/N) : ")) {
      replace = true;
      newLine(call, 1, 0);
      backup = askYes(call, "\t\tMake a backup of the existing file? (Y/N) : ");
    } else {
      proceed = false;
    }
    newLine(call, 1, 0);
  }
  if (!proceed) {
    serialPurgeInput(call.port);
    return;
  }
  showProtocolMenu(call);
  int choice = readChoice(call);
  if (choice == -1) {
    serialPurgeInput(call.port);
    return;
  }
  bool valid = transferChoiceValid(call, choice);
  // The old file goes before any protocol runs, so that an external program finds the name free.
  UniqueFile created;
  int claimed = valid ? claimUploadName(name, replace, backup, replaced.get(), choice <= builtinProtocols, &created) : 0;
  replaced.reset();
  if (claimed != 0) {
    refuseExisting(call);
    serialPurgeInput(call.port);
    return;
  }
  if (valid) {
    upperCaseInPlace(name);
    if (choice <= builtinProtocols) {
      int result = receiveBuiltin(call, choice, name, std::move(created));
      newLine(call, 1, 1);
      showText(call, result == xmodemSuccess ? "\tUpload Complete" : "\tUpload -- FAILED!! --");
      logTransfer(call, log, upload, name, result == xmodemSuccess ? "successful\n" : "failed\n");
    } else {
      const ExternalProtocol& protocol = call.config->externals[choice - firstExternalChoice];
      runExternal(call, upload, protocol, name, 0, nullptr, name);
      logExternal(call, log, upload, name, protocol);
    }
  }
  if (!valid || choice > builtinProtocols) delayMs(externalPauseMs);
  newLine(call, 1, 0);
  closingPause(call);
  serialPurgeInput(call.port);
}
