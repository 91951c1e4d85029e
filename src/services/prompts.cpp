#include "services/prompts.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "config/access.h"
#include "config/hostfiles.h"
#include "config/settings.h"
#include "config/strings.h"
#include "line/call.h"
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

// Reads the next piece of a text line (at most 255 characters) into call.response and
// cuts it at its first CR or LF. A line end that only fell into the next read, because the
// piece before it filled the buffer, is no line of its own. false at the end of the file.
bool readTextLine(Call& call, FILE* file, bool* pieceWasFull) {
  char* line = call.response;
  for (;;) {
    if (std::fgets(line, responseBytes, file) == nullptr) {
      line[0] = 0;
      return false;
    }
    size_t length = std::strlen(line);
    bool wasFull = *pieceWasFull;
    *pieceWasFull = length == responseBytes - 1 && line[length - 1] != '\n';
    if (wasFull && (std::strcmp(line, "\n") == 0 || std::strcmp(line, "\r\n") == 0)) continue;
    line[std::strcspn(line, "\r\n")] = 0;
    return true;
  }
}

// Writes call.response as one line with its CR LF, in one piece: the line break that the
// line's sender adds every 83 characters counts the line end too. Returns the length with it.
int showTextLine(Call& call) {
  char line[responseBytes + 2];
  int length = std::snprintf(line, sizeof line, "%s\r\n", call.response);
  showText(call, line);
  return length;
}

void clearResponse(Call& call) { std::memset(call.response, 0, responseBytes); }

// Drops the caller's type-ahead so that a pause waits for a fresh answer.
void purgeTypeAhead(Call& call) {
  if (call.localLogon != 1 && call.port != nullptr) serialPurgeInput(call.port);
}

bool inBootDirectory(Call& call) {
  std::string current, boot;
  if (dosCurrentHostDir(&current) != 0 || dosResolve(call.config->bootDirectory, &boot) != 0) return true;
  while (current.size() > 1 && current.back() == '/') current.pop_back();
  while (boot.size() > 1 && boot.back() == '/') boot.pop_back();
  return current == boot;
}

// Characters no DOS file name may hold, among them the command interpreter's redirection,
// pipe and wildcard characters (the name may reach a batch file's command line).
bool isForbiddenCharacter(unsigned char c) {
  return c <= ' ' || c >= 127 || std::strchr("\"*+,/:;<=>?[\\]|", c) != nullptr;
}

bool isRefusedName(Call& call, const char* name) {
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
  return (hostFileNamed(*call.config, name) && inBootDirectory(call)) || hostFileIs(*call.config, name) ||
         !accessNameOpen(callAccessRules(call), name);
}

// Types an opened file: pages by screen lines (82 characters to a line).
void typeOpenedFile(Call& call, FILE* file) {
  int screenLines = 0;
  bool pieceWasFull = false;
  while (readTextLine(call, file, &pieceWasFull)) {
    int length = showTextLine(call);
    screenLines += length <= screenLineChars ? 1 : length / screenLineChars + 1;
    if (screenLines > screenLinesPerPage) {
      if (askContinue(call) == -1) break;
      screenLines = 0;
    }
  }
}

}  // namespace

int showTextFile(Call& call, const char* name, int16_t mode) {
  char path[pathBytes];
  if (logPath(*call.config, name, path, pathBytes) != 0) return -1;
  UniqueFile opened(dosOpen(path, "r"));
  if (opened == nullptr) return -1;
  FILE* file = opened.get();
  newLine(call, 1, 0);
  if (mode == textModeMessage) newLine(call, 4, 0);
  int lineCount = 0;
  bool pieceWasFull = false;
  while (readTextLine(call, file, &pieceWasFull)) {
    if (mode == textModeMessage && call.response[0] == '.') {
      newLine(call, 1, 0);
      int next = std::fgetc(file);
      if (next == EOF) break;
      std::ungetc(next, file);
      int answer = askContinue(call);
      newLine(call, 4, 0);
      lineCount = 0;
      if (answer == -1) break;
      continue;
    }
    showTextLine(call);
    if (++lineCount == linesPerPage) {
      pressEnterToContinue(call, pauseTimeoutMs);
      lineCount = 0;
    }
  }
  clearResponse(call);
  return 0;
}

void typeFile(Call& call) {
  char name[typeNameChars + 1];
  std::memset(name, 0, sizeof name);
  if (std::strlen(call.response) >= 3) {
    takeCommandArgument(call, call.response, name, 2, typeNameChars);
  } else {
    if (call.expertMode) {
      newLine(call, 1, 0);
    } else {
      showText(call, "\r\n\r\n");
      showText(call, "       Enter the name of the file to be displayed. The output will be\r\n");
      showText(call, "       paused every 21 lines. Attempting to view binary files (.EXE,\r\n");
      showText(call, "       .COM, .ZIP, etc.) will produce VERY unpredictable results!\r\n\r\n");
    }
    showText(call, "                Enter Filename : ");
    if (call.localLogon == 1) {
      readLocalLine(*call.screen, typedNameChars, name, 1, localShellKey);
    } else if (readLine(call, typedNameChars, name, echoPlain, nameTimeoutMs) == -1) {
      clearResponse(call);
      return;
    }
  }
  if (isIllegalFileName(call, name)) {
    clearResponse(call);
    return;
  }
  UniqueFile file(dosOpen(name, "r"));
  if (file != nullptr) {
    newLine(call, 4, 0);
    typeOpenedFile(call, file.get());
  } else {
    char text[typeNameChars + 40];
    std::snprintf(text, sizeof text, "\t\t%cERROR!! %s%s", 7, name, " not found!!\r\n");
    newLine(call, 2, 0);
    showText(call, text);
  }
  newLine(call, 2, 0);
  if (!call.expertMode) pressEnterToContinue(call, pauseTimeoutMs);
  clearResponse(call);
}

void pressEnterToContinue(Call& call, int32_t timeoutMs) {
  char answer[2] = {0, 0};
  purgeTypeAhead(call);
  showText(call, "\t\tPress <ENTER> to Continue...");
  readLine(call, 1, answer, echoNone, timeoutMs);
  newLine(call, 1, 0);
}

int askContinue(Call& call) {
  char answer[2] = {0, 0};
  purgeTypeAhead(call);
  showText(call, "\t\tContinue? ({Y}/[N]) ");
  if (call.localLogon == 1) {
    readLocalLine(*call.screen, 1, answer, 1, localShellKey);
    newLine(call, 1, 0);
    return answer[0] == 'N' || answer[0] == 'n' ? -1 : 0;
  }
  int result = readLine(call, 1, answer, echoPlain, continueTimeoutMs);
  sendText(call.port, "\r\n", sendWaitMs);
  if (result == -1 || answer[0] == 'N' || answer[0] == 'n') return -1;
  return 0;
}

int isIllegalFileName(Call& call, const char* name) {
  if (!isRefusedName(call, name)) return 0;
  newLine(call, 1, 1);
  showText(call, "\tIllegal path/filename!");
  newLine(call, 2, 0);
  if (!call.expertMode) pressEnterToContinue(call, pauseTimeoutMs);
  return 1;
}

void takeCommandArgument(Call& call, const char* line, char* field, int start, int count) {
  size_t length = std::strlen(line);
  int copied = 0;
  if (size_t(start) < length) {
    for (; copied < count && line[start + copied]; ++copied) field[copied] = line[start + copied];
  }
  field[copied] = 0;
  clearResponse(call);
}

void showSystemTime(Call& call) {
  char stamp[40];
  clearResponse(call);
  int n = dateTimeText(stamp, int(sizeof stamp) - 1);
  stamp[n] = '\n';
  stamp[n + 1] = 0;
  showText(call, "\r\n\r\n\tCurrent system time is : ");
  showText(call, stamp);
  newLine(call, 1, 0);
  if (!call.expertMode) pressEnterToContinue(call, timePauseTimeoutMs);
}

int isUnlistedFile(Call& call, const char* name) {
  const Config& config = *call.config;
  bool secret = namesEqual(name, config.sshKeyFile) ||
                (config.webCertFile[0] && (namesEqual(name, config.webCertFile) || namesEqual(name, config.webKeyFile)));
  return secret && inBootDirectory(call) ? 1 : 0;
}
