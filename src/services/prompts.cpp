#include "services/prompts.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "config/access.h"
#include "config/hostfiles.h"
#include "config/settings.h"
#include "config/strings.h"
#include "line/dualconsole.h"
#include "log/log.h"
#include "platform/dosfs.h"
#include "platform/io.h"
#include "screen/localshell.h"
#include "serial/serial.h"
#include "services/remoteshell.h"

namespace {

constexpr int32_t pauseTimeoutMs = 120000;
constexpr int32_t nameTimeoutMs = 60000;
constexpr int32_t continueTimeoutMs = 300000;
constexpr int32_t timePauseTimeoutMs = 60000;
constexpr int32_t sendWaitMs = 1000;
constexpr int linesPerPage = 21;
constexpr int screenLinesPerPage = 20;
constexpr int screenLineChars = 82;
constexpr int typeNameChars = 40;
constexpr int typedNameChars = 12;
constexpr int fileNameChars = 12;
constexpr int pathBytes = 80;

// Reads the next piece of a text line (at most 255 characters) into settings.response and
// cuts it at its first CR or LF. A line end that only fell into the next read, because the
// piece before it filled the buffer, is no line of its own. false at the end of the file.
bool readTextLine(FILE* file, bool* pieceWasFull) {
  char* line = settings.response;
  for (;;) {
    if (std::fgets(line, sizeof settings.response, file) == nullptr) {
      line[0] = 0;
      return false;
    }
    size_t length = std::strlen(line);
    bool wasFull = *pieceWasFull;
    *pieceWasFull = length == sizeof settings.response - 1 && line[length - 1] != '\n';
    if (wasFull && (std::strcmp(line, "\n") == 0 || std::strcmp(line, "\r\n") == 0)) continue;
    line[std::strcspn(line, "\r\n")] = 0;
    return true;
  }
}

// Writes settings.response as one line with its CR LF, in one piece: the line break that the
// line's sender adds every 83 characters counts the line end too. Returns the length with it.
int showTextLine() {
  char line[sizeof settings.response + 2];
  int length = std::snprintf(line, sizeof line, "%s\r\n", settings.response);
  showText(line);
  return length;
}

void clearResponse() { std::memset(settings.response, 0, sizeof settings.response); }

// Drops the caller's type-ahead so that a pause waits for a fresh answer.
void purgeTypeAhead() {
  if (settings.localLogon != 1 && settings.port != nullptr) serialPurgeInput(settings.port);
}

bool inBootDirectory() {
  std::string current, boot;
  if (dosCurrentHostDir(&current) != 0 || dosResolve(settings.bootDirectory, &boot) != 0) return true;
  while (current.size() > 1 && current.back() == '/') current.pop_back();
  while (boot.size() > 1 && boot.back() == '/') boot.pop_back();
  return current == boot;
}

// Characters no DOS file name may hold, among them the command interpreter's redirection,
// pipe and wildcard characters (the name may reach a batch file's command line).
bool isForbiddenCharacter(unsigned char c) {
  return c <= ' ' || c >= 127 || std::strchr("\"*+,/:;<=>?[\\]|", c) != nullptr;
}

bool isRefusedName(const char* name) {
  size_t length = std::strlen(name);
  if (length == 0 || length > fileNameChars) return true;
  for (size_t i = 0; i < length; ++i) {
    if (isForbiddenCharacter((unsigned char)name[i])) return true;
  }
  // "." and ".." name directories, and no DOS name starts with a dot.
  if (name[0] == '.') return true;
  // The remote shell runs this batch file from whatever directory the caller is in.
  if (namesEqual(name, remoteShellBatchName)) return true;
  // A host file's name in the boot directory, also before the file exists (an upload must not
  // make one), and anywhere whatever leads to one of them; and a name that leads where the
  // caller may not go.
  return (hostFileNamed(name) && inBootDirectory()) || hostFileIs(name) || !accessNameOpen(name);
}

// Types an opened file: pages by screen lines (82 characters to a line).
void typeOpenedFile(FILE* file) {
  int screenLines = 0;
  bool pieceWasFull = false;
  while (readTextLine(file, &pieceWasFull)) {
    int length = showTextLine();
    screenLines += length <= screenLineChars ? 1 : length / screenLineChars + 1;
    if (screenLines > screenLinesPerPage) {
      if (askContinue() == -1) break;
      screenLines = 0;
    }
  }
}

}  // namespace

int showTextFile(const char* name, int16_t mode) {
  char path[pathBytes];
  if (logPath(name, path, pathBytes) != 0) return -1;
  UniqueFile opened(dosOpen(path, "r"));
  if (opened == nullptr) return -1;
  FILE* file = opened.get();
  newLine(1, 0);
  if (mode == textModeMessage) newLine(4, 0);
  int lineCount = 0;
  bool pieceWasFull = false;
  while (readTextLine(file, &pieceWasFull)) {
    if (mode == textModeMessage && settings.response[0] == '.') {
      newLine(1, 0);
      int next = std::fgetc(file);
      if (next == EOF) break;
      std::ungetc(next, file);
      int answer = askContinue();
      newLine(4, 0);
      lineCount = 0;
      if (answer == -1) break;
      continue;
    }
    showTextLine();
    if (++lineCount == linesPerPage) {
      pressEnterToContinue(pauseTimeoutMs);
      lineCount = 0;
    }
  }
  clearResponse();
  return 0;
}

void typeFile() {
  char name[typeNameChars + 1];
  std::memset(name, 0, sizeof name);
  if (std::strlen(settings.response) >= 3) {
    takeCommandArgument(settings.response, name, 2, typeNameChars);
  } else {
    if (settings.expertMode) {
      newLine(1, 0);
    } else {
      showText("\r\n\r\n");
      showText("       Enter the name of the file to be displayed. The output will be\r\n");
      showText("       paused every 21 lines. Attempting to view binary files (.EXE,\r\n");
      showText("       .COM, .ZIP, etc.) will produce VERY unpredictable results!\r\n\r\n");
    }
    showText("                Enter Filename : ");
    if (settings.localLogon == 1) {
      readLocalLine(typedNameChars, name, 1, localShellKey);
    } else if (readLine(typedNameChars, name, echoPlain, nameTimeoutMs) == -1) {
      clearResponse();
      return;
    }
  }
  if (isIllegalFileName(name)) {
    clearResponse();
    return;
  }
  UniqueFile file(dosOpen(name, "r"));
  if (file != nullptr) {
    newLine(4, 0);
    typeOpenedFile(file.get());
  } else {
    char text[typeNameChars + 40];
    std::snprintf(text, sizeof text, "\t\t%cERROR!! %s%s", 7, name, " not found!!\r\n");
    newLine(2, 0);
    showText(text);
  }
  newLine(2, 0);
  if (!settings.expertMode) pressEnterToContinue(pauseTimeoutMs);
  clearResponse();
}

void pressEnterToContinue(int32_t timeoutMs) {
  char answer[2] = {0, 0};
  purgeTypeAhead();
  showText("\t\tPress <ENTER> to Continue...");
  readLine(1, answer, echoNone, timeoutMs);
  newLine(1, 0);
}

int askContinue() {
  char answer[2] = {0, 0};
  purgeTypeAhead();
  showText("\t\tContinue? ({Y}/[N]) ");
  if (settings.localLogon == 1) {
    readLocalLine(1, answer, 1, localShellKey);
    newLine(1, 0);
    return answer[0] == 'N' || answer[0] == 'n' ? -1 : 0;
  }
  int result = readLine(1, answer, echoPlain, continueTimeoutMs);
  sendText("\r\n", sendWaitMs);
  if (result == -1 || answer[0] == 'N' || answer[0] == 'n') return -1;
  return 0;
}

int isIllegalFileName(const char* name) {
  if (!isRefusedName(name)) return 0;
  newLine(1, 1);
  showText("\tIllegal path/filename!");
  newLine(2, 0);
  if (!settings.expertMode) pressEnterToContinue(pauseTimeoutMs);
  return 1;
}

void takeCommandArgument(const char* line, char* field, int start, int count) {
  size_t length = std::strlen(line);
  int copied = 0;
  if (size_t(start) < length) {
    for (; copied < count && line[start + copied]; ++copied) field[copied] = line[start + copied];
  }
  field[copied] = 0;
  clearResponse();
}

void showSystemTime() {
  char stamp[40];
  clearResponse();
  int n = dateTimeText(stamp, int(sizeof stamp) - 1);
  stamp[n] = '\n';
  stamp[n + 1] = 0;
  showText("\r\n\r\n\tCurrent system time is : ");
  showText(stamp);
  newLine(1, 0);
  if (!settings.expertMode) pressEnterToContinue(timePauseTimeoutMs);
}

int isUnlistedFile(const char* name) {
  return namesEqual(name, settings.sshKeyFile) && inBootDirectory() ? 1 : 0;
}
