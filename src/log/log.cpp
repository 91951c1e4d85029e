#include "log/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "config/strings.h"
#include "platform/dosfs.h"
#include "platform/durable.h"
#include "platform/filelock.h"
#include "platform/io.h"

// The merge must survive a crash at any point without losing or doubling a line. It never
// writes into CORVELLA.LOG or a working copy; it builds the merged log beside them:
//
//   1. CORVELLA.NEW is written: the working copy's lines, then the old log's; fsync.
//   2. CORVELLA.NEW is renamed to the node's merge file (CORVELLA.MRG for node 1, CORVELLA.M02
//      for node 2, ...). From here on the merge counts as done: the working copy's lines are in it.
//   3. The node's working copy is removed.
//   4. The merge file is renamed over CORVELLA.LOG.
//
// The nodes of a host merge one at a time: the lock of CORVELLA.LOG (platform/filelock) is held
// from the first step to the last, and guards CORVELLA.LOG, CORVELLA.NEW and every merge file.
// A working copy is its own node's alone and needs no lock.
//
// Every merge first finishes what a crash left, of any node: a merge file means steps 3 and 4
// are due for its node (the working copy beside it is already in it and is dropped); a
// CORVELLA.NEW is incomplete and is dropped, as the working copies and the old log are still
// untouched. A node opens no new working copy before its own merge file is gone, so a working
// copy beside a merge file of its node is always the merged one.

namespace {

constexpr const char* logName = "CORVELLA.LOG";
constexpr const char* buildName = "CORVELLA.NEW";
constexpr const char* logLockKey = "CORVELLA.LOG";
constexpr int pathBytes = 80;
constexpr int timeStampBytes = 32;

// False when a simulated crash stops the merge before the next step.
bool stepAllowed(ActivityLog& log) {
  if (log.crashStepsLeft < 0) return true;
  if (log.crashStepsLeft == 0) return false;
  --log.crashStepsLeft;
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
int buildMerged(ActivityLog& log, const char* workPath, const char* logFilePath, const char* buildPath) {
  UniqueFile work(dosOpen(workPath, "r"));
  if (work == nullptr) return -1;
  errno = 0;
  UniqueFile old(dosOpen(logFilePath, "r"));
  // The old log is there but unreadable: leave everything as it is.
  if (old == nullptr && errno != ENOENT) return -1;
  UniqueFile out(dosOpen(buildPath, "w"));
  int result = out == nullptr ? -1 : dosCopyRest(work.get(), out.get());
  if (result == 0 && !stepAllowed(log)) result = -1;  // crash with the new file half written
  if (result == 0 && old != nullptr) result = dosCopyRest(old.get(), out.get());
  if (result == 0) result = dosCommit(out.get());
  if (out != nullptr && std::fclose(out.release()) != 0) result = -1;
  return result;
}

// Finishes a merge of node that reached its merge file. 0 when nothing is left to finish.
int finishMerge(ActivityLog& log, const Config& config, int node, const char* logFilePath) {
  char name[logNameBytes], workPath[pathBytes], mergedPath[pathBytes];
  logMergedName(node, name);
  if (logPath(config, name, mergedPath, pathBytes) != 0) return -1;
  if (!dosExists(mergedPath)) return 0;
  logWorkName(node, name);
  if (logPath(config, name, workPath, pathBytes) != 0) return -1;
  if (!stepAllowed(log) || durableRemove(workPath) != 0) return -1;
  if (!stepAllowed(log) || durableReplace(mergedPath, logFilePath) != 0) return -1;
  return 0;
}

// Merges node's working copy, when it has one, into the log (the log's lock held). 0, or -1
// when the merge stopped short.
int mergeWorkingCopy(ActivityLog& log, const Config& config, int node, const char* logFilePath,
                     const char* buildPath) {
  char name[logNameBytes], workPath[pathBytes], mergedPath[pathBytes];
  logWorkName(node, name);
  if (logPath(config, name, workPath, pathBytes) != 0) return -1;
  logMergedName(node, name);
  if (logPath(config, name, mergedPath, pathBytes) != 0) return -1;
  if (!dosExists(workPath)) return 0;
  if (!stepAllowed(log)) return -1;
  if (buildMerged(log, workPath, logFilePath, buildPath) != 0) {
    durableRemove(buildPath);
    return -1;
  }
  if (!stepAllowed(log) || durableReplace(buildPath, mergedPath) != 0) return -1;
  return finishMerge(log, config, node, logFilePath);
}

// Merges the working copies of the nodes firstNode to lastNode, one after the other, once the
// merges that crashes left are finished.
void mergeInBoot(ActivityLog& log, const Config& config, int firstNode, int lastNode) {
  char logFilePath[pathBytes], buildPath[pathBytes];
  if (logPath(config, logName, logFilePath, pathBytes) != 0 || logPath(config, buildName, buildPath, pathBytes) != 0)
    return;
  FileLock lock;
  fileLockTake(lock, logLockKey);
  for (int node = 1; node <= nodeCapacity; ++node) {
    if (finishMerge(log, config, node, logFilePath) != 0) return;
  }
  if (dosExists(buildPath)) {
    if (!stepAllowed(log)) return;
    durableRemove(buildPath);
  }
  for (int node = firstNode; node <= lastNode; ++node) {
    if (mergeWorkingCopy(log, config, node, logFilePath, buildPath) != 0) return;
  }
}

// Runs a merge in the boot directory and goes back to the start directory.
void mergeFromBoot(ActivityLog& log, const Config& config, int firstNode, int lastNode) {
  dosSetDrive(config.bootDrive);
  dosChdir(config.bootDirectory);
  mergeInBoot(log, config, firstNode, lastNode);
  log.crashStepsLeft = -1;
  dosSetDrive(config.startDrive);
  dosChdir(config.startDirectory);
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

void logWorkName(int node, char* name) {
  if (node <= 1) {
    std::snprintf(name, logNameBytes, "CORVELLA.TMP");
  } else {
    std::snprintf(name, logNameBytes, "CORVELLA.T%02d", node % 100);
  }
}

void logMergedName(int node, char* name) {
  if (node <= 1) {
    std::snprintf(name, logNameBytes, "CORVELLA.MRG");
  } else {
    std::snprintf(name, logNameBytes, "CORVELLA.M%02d", node % 100);
  }
}

int logPending(const ActivityLog& log, const Config& config) {
  char name[logNameBytes], path[pathBytes];
  logWorkName(log.node, name);
  if (logPath(config, name, path, pathBytes) == 0 && dosExists(path)) return 1;
  logMergedName(log.node, name);
  if (logPath(config, name, path, pathBytes) == 0 && dosExists(path)) return 1;
  return 0;
}

void openLog(ActivityLog& log, const Config& config) {
  char name[logNameBytes], workPath[pathBytes];
  if (log.workingCopy != nullptr) return;
  if (logPending(log, config)) mergeLog(log, config);
  logWorkName(log.node, name);
  if (logPath(config, name, workPath, pathBytes) != 0) return;
  log.workingCopy.reset(dosOpen(workPath, "a"));
}

int logIsOpen(const ActivityLog& log) { return log.workingCopy != nullptr ? 1 : 0; }

void logLogon(ActivityLog& log, const Config& config, char* firstName, char* lastName, int16_t localLogon, int32_t connectSpeed) {
  char stamp[timeStampBytes];
  timeStamp(stamp);
  openLog(log, config);
  if (log.workingCopy == nullptr) return;
  upperCaseInPlace(firstName);
  upperCaseInPlace(lastName);
  if (localLogon == 1) {
    std::fprintf(log.workingCopy.get(), "\n%s %s on locally on %s", firstName, lastName, stamp);
  } else {
    std::fprintf(log.workingCopy.get(), "\n%s %s on at %ld on %s", firstName, lastName, long(connectSpeed), stamp);
  }
  commitLog(log.workingCopy.get());
}

void logLine(ActivityLog& log, const char* text) {
  if (log.workingCopy == nullptr) return;
  std::fputs(text, log.workingCopy.get());
  commitLog(log.workingCopy.get());
}

void logLogoff(ActivityLog& log, const Config& config, int16_t code) {
  char stamp[timeStampBytes];
  timeStamp(stamp);
  if (log.workingCopy == nullptr) return;
  switch (code) {
    case 0: std::fprintf(log.workingCopy.get(), "\tOff normally on %s", stamp); break;
    case 1: std::fprintf(log.workingCopy.get(), "\tOff abnormally on %s", stamp); break;
    case 2: std::fprintf(log.workingCopy.get(), "\tFell asleep on %s", stamp); break;
    case 4: break;
    case 6: std::fprintf(log.workingCopy.get(), "\tWarm Boot executed on %s", stamp); break;
    default: std::fprintf(log.workingCopy.get(), "\tUnknown logoff on %s", stamp); break;
  }
  commitLog(log.workingCopy.get());
  log.workingCopy.reset();
  mergeLog(log, config);
}

void mergeLog(ActivityLog& log, const Config& config) { mergeFromBoot(log, config, log.node, log.node); }

void logMergeRetiredNodes(ActivityLog& log, const Config& config) {
  int nodes = config.nodeCount > 1 ? config.nodeCount : 1;
  bool left = false;
  for (int node = nodes + 1; node <= nodeCapacity && !left; ++node) {
    char name[logNameBytes], path[pathBytes];
    logWorkName(node, name);
    left = logPath(config, name, path, pathBytes) == 0 && dosExists(path);
    logMergedName(node, name);
    left = left || (logPath(config, name, path, pathBytes) == 0 && dosExists(path));
  }
  if (left) mergeFromBoot(log, config, nodes + 1, nodeCapacity);
}

int commitLog(FILE* stream) { return dosCommit(stream); }

void logCrashAfterSteps(ActivityLog& log, int steps) { log.crashStepsLeft = steps; }

void logReset(ActivityLog& log) {
  log.workingCopy.reset();
  log.crashStepsLeft = -1;
}
