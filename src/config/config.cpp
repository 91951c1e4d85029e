/*
 * Turns the text of the configuration file into a Config and reports the first obstacles in words
 * an operator can act on. readConfiguration opens the file, readLines passes each line to the
 * handler whose keyword starts it, and the handlers write straight into Config. What they learn
 * beside the values (given, failed, stop, copies of lines) is shared through ReadState. After a
 * first read checkCompleteness judges the result as a whole; a reload honours a few keywords,
 * whose old values are cleared beforehand. A fault has two forms: a short message in errorText
 * and, if the caller wants it, a Status with file, line and reason.
 */
#include "config/config.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/settings.h"
#include "platform/dosfs.h"
#include "platform/io.h"
#include "platform/status.h"
#include "platform/text.h"

namespace {

constexpr int initCommandChars = 48;    // plus the carriage return
constexpr int shortCommandChars = 13;   // RESET: and HANGUP:, plus the carriage return
constexpr int startDirectoryChars = 63;
constexpr int accessPathChars = 62;
// readField stores up to this many characters and writes no terminating zero, so a destination
// needs one byte more and has to be zeroed before the call.
constexpr int firstNameChars = 15;
constexpr int lastNameChars = 30;
constexpr int passwordChars = 8;
constexpr int levelChars = 3;
constexpr int mailNameChars = 8;
constexpr int externalNameChars = 33;
constexpr int batchNameChars = 8;
// A DEVICE: or DRIVE: value longer than this is not kept in memory while it is skipped.
constexpr size_t longValueLimitChars = 4096;

// A BAUD: value must equal one of these exactly. The fault text in keywordBaud lists the same
// speeds, so a change here has to be made there too.
const int32_t validSpeeds[] = {300, 1200, 2400, 4800, 7200, 9600, 14400, 19200, 38400};

// A line of the file as the operator wrote it, for the detail of a fault.
struct SeenLine {
  int number = 0;  // 0: no such line
  std::string text;
};

// The working state of one readConfiguration call. The "given" flags tell a value that a line set
// from one that Config merely holds.
struct ReadState {
  Config& config;
  char* errorText;  // errorTextBytes
  int firstRead{};
  Status* detail{};  // what and where, beside errorText; may be null
  FILE* file{};
  SeenLine line{};     // the line being read
  // Copies of lines that checkCompleteness may have to quote: by then the whole file has been read
  // and the member line has moved on.
  SeenLine eventLine{}, isdnLine{}, ringbackLine{}, hangupLine{}, startLine{}, nodesLine{};
  bool lineComplete{};  // the current line ended with its line end (or the end of the file)
  // Makes readConfiguration return 1. It is independent of stop: a bad DEVICE: line sets failed
  // and reading goes on, a bad PORT: line sets stop and leaves the failure to checkCompleteness.
  bool failed{};
  bool stop{};          // read no further line
  bool fileFound{};
  int openErrno{};  // why the file did not open
  bool portGiven{};
  bool speedGiven{};
  bool initGiven{};
  bool ringbackGiven{};
  bool usersGiven{};
  bool startGiven{};
  bool chdirGiven{};
  // Counts DRIVE: lines, faulty ones included, so that the number in a message is the line's place
  // among them and not a table index.
  int driveLines{};
};

// A later message replaces an earlier one. The text is cut to errorTextBytes, which the caller's
// buffer must hold.
void setError(ReadState& state, const char* text) { std::snprintf(state.errorText, errorTextBytes, "%s", text); }

// The file's name on the host, as the operator finds it.
std::string configHostPath() {
  // When the DOS name cannot be turned into a host path, the bare file name still tells the
  // operator which file is meant.
  std::string path;
  if (dosHostPath((std::string("C:\\") + configFileName).c_str(), &path) != 0) path = configFileName;
  return path;
}

// A line as written, between quotes; control characters shown as "?" so that the detail is one
// line of plain text, and a very long line cut after its start.
std::string quotedLine(const std::string& text) {
  constexpr size_t shownChars = 100;
  std::string shown = "\"";
  // The cast matters where char is signed: a byte above 127 would be negative there, count as less
  // than 32 and be shown as "?".
  for (char c : text.substr(0, shownChars)) shown.push_back(static_cast<unsigned char>(c) < 32 || c == 127 ? '?' : c);
  return shown + (text.size() > shownChars ? "...\"" : "\"");
}

// The detail of a fault that a line of the file causes: the file, the line's number, the line
// as written, and why. It stands beside the message in errorText, which it follows.
void lineFault(ReadState& state, const SeenLine& line, StatusCode code, const std::string& reason, int sysErrno = 0) {
  if (!state.detail) return;
  *state.detail = Status::failure(code, configHostPath() + ", line " + std::to_string(line.number) + " " +
                                            quotedLine(line.text) + ": " + reason,
                                  sysErrno);
}

// Lets checkCompleteness keep the detail that a bad line has left, which is more exact than its
// own "no such line".
bool detailTold(const ReadState& state) { return state.detail && !state.detail->ok(); }

// The detail of a fault of the file as a whole (a line that is missing).
void fileFault(ReadState& state, StatusCode code, const std::string& reason, int sysErrno = 0) {
  if (state.detail) *state.detail = Status::failure(code, configHostPath() + ": " + reason, sysErrno);
}

// Why a field that starts at fieldStart of line came out empty (-1: the line ended before it).
std::string emptyFieldReason(const char* line, int fieldStart, const char* field) {
  // fieldStart is the position readField returned for the field before. In "USER:JOHN, SMITH" the
  // first name ends at the comma at 9, the next field starts at 10 on the blank and is empty,
  // which gives the comma-and-blank reason.
  std::string reason = std::string("the ") + field + " is empty";
  // A position equal to the length reads the terminating zero and counts as the end of the line;
  // one beyond it is not read at all.
  char c = fieldStart >= 0 && size_t(fieldStart) <= std::strlen(line) ? line[fieldStart] : 0;
  if (fieldStart < 0 || c == 0 || c == '\r' || c == '\n') return reason + ": the line ends before it";
  if (c == '#') return reason + ": a # ends the line before it";
  if (c == ' ' && fieldStart > 0 && line[fieldStart - 1] == ',')
    return reason + ": a comma and a blank make an empty field";
  return reason + ": two separators in a row";
}

// These comparisons do not depend on the locale and accept negative char values, for which
// std::isspace is undefined.
bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The characters of line from position on, line end included ("" past the end).
const char* restOfLine(const char* line, int position) {
  // Clamping to the terminating zero lets a handler pass a fixed keyword length without checking
  // the line's length first.
  size_t length = std::strlen(line);
  return size_t(position) <= length ? line + position : line + length;
}

// A signed decimal as the C library reads it: white space, a sign, digits up to the first other
// character; no digits give 0. The value wraps at 32 bits rather than overflowing.
int32_t decimalValue(const char* text) {
  while (isWhiteSpace(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  // Unsigned arithmetic makes the wrap well defined: "4294967297" gives 1, where a signed value
  // would overflow.
  uint32_t value = 0;
  for (; isDigit(*text); ++text) value = value * 10u + uint32_t(*text - '0');
  if (negative) value = 0u - value;
  return int32_t(value);
}

// The low 16 bits of a decimal, as a level or a port number is kept.
int16_t decimal16(const char* text) { return int16_t(uint16_t(uint32_t(decimalValue(text)) & 0xFFFFu)); }

// Keeps a level from 0 to 10 and replaces anything else. Text without digits reads as 0, which is
// in range and is kept. The 11 that many callers pass as otherwise lies above each level a USER:
// line can give.
int16_t levelOrElse(const char* text, int16_t otherwise) {
  int16_t level = decimal16(text);
  return level >= 0 && level <= 10 ? level : otherwise;
}

// The consecutive digits at text (none give 0); values above 10 stay above 10.
int digitsValue(const char* text) {
  // Unlike decimalValue this skips no white space and takes no sign: " 5" and "-5" both give 0.
  int value = 0;
  for (; isDigit(*text); ++text) {
    // Growth ends once the value has passed 10000, so the largest result is 100009 and a digit
    // string of any length cannot overflow. The callers need to know no more than whether it
    // exceeds 10.
    if (value <= 10000) value = value * 10 + (*text - '0');
  }
  return value;
}

bool startsWithNoCase(const char* text, const char* prefix) {
  // A text shorter than the prefix fails at its terminating zero, so nothing behind it is read.
  for (; *prefix; ++text, ++prefix) {
    if (upperLetter(*text) != upperLetter(*prefix)) return false;
  }
  return true;
}

// Stores a command text with its carriage return, cut to fit chars characters.
void storeCommand(const char* line, int keywordLength, char* field, int chars) {
  // "INIT:ATZ  # modem" becomes "ATZ" and a carriage return. The field needs chars + 2 bytes, for
  // the return and the zero.
  char text[configLineChars + 1];
  int length = readCommandText(line, keywordLength, text, sizeof text);
  // The cut comes before the carriage return is added, so a command that is too long still ends
  // with its return.
  if (length > chars) length = chars;
  std::memcpy(field, text, size_t(length));
  // An empty command stays an empty string without a return; keywordInit and keywordHangup test
  // the first character to see whether there is a command.
  if (length > 0) field[length++] = '\r';
  field[length] = 0;
}

// The whole value of a DEVICE: or DRIVE: line, also past the line-length limit: blanks after the
// colon skipped, cut at "#", white space removed from its end.
std::string longValue(ReadState& state, const char* line, int keywordLength) {
  // Starts with the part readLine has put into the buffer. If that was not the whole line, the
  // loop fetches the rest from the file itself, which keeps readLine from taking the tail for a
  // line of its own.
  std::string value = restOfLine(line, keywordLength);
  while (!state.lineComplete) {
    int c = std::getc(state.file);
    if (c == EOF || c == '\n') state.lineComplete = true;
    if (c == EOF) break;
    // Characters past the limit are still read, so that the file stands at the next line
    // afterwards, but they are dropped.
    if (value.size() < longValueLimitChars) value.push_back(char(c));
  }
  // The line kept for a fault is rebuilt from the full value before the cuts below, so the
  // operator sees it with its comment and not just the part that fitted the buffer.
  state.line.text.assign(line, size_t(keywordLength));
  state.line.text += value.substr(0, value.find_first_of("\r\n"));
  // A zero byte in the file ends the value here, as it would in the C strings the value is copied
  // to; the length checks then see the same text.
  size_t nul = value.find('\0');
  if (nul != std::string::npos) value.erase(nul);
  size_t hash = value.find('#');
  if (hash != std::string::npos) value.erase(hash);
  while (!value.empty() && isWhiteSpace(value.back())) value.pop_back();
  size_t first = 0;
  while (first < value.size() && (value[first] == ' ' || value[first] == '\t')) ++first;
  return value.substr(first);
}

// "address:port" after a front's kind: a non-empty address (brackets of an IPv6 address taken
// off) and a port 0..65535.
bool parseFrontAddress(const std::string& text, FrontSetting* front) {
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:23"
  // gives the address "::1" and port 23.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  std::string port = text.substr(colon + 1);
  // Five digits at most keep the number below 100000, so it cannot overflow before the range
  // check.
  if (port.empty() || port.size() > 5) return false;
  long number = 0;
  for (char c : port) {
    if (!isDigit(c)) return false;
    number = number * 10 + (c - '0');
  }
  if (number > 65535) return false;
  std::string address = text.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  // Address and port are written after all checks have passed; a refused text leaves both as they
  // were.
  front->address = address;
  front->port = int(number);
  return true;
}

void keywordDebug(ReadState& state, const char*) { state.config.debugMode = 1; }

void keywordPort(ReadState& state, const char* line) {
  // The 5 is the length of "PORT:". Text without digits gives 0 and is refused like any other
  // number outside 1 to 4.
  state.config.comPort = decimal16(restOfLine(line, 5));
  if (state.config.comPort >= 1 && state.config.comPort <= 4) {
    state.portGiven = true;
  } else {
    // A bad line fails the read even after a good one: the port it named is gone.
    state.portGiven = false;
    state.stop = true;
    lineFault(state, state.line, StatusCode::invalid, "the COM port must be 1, 2, 3 or 4");
  }
}

void keywordBaud(ReadState& state, const char* line) {
  char scratch[10];
  std::memset(scratch, 0, sizeof scratch);
  // For "BAUD:38400,LOCK" this stores "38400" and returns 11, where the word LOCK starts. A blank
  // directly after the colon ends the field at once, leaves the speed at 0 and so fails the check
  // below.
  int next = readField(line, 5, scratch, 6, fieldCommaOrBlank);
  state.config.baudRate = decimalValue(scratch);
  // The buffer is not cleared in between: "LOCK" over "38400" leaves "LOCK0", which the prefix
  // test accepts. Without a second field the digits remain, and they cannot match. A next of -1
  // stores nothing.
  readField(line, next, scratch, 8, fieldCommaOrBlank);
  if (startsWithNoCase(scratch, "LOCK")) state.config.baudLocked = 1;
  for (int32_t speed : validSpeeds) {
    if (state.config.baudRate == speed) {
      state.speedGiven = true;
      return;
    }
  }
  // As with PORT:, a bad line withdraws an earlier good one. The failure itself is declared by
  // checkCompleteness, which finds speedGiven false.
  state.speedGiven = false;
  state.stop = true;
  lineFault(state, state.line, StatusCode::invalid,
            line[5] == ' ' ? "the speed is empty: it must follow the colon directly"
                           : "the speed must be 300, 1200, 2400, 4800, 7200, 9600, 14400, 19200 or 38400");
}

void keywordRingback(ReadState& state, const char* line) {
  // The keyword has matched, so position 9 is at worst the terminating zero. The other
  // single-letter handlers rest on the same fact.
  char letter = line[9];
  state.config.ringback = letter == 'Y' || letter == 'y';
  // Set for an N as well: a given line, whatever its letter, keeps readConfiguration from applying
  // the default.
  state.ringbackGiven = true;
  state.ringbackLine = state.line;
}

void keywordIsdn(ReadState& state, const char* line) {
  // Another letter changes nothing, so ISDN:N does not take back an earlier ISDN:Y.
  if (line[5] == 'Y' || line[5] == 'y') {
    state.config.isdnMode = 1;
    state.isdnLine = state.line;
  }
}

void keywordInit(ReadState& state, const char* line) {
  storeCommand(line, 5, state.config.initCommand, initCommandChars);
  // A command of nothing but blanks sends nothing: it counts as no INIT: line.
  if (state.config.initCommand[0]) state.initGiven = true;
}

void keywordReset(ReadState& state, const char* line) {
  storeCommand(line, 6, state.config.resetCommand, shortCommandChars);
}

void keywordHangup(ReadState& state, const char* line) {
  storeCommand(line, 7, state.config.hangupCommand, shortCommandChars);
  // A HANGUP: line with nothing but blanks counts as no command and does not clash with ISDN:Y in
  // checkCompleteness.
  state.config.hangupDefined = state.config.hangupCommand[0] ? 1 : 0;
  state.hangupLine = state.line;
}

void keywordBoot(ReadState& state, const char* line) { state.config.bootLevel = levelOrElse(restOfLine(line, 5), 11); }

void keywordOverwrite(ReadState& state, const char* line) {
  state.config.overwriteLevel = levelOrElse(restOfLine(line, 10), 11);
}

void keywordSysop(ReadState& state, const char* line) { state.config.sysopLevel = levelOrElse(restOfLine(line, 6), 11); }

void keywordView(ReadState& state, const char* line) { state.config.viewLevel = levelOrElse(restOfLine(line, 5), 11); }

// The fallback is 0 here, not the 11 of the other levels.
void keywordUpload(ReadState& state, const char* line) { state.config.uploadLevel = levelOrElse(restOfLine(line, 7), 0); }

void keywordChat(ReadState& state, const char* line) { state.config.chatMode = line[5] == 'Y' || line[5] == 'y'; }

void keywordShell(ReadState& state, const char* line) { state.config.shellLevel = levelOrElse(restOfLine(line, 6), 11); }

void keywordEvent(ReadState& state, const char* line) {
  // One EVENT: line is allowed per read. readConfiguration puts eventDefined back to 0 before a
  // reload, or the same line would count as a second one. The -1 is not 0 either, so a third line
  // fails too.
  if (state.config.eventDefined != 0) {
    state.config.eventDefined = -1;
    state.failed = true;
    setError(state, "More than one Event defined");
    lineFault(state, state.line, StatusCode::invalid,
              "a second EVENT: line (the first is line " + std::to_string(state.eventLine.number) + ")");
    return;
  }
  state.eventLine = state.line;
  const char* rest = restOfLine(line, 6);
  // Four characters must be there before rest[0] to rest[3] may be looked at. An hour of -2 marks
  // an unusable time, while the -1 set by readConfiguration means that there is no EVENT: line.
  if (std::strlen(rest) < 4) {
    state.config.eventHour = -2;
  } else {
    state.config.eventHour = isDigit(rest[0]) && isDigit(rest[1]) ? int16_t((rest[0] - '0') * 10 + rest[1] - '0') : -2;
    if (isDigit(rest[2]) && isDigit(rest[3])) {
      state.config.eventMinute = int16_t((rest[2] - '0') * 10 + rest[3] - '0');
    } else {
      state.config.eventHour = -2;
    }
  }
  state.config.eventDefined = 1;
  // "0230" passes as 2 and 30; "2460" has four digits but fails here. Both kinds of bad time end
  // as -2, the one value checkCompleteness looks for.
  if (state.config.eventHour < 0 || state.config.eventHour > 23 || state.config.eventMinute < 0 || state.config.eventMinute > 59) {
    state.config.eventHour = -2;
  }
}

void keywordStart(ReadState& state, const char* line) {
  // Clears the whole field, so that a shorter path leaves no tail of an earlier START: line and
  // the copied characters are followed by zeros.
  std::memset(state.config.startDirectory, 0, sizeof state.config.startDirectory);
  const char* value = restOfLine(line, 6);
  for (int i = 0; i < startDirectoryChars; ++i) {
    char c = value[i];
    bool pathCharacter = isDigit(c) || c == ':' || c == '\\' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    // The first character that is not a letter, digit, colon or backslash ends the path. That
    // covers blanks, "#", the line end and the terminating zero, so the loop does not run past the
    // line.
    if (!pathCharacter) break;
    state.config.startDirectory[i] = c;
  }
  // A path counts as given if it names a drive. Without one startGiven stays as it was, and the
  // line kept below lets checkCompleteness tell a path without a drive from a missing line.
  if (state.config.startDirectory[1] == ':') {
    // Copies the full size of startPath, so startDirectory must not be the smaller of the two
    // fields.
    std::memcpy(state.config.startPath, state.config.startDirectory, sizeof state.config.startPath);
    state.startGiven = true;
  }
  state.startLine = state.line;
}

void keywordChdir(ReadState& state, const char* line) {
  int16_t level = decimal16(restOfLine(line, 6));
  // A level out of range is ignored and leaves chdirGiven alone; if no other line sets it,
  // readConfiguration makes the level -1.
  if (level >= 0 && level <= 10) {
    state.config.chdirLevel = level;
    state.chdirGiven = true;
  }
}

void keywordAccess(ReadState& state, const char* line) {
  if (std::strstr(line, "DEFAULT,")) {
    // 15 is "ACCESS:" (7) plus "DEFAULT," (8). A level above 10 leaves the default as it was.
    int level = digitsValue(restOfLine(line, 15));
    if (level <= 10) state.config.defaultAccessLevel = int16_t(level);
    return;
  }
  // lastAccessPath is the index of the last entry, -1 for an empty list. Lines beyond the capacity
  // are ignored without an error.
  if (state.config.lastAccessPath + 1 >= accessPathCapacity) {
    state.config.lastAccessPath = accessPathCapacity - 1;
    return;
  }
  const char* value = restOfLine(line, 7);
  size_t pathLength = std::strcspn(value, ",\r\n");
  // Without a comma this points at the line end, where digitsValue finds no digits and the level
  // becomes 0.
  const char* digits = value[pathLength] == ',' ? value + pathLength + 1 : value + pathLength;
  int level = digitsValue(digits);
  if (level > 10) return;
  // The entry is claimed after the level has been accepted, so a refused line leaves no
  // half-filled entry in the list.
  state.config.lastAccessPath++;
  AccessPath& entry = state.config.accessPaths[state.config.lastAccessPath];
  std::memset(entry.path, 0, sizeof entry.path);
  size_t kept = pathLength < size_t(accessPathChars) ? pathLength : size_t(accessPathChars);
  std::memcpy(entry.path, value, kept);
  // "C:\FILES\" is kept as "C:\FILES", but the root "C:\" has three characters and keeps its
  // backslash, without which it would no longer name a directory.
  if (kept > 3 && entry.path[kept - 1] == '\\') entry.path[kept - 1] = 0;
  entry.level = int16_t(level);
}

void keywordExternal(ReadState& state, const char* line) {
  // lastExternal is an index, as lastAccessPath is; protocols beyond the capacity are ignored.
  if (state.config.lastExternal + 1 >= externalCapacity) return;
  state.config.lastExternal++;
  ExternalProtocol& entry = state.config.externals[state.config.lastExternal];
  std::memset(&entry, 0, sizeof entry);
  char name[externalNameChars + 1];
  std::memset(name, 0, sizeof name);
  // Each call starts where the one before ended. Once the line has ended readField returns -1, and
  // the calls after it store nothing, so the missing fields stay empty from the memset above.
  int downloadStart = readField(line, 9, name, externalNameChars, fieldCommaOnly);
  int uploadStart = readField(line, downloadStart, entry.downloadBatch, batchNameChars, fieldCommaOnly);
  readField(line, uploadStart, entry.uploadBatch, batchNameChars, fieldCommaOnly);
  // The name is kept with a blank on both sides, so the check below tests the local copy:
  // entry.name is not empty even when the field was.
  std::snprintf(entry.name, sizeof entry.name, " %s ", name);
  if (!name[0] || !entry.downloadBatch[0] || !entry.uploadBatch[0]) {
    std::snprintf(state.errorText, errorTextBytes, "Error in External Protocol #%d",
                  state.config.lastExternal + 1);
    state.failed = true;
    // Explains the first empty field, with the position at which that field started.
    std::string reason = !name[0] ? emptyFieldReason(line, 9, "menu name")
                         : !entry.downloadBatch[0] ? emptyFieldReason(line, downloadStart, "download batch file")
                                                   : emptyFieldReason(line, uploadStart, "upload batch file");
    lineFault(state, state.line, StatusCode::invalid, reason);
  }
}

void clearAccount(UserAccount& account) {
  std::memset(&account, 0, sizeof account);
  // -1 lies outside the valid 0 to 10, so a cleared slot cannot be taken for an account of level
  // 0.
  account.securityLevel = -1;
}

void keywordUser(ReadState& state, const char* line) {
  if (state.config.userCount >= accountCapacity) {
    state.stop = true;
    return;
  }
  // The line is read straight into the slot behind the last account. It becomes part of the list
  // when userCount is raised at the end; a faulty line has its slot cleared again before the
  // return.
  UserAccount& account = state.config.accounts[state.config.userCount];
  clearAccount(account);
  char level[levelChars + 1];
  std::memset(level, 0, sizeof level);
  int lastStart = readField(line, 5, account.firstName, firstNameChars, fieldCommaOrBlank);
  int passwordStart = readField(line, lastStart, account.lastName, lastNameChars, fieldCommaOrBlank);
  int levelStart = readField(line, passwordStart, account.password, passwordChars, fieldCommaOrBlank);
  readField(line, levelStart, level, levelChars, fieldCommaOrBlank);
  account.securityLevel = decimal16(level);
  if (!account.firstName[0] || !account.lastName[0] || !account.password[0] || account.securityLevel < 0 ||
      account.securityLevel > 10) {
    std::snprintf(state.errorText, errorTextBytes, "Error in user account #%d",
                  state.config.userCount + 1);
    std::string reason = !account.firstName[0]  ? emptyFieldReason(line, 5, "first name")
                         : !account.lastName[0] ? emptyFieldReason(line, lastStart, "last name")
                         : !account.password[0] ? emptyFieldReason(line, passwordStart, "password")
                                                : std::string("the level ") + level + " is not 0 to 10";
    lineFault(state, state.line, StatusCode::invalid, reason);
    clearAccount(account);
    state.failed = true;
    state.stop = true;
    return;
  }
  // Builds the mail name from the first name and, if that has fewer than 7 characters, the start
  // of the last name: JOHN SMITH gives JOHNSMIT, while a first name of 7 letters stands alone.
  int taken = 0;
  for (; taken < mailNameChars && account.firstName[taken]; ++taken) account.mailName[taken] = account.firstName[taken];
  if (taken < 7) {
    for (int i = 0; taken < mailNameChars && account.lastName[i]; ++i) account.mailName[taken++] = account.lastName[i];
  }
  state.config.userCount++;
  state.usersGiven = true;
}

void keywordCarrier(ReadState& state, const char* line) { state.config.carrierWatch = line[8] == 'Y' || line[8] == 'y'; }

void keywordLog(ReadState& state, const char* line) {
  char letter = line[4];
  // Y and V both switch the log on; no difference between them is kept here.
  state.config.logEnabled = letter == 'Y' || letter == 'y' || letter == 'V' || letter == 'v';
}

// One front of a DEVICE: list: TELNET:, TCP:, SSH: or WEB: with its address and port.
bool parseFront(const std::string& item, FrontSetting* front) {
  struct Kind {
    const char* prefix;
    FrontKind kind;
  };
  static const Kind kinds[] = {
      {"TELNET:", FrontKind::telnet}, {"TCP:", FrontKind::tcp}, {"SSH:", FrontKind::ssh}, {"WEB:", FrontKind::web}};
  for (const Kind& k : kinds) {
    if (!startsWithNoCase(item.c_str(), k.prefix)) continue;
    // Kind and text are filled in before the address is checked, so the caller must drop the front
    // when the result is false.
    front->kind = k.kind;
    front->text = item;
    return parseFrontAddress(item.substr(std::strlen(k.prefix)), front);
  }
  return false;
}

void keywordDevice(ReadState& state, const char* line) {
  std::string value = longValue(state, line, 7);
  std::vector<FrontSetting> fronts;
  // A value that starts with "/" is taken whole and not split at commas; the list of fronts then
  // stays empty.
  bool valid = !value.empty() && value[0] == '/';  // a tty stands alone
  std::string wrongFront;
  if (!valid) valid = configParseFronts(value, &fronts, &wrongFront);
  // Without the line the port's own tty is meant; an empty value is a slip that must not open it.
  if (value.empty()) {
    // Tested first, so that an empty value gets its own message and not the one for an invalid
    // front.
    setError(state, "Missing line device (DEVICE:)");
    lineFault(state, state.line, StatusCode::invalid, "the value is empty: name a tty or the fronts");
  } else if (value.size() >= sizeof state.config.device) {
    setError(state, "Line device name too long (DEVICE:)");
    lineFault(state, state.line, StatusCode::invalid,
              "the value has " + std::to_string(value.size()) + " characters, at most " +
                  std::to_string(sizeof state.config.device - 1) + " are allowed");
  } else if (!valid) {
    setError(state, "Invalid line device (DEVICE:)");
    lineFault(state, state.line, StatusCode::invalid,
              "\"" + wrongFront +
                  "\" is no tty path (/dev/...) and no front TELNET:, TCP:, SSH: or WEB: with address:port");
  } else {
    // The text and the parsed fronts are replaced together, and by a good line alone, so the two
    // describe the same setting.
    std::snprintf(state.config.device, sizeof state.config.device, "%s", value.c_str());
    state.config.fronts = std::move(fronts);
    return;
  }
  state.failed = true;
}

// A plain DOS file name: the host key is one of the host's files in the boot directory, found
// and refused to callers by that name.
void keywordSshKey(ReadState& state, const char* line) {
  std::string value = longValue(state, line, 7);
  if (value.size() >= sizeof state.config.sshKeyFile || !dosValidName(value.c_str())) {
    setError(state, "Invalid SSH host key file name (SSHKEY:)");
    lineFault(state, state.line, StatusCode::invalid,
              "the key is a file of the boot directory: a DOS name such as SSHHOST.KEY, no path");
    state.failed = true;
    return;
  }
  std::snprintf(state.config.sshKeyFile, sizeof state.config.sshKeyFile, "%s", value.c_str());
}

// The number of nodes, 1 to 32: digits only, so that a slip never starts a different count.
void keywordNodes(ReadState& state, const char* line) {
  // Blanks after the colon are not skipped: "NODES: 4" leaves " 4", whose blank is no digit, and
  // is refused.
  std::string value = restOfLine(line, 6);
  value.erase(std::min(value.find_first_of("#\r\n"), value.size()));
  while (!value.empty() && isWhiteSpace(value.back())) value.pop_back();
  int count = 0;
  // Two characters at most keep count small. It is meaningless once a character is no digit, but
  // valid is false by then.
  bool valid = !value.empty() && value.size() <= 2;
  for (char c : value) {
    if (!isDigit(c)) valid = false;
    count = count * 10 + (c - '0');
  }
  // The fault text gives the upper limit as 32 in words of its own and has to follow nodeCapacity.
  if (!valid || count < 1 || count > nodeCapacity) {
    setError(state, "Invalid number of nodes (NODES:)");
    lineFault(state, state.line, StatusCode::invalid, "the number of nodes is 1 to 32, digits only");
    state.failed = true;
    return;
  }
  state.config.nodeCount = int16_t(count);
  state.nodesLine = state.line;
}

// Two plain DOS file names, the certificate and its key: host files of the boot directory,
// as the SSH host key is.
void keywordWebTls(ReadState& state, const char* line) {
  std::string value = longValue(state, line, 7);
  size_t comma = value.find(',');
  // longValue has trimmed the outer ends; the blanks around the comma are taken off here, behind
  // the certificate and before the key. Without a comma the whole value is the certificate and the
  // key is empty.
  std::string cert = value.substr(0, comma);
  std::string key = comma == std::string::npos ? std::string() : value.substr(comma + 1);
  while (!cert.empty() && isWhiteSpace(cert.back())) cert.pop_back();
  size_t first = key.find_first_not_of(" \t");
  key.erase(0, first == std::string::npos ? key.size() : first);
  bool valid = cert.size() < sizeof state.config.webCertFile && key.size() < sizeof state.config.webKeyFile &&
               dosValidName(cert.c_str()) && dosValidName(key.c_str());
  if (!valid) {
    setError(state, "Invalid TLS certificate or key file name (WEBTLS:)");
    lineFault(state, state.line, StatusCode::invalid,
              "two files of the boot directory are needed, certificate,key: DOS names such as SITE.PEM,SITE.KEY");
    state.failed = true;
    return;
  }
  // Both names are stored after both have been checked, so a faulty line does not pair a new
  // certificate with an old key.
  std::snprintf(state.config.webCertFile, sizeof state.config.webCertFile, "%s", cert.c_str());
  std::snprintf(state.config.webKeyFile, sizeof state.config.webKeyFile, "%s", key.c_str());
}

// One origin a browser could send: http:// or https://, a host and perhaps a port, nothing after.
bool validOrigin(const std::string& origin) {
  // The length of the scheme, or 0 when neither matches, which the return below refuses. What
  // remains must start with a host, not with a port's colon; a trailing slash is refused too, as
  // browsers send an origin without one.
  size_t after = startsWithNoCase(origin.c_str(), "http://") ? 7 : startsWithNoCase(origin.c_str(), "https://") ? 8 : 0;
  std::string rest = origin.substr(after);
  return after && !rest.empty() && rest[0] != ':' && rest.find_first_of("/?@ \t,") == std::string::npos;
}

// Origins separated by commas, each one valid; added to those of the lines before.
void keywordWebOrigin(ReadState& state, const char* line) {
  std::string value = longValue(state, line, 10);
  // Works on a copy that starts with the origins of earlier lines. The copy is stored when each
  // new origin is valid and the whole list fits, so a faulty line adds nothing.
  std::string origins = state.config.webOrigins;
  bool valid = !value.empty();
  // The "<=" gives a value that ends in a comma one more turn with an empty origin, which
  // validOrigin refuses.
  for (size_t at = 0; valid && at <= value.size();) {
    size_t comma = std::min(value.find(',', at), value.size());
    std::string origin = value.substr(at, comma - at);
    size_t first = origin.find_first_not_of(" \t"), last = origin.find_last_not_of(" \t");
    origin = first == std::string::npos ? std::string() : origin.substr(first, last - first + 1);
    valid = validOrigin(origin);
    origins += (origins.empty() ? "" : ",") + origin;
    at = comma + 1;
  }
  if (!valid || origins.size() >= sizeof state.config.webOrigins) {
    setError(state, "Invalid web origin (WEBORIGIN:)");
    state.failed = true;
    return;
  }
  std::snprintf(state.config.webOrigins, sizeof state.config.webOrigins, "%s", origins.c_str());
}

void keywordDrive(ReadState& state, const char* line) {
  int number = ++state.driveLines;
  std::string value = longValue(state, line, 6);
  size_t comma = value.find(',');
  std::string letterText = value.substr(0, comma);
  while (!letterText.empty() && (letterText.back() == ' ' || letterText.back() == '\t')) letterText.pop_back();
  std::string directory = comma == std::string::npos ? std::string() : value.substr(comma + 1);
  size_t first = directory.find_first_not_of(" \t");
  directory.erase(0, first == std::string::npos ? directory.size() : first);
  // Anything but exactly one character becomes 0, which the A to Z test below refuses.
  char letter = letterText.size() == 1 ? upperLetter(letterText[0]) : 0;
  std::string reason;
  int sysErrno = 0;
  StatusCode code = StatusCode::invalid;
  // The order matters: dosMapDrive, the last condition, is the one step with an effect, and it is
  // reached after the text has passed the other tests.
  if (letter < 'A' || letter > 'Z') {
    reason = "the drive must be one letter, A to Z, before the comma";
  } else if (letter == 'C') {
    reason = "C: is the boot directory and cannot be mapped";
  } else if (directory.empty()) {
    reason = "the host directory after the comma is missing";
  } else if (directory.size() >= sizeof state.config.drives[0].hostDirectory) {
    reason = "the directory has " + std::to_string(directory.size()) + " characters, at most " +
             std::to_string(sizeof state.config.drives[0].hostDirectory - 1) + " are allowed";
  } else if (dosMapDrive(letter, directory.c_str()) != 0) {
    // Saved at once, because the string building that follows may change errno.
    sysErrno = errno;
    code = statusCodeOfErrno(sysErrno);
    reason = directory + ": " + (sysErrno == ENOTDIR ? std::string("not a directory") : ioErrorText(sysErrno));
  }
  if (!reason.empty()) {
    std::snprintf(state.errorText, errorTextBytes, "Error in drive mapping #%d", number);
    state.failed = true;
    lineFault(state, state.line, code, reason, sysErrno);
    return;
  }
  // A second line for the same letter finds its entry and replaces the directory in place; a new
  // letter ends at driveCount, the first free index.
  int index = 0;
  while (index < state.config.driveCount && state.config.drives[index].letter != letter) ++index;
  if (index >= driveCapacity) return;
  DriveMapping& mapping = state.config.drives[index];
  mapping.letter = letter;
  std::snprintf(mapping.hostDirectory, sizeof mapping.hostDirectory, "%s", directory.c_str());
  if (index == state.config.driveCount) state.config.driveCount++;
}

// A handler receives the line from its first character, keyword included. The positions in the
// handlers, such as 5 for PORT:, are therefore lengths of these texts and have to change with
// them.
struct Keyword {
  const char* text;
  bool everyRead;  // honoured on a reload too
  void (*handle)(ReadState& state, const char*);
};

// The entries honoured on a reload are those whose old values readConfiguration clears first:
// EVENT:, ACCESS:, USER: and LOG:. Another list keyword, EXTERNAL: for one, would need such a
// reset too, or each reload would append its entries again.
const Keyword keywords[] = {
    {"DBUG", false, keywordDebug},
    {"PORT:", false, keywordPort},
    {"BAUD:", false, keywordBaud},
    {"RINGBACK:", false, keywordRingback},
    {"ISDN:", false, keywordIsdn},
    {"INIT:", false, keywordInit},
    {"RESET:", false, keywordReset},
    {"HANGUP:", false, keywordHangup},
    {"BOOT:", false, keywordBoot},
    {"OVERWRITE:", false, keywordOverwrite},
    {"SYSOP:", false, keywordSysop},
    {"VIEW:", false, keywordView},
    {"UPLOAD:", false, keywordUpload},
    {"CHAT:", false, keywordChat},
    {"SHELL:", false, keywordShell},
    {"EVENT:", true, keywordEvent},
    {"START:", false, keywordStart},
    {"CHDIR:", false, keywordChdir},
    {"ACCESS:", true, keywordAccess},
    {"EXTERNAL:", false, keywordExternal},
    {"USER:", true, keywordUser},
    {"CARRIER:", false, keywordCarrier},
    {"LOG:", true, keywordLog},
    {"DEVICE:", false, keywordDevice},
    {"DRIVE:", false, keywordDrive},
    {"SSHKEY:", false, keywordSshKey},
    {"WEBTLS:", false, keywordWebTls},
    {"WEBORIGIN:", false, keywordWebOrigin},
    {"NODES:", false, keywordNodes},
};

// Reads the next line, at most configLineChars characters with its line end; false at the end.
bool readLine(ReadState& state, char* line) {
  int length = 0;
  // The rest of a longer line is read as the next one, but it is still the same line of the file.
  if (state.lineComplete || state.line.number == 0) state.line.number++;
  state.lineComplete = false;
  // The buffer holds configLineChars + 1 bytes, the last for the zero. A line that fills it leaves
  // lineComplete false, which tells longValue that more is to come.
  while (length < configLineChars) {
    int c = std::getc(state.file);
    if (c == EOF) {
      state.lineComplete = true;
      break;
    }
    line[length++] = char(c);
    if (c == '\n') {
      state.lineComplete = true;
      break;
    }
  }
  line[length] = 0;
  state.line.text.assign(line, std::strcspn(line, "\r\n"));
  // A last line without a line end is still delivered; false means that the file ended before a
  // single character.
  return length > 0;
}

void readLines(ReadState& state) {
  char line[configLineChars + 1];
  while (!state.stop && readLine(state, line)) {
    if (line[0] == '#') continue;
    for (const Keyword& keyword : keywords) {
      // The first read honours the whole table.
      if (!state.firstRead && !keyword.everyRead) continue;
      if (!startsWithNoCase(line, keyword.text)) continue;
      keyword.handle(state, line);
      // stop ends the matching here and the outer loop before another line is read.
      if (state.stop) break;
    }
  }
}

// The completeness checks of the first read: the first that applies gives the message. A line that
// has already failed the read keeps its own message: the lines after it may not have been read.
void checkCompleteness(ReadState& state) {
  if (state.failed) return;
  const char* message = nullptr;
  // Declared outside the branch that fills it, because message points to it until setError has
  // copied the text.
  char missingFile[40];
  // Comes before the other checks: without a file nothing was given, and each of them would blame
  // a missing line.
  if (!state.fileFound) {
    std::snprintf(missingFile, sizeof missingFile, "Unable to find %s", configFileName);
    message = missingFile;
    fileFault(state, statusCodeOfErrno(state.openErrno), ioErrorText(state.openErrno), state.openErrno);
  } else if (!state.portGiven) {
    message = "Invalid COM Port";
    // An invalid PORT: line has told its own detail already.
    if (!detailTold(state)) fileFault(state, StatusCode::invalid, "no PORT: line, as PORT:1");
  } else if (!state.speedGiven) {
    message = "Invalid Baud Rate";
    if (!detailTold(state)) fileFault(state, StatusCode::invalid, "no BAUD: line, as BAUD:38400");
  } else if (!state.initGiven && state.config.isdnMode == 0) {
    message = "Missing Modem Initialization string";
    fileFault(state, StatusCode::invalid, "no INIT: line with a command, as INIT:ATZ (needed unless ISDN:Y)");
  } else if (!state.usersGiven) {
    message = "No Users Defined";
    if (!detailTold(state)) fileFault(state, StatusCode::invalid, "no USER: line, as USER:first,last,password,level");
  } else if (!state.startGiven) {
    message = "No Start-Up directory assigned";
    // A number above 0 means that a START: line was there but did not set a directory with a
    // drive; the detail then quotes it.
    if (state.startLine.number)
      lineFault(state, state.startLine, StatusCode::invalid, "the start directory needs a drive, as START:C:\\FILES");
    else
      fileFault(state, StatusCode::invalid, "no START: line, as START:C:\\FILES");
  } else if (state.config.eventHour == -2) {
    message = "Error in Event time";
    lineFault(state, state.eventLine, StatusCode::invalid, "the time must be four digits HHMM, 0000 to 2359");
  } else if (state.config.isdnMode == 1 && state.config.ringback == 1) {
    message = "Cannot put ISDN in Ringback mode";
    lineFault(state, state.ringbackLine, StatusCode::invalid,
              "ISDN:Y (line " + std::to_string(state.isdnLine.number) + ") answers at once: RINGBACK:N or no line");
  } else if (state.config.isdnMode == 1 && state.config.hangupDefined == 1) {
    message = "Cannot define hangup string for ISDN";
    lineFault(state, state.hangupLine, StatusCode::invalid,
              "ISDN:Y (line " + std::to_string(state.isdnLine.number) + ") hangs up with DTR: no HANGUP: line");
  } else if (state.config.nodeCount > 1 && (state.config.device[0] == 0 || state.config.device[0] == '/')) {
    // A tty is one line: it has one caller and one node.
    message = "More than one node needs network fronts (NODES:)";
    lineFault(state, state.nodesLine, StatusCode::invalid,
              "several nodes take their callers from network fronts in DEVICE:; a tty line is one node");
  }
  if (message) {
    setError(state, message);
    state.failed = true;
  }
}

}  // namespace

// Copies one field and returns where the next begins: behind the separator, or behind the last
// character that fitted. -1 means that the line is used up; characters stored up to then still
// count. No terminating zero is written, so the destination must be zeroed beforehand.
int readField(const char* line, int start, char* destination, int capacity, FieldMode mode) {
  // Passing -1 on lets callers chain calls without testing each result.
  if (start < 0) return -1;
  int length = int(std::strlen(line));
  if (start > length) return -1;
  int stored = 0;
  for (int p = start;; ++p) {
    char c = line[p];
    if (c == 0 || c == '#' || c == '\r' || c == '\n') return -1;
    if (c == ',' || (c == ' ' && mode == fieldCommaOrBlank)) return p + 1;
    destination[stored++] = c;
    if (stored == capacity) return p + 1;
  }
}

int readCommandText(const char* line, int keywordLength, char* out, int outSize) {
  if (outSize <= 0) return 0;
  // Stops at "#" or, without one, at the end of the string; the line end is then removed with the
  // trailing white space.
  int end = int(std::strcspn(line, "#"));
  // Keeps the length below from turning negative when the text ends before the keyword would.
  if (keywordLength > end) keywordLength = end;
  while (end > keywordLength && isWhiteSpace(line[end - 1])) --end;
  int length = end - keywordLength;
  // The result is the length after this cut, not that of the text in the line. Blanks after the
  // keyword are kept.
  if (length > outSize - 1) length = outSize - 1;
  std::memcpy(out, line + keywordLength, size_t(length));
  out[length] = 0;
  return length;
}

// Returns 1 on failure, with the message in errorText, and 0 otherwise. config is written while
// the file is read, so after a failure it may hold part of the new values.
int readConfiguration(Config& config, int firstRead, char* errorText, Status* detail) {
  ReadState state{config, errorText, firstRead, detail};
  if (detail) *detail = Status::okStatus();
  state.config.debugMode = 0;
  state.config.eventHour = -1;
  state.config.eventMinute = -1;

  bool directoryReady = true;
  // A reload clears what its keywords fill in again. On a first read the counters are used as
  // config brings them, so lastAccessPath and lastExternal must then stand for empty lists.
  if (!firstRead) {
    dosSetDrive(state.config.bootDrive);
    state.config.userCount = 0;
    state.config.lastAccessPath = -1;
    state.config.eventDefined = 0;
    state.config.logEnabled = 0;
    // The file is opened by its bare name, so the current directory has to be the boot directory
    // again. If that fails the file is not read, and the accounts and access paths stay cleared.
    if (dosChdir(config.bootDirectory) != 0) {
      setError(state, "Error accessing Start-up directory!");
      if (detail) *detail = Status::failure(StatusCode::notFound, std::string(config.bootDirectory) + ": " + ioErrorText(errno), errno);
      state.failed = true;
      directoryReady = false;
    }
  }

  if (directoryReady) {
    UniqueFile file(dosOpen(configFileName, "r"));
    if (file) {
      state.file = file.get();
      state.fileFound = true;
      readLines(state);
      state.file = nullptr;
    } else {
      state.openErrno = errno;
      // On a first read the missing file is reported by checkCompleteness, from fileFound and
      // openErrno.
      if (!firstRead) {
        std::snprintf(state.errorText, errorTextBytes, "Unable to find %s", configFileName);
        state.failed = true;
        fileFault(state, StatusCode::notFound, ioErrorText(state.openErrno), state.openErrno);
      }
    }
  }

  if (firstRead) {
    checkCompleteness(state);
    // Ring-back is the default for a modem; a terminal adapter cannot work in that mode.
    if (!state.ringbackGiven) state.config.ringback = state.config.isdnMode ? 0 : 1;
    // -1 cannot come from a CHDIR: line, which accepts 0 to 10, so it marks the level as not set.
    if (!state.chdirGiven) state.config.chdirLevel = -1;
  }

  return state.failed ? 1 : 0;
}

bool configParseFronts(const std::string& value, std::vector<FrontSetting>* fronts, std::string* wrong) {
  // Collected apart from the result, so *fronts is unchanged when an item is refused.
  std::vector<FrontSetting> parsed;
  // For a value of three characters with the comma in the middle, at goes 0, 2, 4 and the loop
  // ends. An empty value or a trailing comma yields an empty item, which parseFront refuses. Items
  // are not trimmed, so a blank after a comma is refused as well.
  for (size_t at = 0; at <= value.size();) {
    size_t comma = std::min(value.find(',', at), value.size());
    FrontSetting front;
    if (!parseFront(value.substr(at, comma - at), &front)) {
      if (wrong) *wrong = value.substr(at, comma - at);
      return false;
    }
    parsed.push_back(std::move(front));
    at = comma + 1;
  }
  *fronts = std::move(parsed);
  return true;
}
