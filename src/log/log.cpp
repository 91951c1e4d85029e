#include "log/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "config/strings.h"
#include "platform/dosfs.h"
#include "platform/durable.h"
#include "platform/io.h"

// The merge must survive a crash at any point without losing or doubling a line. It never
// writes into CORVELLA.LOG or CORVELLA.TMP; it builds the merged log beside them:
//
//   1. CORVELLA.NEW is written: the working copy's lines, then the old log's; fsync.
//   2. CORVELLA.NEW is renamed to CORVELLA.MRG. From here on the merge counts as done: the
//      working copy's lines are in CORVELLA.MRG.
//   3. CORVELLA.TMP is removed.
//   4. CORVELLA.MRG is renamed over CORVELLA.LOG.
//
// Every merge first finishes what a crash left: a CORVELLA.MRG means steps 3 and 4 are due
// (a CORVELLA.TMP beside it is already in it and is dropped); a CORVELLA.NEW is incomplete and
// is dropped, as the working copy and the old log are still untouched. No new working copy is
// opened before that cleanup, so a CORVELLA.TMP beside a CORVELLA.MRG is always the merged one.

namespace {

constexpr const char* logName = "CORVELLA.LOG";
constexpr const char* workName = "CORVELLA.TMP";
constexpr const char* buildName = "CORVELLA.NEW";
constexpr const char* mergedName = "CORVELLA.MRG";
constexpr int pathBytes = 80;
constexpr int timeStampBytes = 32;

UniqueFile logFile;  // the working copy while a call is logged
int crashStepsLeft = -1;

// False when a simulated crash stops the merge before the next step.
bool stepAllowed() {
  if (crashStepsLeft < 0) return true;
  if (crashStepsLeft == 0) return false;
  --crashStepsLeft;
  return true;
}

// The date-and-time text with its line feed.
void timeStamp(char* out) {
  int n = dateTimeText(out, timeStampBytes - 1);
  out[n] = '\n';
  out[n + 1] = 0;
}

// Writes the merged log to buildPath: the working copy, then the old log (when there is one).
// 0 when it is complete and on the disk.
int buildMerged(const char* workPath, const char* logFilePath, const char* buildPath) {
  UniqueFile work(dosOpen(workPath, "r"));
  if (work == nullptr) return -1;
  errno = 0;
  UniqueFile old(dosOpen(logFilePath, "r"));
  // The old log is there but unreadable: leave everything as it is.
  if (old == nullptr && errno != ENOENT) return -1;
  UniqueFile out(dosOpen(buildPath, "w"));
  int result = out == nullptr ? -1 : dosCopyRest(work.get(), out.get());
  if (result == 0 && !stepAllowed()) result = -1;  // crash with the new file half written
  if (result == 0 && old != nullptr) result = dosCopyRest(old.get(), out.get());
  if (result == 0) result = dosCommit(out.get());
  if (out != nullptr && std::fclose(out.release()) != 0) result = -1;
  return result;
}

// Finishes a merge that reached CORVELLA.MRG. 0 when nothing is left to finish.
int finishMerge(const char* workPath, const char* logFilePath, const char* mergedPath) {
  if (!dosExists(mergedPath)) return 0;
  if (!stepAllowed() || durableRemove(workPath) != 0) return -1;
  if (!stepAllowed() || durableReplace(mergedPath, logFilePath) != 0) return -1;
  return 0;
}

void mergeInBoot(const Config& config) {
  char workPath[pathBytes], logFilePath[pathBytes], buildPath[pathBytes], mergedPath[pathBytes];
  if (logPath(config, workName, workPath, pathBytes) != 0 || logPath(config, logName, logFilePath, pathBytes) != 0 ||
      logPath(config, buildName, buildPath, pathBytes) != 0 || logPath(config, mergedName, mergedPath, pathBytes) != 0) {
    return;
  }
  if (finishMerge(workPath, logFilePath, mergedPath) != 0) return;
  if (dosExists(buildPath)) {
    if (!stepAllowed()) return;
    durableRemove(buildPath);
  }
  if (!dosExists(workPath)) return;
  if (!stepAllowed()) return;
  if (buildMerged(workPath, logFilePath, buildPath) != 0) {
    durableRemove(buildPath);
    return;
  }
  if (!stepAllowed() || durableReplace(buildPath, mergedPath) != 0) return;
  finishMerge(workPath, logFilePath, mergedPath);
}

}  // namespace

int logPath(const Config& config, const char* name, char* buffer, int size) {
  size_t directoryLength = std::strlen(config.bootDirectory);
  bool hasBackslash = directoryLength > 0 && config.bootDirectory[directoryLength - 1] == '\\';
  int n = std::snprintf(buffer, size_t(size), "%s%s%s", config.bootDirectory, hasBackslash ? "" : "\\", name);
  if (n < 0 || n >= size) {
    buffer[0] = 0;
    return -1;
  }
  return 0;
}

int logPending(const Config& config) {
  char path[pathBytes];
  if (logPath(config, workName, path, pathBytes) == 0 && dosExists(path)) return 1;
  if (logPath(config, mergedName, path, pathBytes) == 0 && dosExists(path)) return 1;
  return 0;
}

void openLog(const Config& config) {
  char workPath[pathBytes];
  if (logFile != nullptr) return;
  if (logPending(config)) mergeLog(config);
  if (logPath(config, workName, workPath, pathBytes) != 0) return;
  logFile.reset(dosOpen(workPath, "a"));
}

int logIsOpen() { return logFile != nullptr ? 1 : 0; }

void logLogon(const Config& config, char* firstName, char* lastName, int16_t localLogon, int32_t connectSpeed) {
  char stamp[timeStampBytes];
  timeStamp(stamp);
  openLog(config);
  if (logFile == nullptr) return;
  upperCaseInPlace(firstName);
  upperCaseInPlace(lastName);
  if (localLogon == 1) {
    std::fprintf(logFile.get(), "\n%s %s on locally on %s", firstName, lastName, stamp);
  } else {
    std::fprintf(logFile.get(), "\n%s %s on at %ld on %s", firstName, lastName, long(connectSpeed), stamp);
  }
  commitLog(logFile.get());
}

void logLine(const char* text) {
  if (logFile == nullptr) return;
  std::fputs(text, logFile.get());
  commitLog(logFile.get());
}

void logLogoff(const Config& config, int16_t code) {
  char stamp[timeStampBytes];
  timeStamp(stamp);
  if (logFile == nullptr) return;
  switch (code) {
    case 0: std::fprintf(logFile.get(), "\tOff normally on %s", stamp); break;
    case 1: std::fprintf(logFile.get(), "\tOff abnormally on %s", stamp); break;
    case 2: std::fprintf(logFile.get(), "\tFell asleep on %s", stamp); break;
    case 4: break;
    case 6: std::fprintf(logFile.get(), "\tWarm Boot executed on %s", stamp); break;
    default: std::fprintf(logFile.get(), "\tUnknown logoff on %s", stamp); break;
  }
  commitLog(logFile.get());
  logFile.reset();
  mergeLog(config);
}

void mergeLog(const Config& config) {
  dosSetDrive(config.bootDrive);
  dosChdir(config.bootDirectory);
  mergeInBoot(config);
  crashStepsLeft = -1;
  dosSetDrive(config.startDrive);
  dosChdir(config.startDirectory);
}

int commitLog(FILE* stream) { return dosCommit(stream); }

void logCrashAfterSteps(int steps) { crashStepsLeft = steps; }

void logReset() {
  logFile.reset();
  crashStepsLeft = -1;
}
