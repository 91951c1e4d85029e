// The activity log: the working copy of one call ("CORVELLA.TMP"), written line by line and
// committed after each line, and its merge into "CORVELLA.LOG" with the newest call first.
// Both files live in the boot directory. Each node of a host has a working copy of its own
// (node 1 CORVELLA.TMP, node 2 CORVELLA.T02, ...); all merge into the one log, one at a time.
#pragma once
#include <cstdint>
#include <cstdio>

#include "platform/io.h"

struct Config;

// The activity log of the run, which the host keeps from start to end: the working copy while a
// call is logged (open from its logon to its log-off), and for tests a limit on the next merge.
struct ActivityLog {
  UniqueFile workingCopy;
  int node = 1;  // the node whose working copy this is, 1 to nodeCapacity
  int crashStepsLeft = -1;  // -1: no limit
};

// Writes the boot directory, a backslash unless it ends with one, and name into buffer (size bytes).
// 0, or -1 when the path does not fit (buffer then holds an empty text).
int logPath(const Config& config, const char* name, char* buffer, int size);
// Finishes a leftover merge, then opens the working copy for appending (logIsOpen tells).
void openLog(ActivityLog& log, const Config& config);
// 1 while the working copy is open.
int logIsOpen(const ActivityLog& log);
// The logon line (local, or remote at connectSpeed); upper-cases both names in place.
void logLogon(ActivityLog& log, const Config& config, char* firstName, char* lastName, int16_t localLogon, int32_t connectSpeed);
// Writes text as it stands to the open working copy and commits it.
void logLine(ActivityLog& log, const char* text);
// The log-off line for code (0 normal, 1 carrier lost, 2 asleep, 4 none, 6 warm boot, else
// unknown), then closes the working copy and merges it into the log.
void logLogoff(ActivityLog& log, const Config& config, int16_t code);
// Merges the working copy, and finishes a merge that a crash interrupted, into the log; then
// enters the start directory.
void mergeLog(ActivityLog& log, const Config& config);
// Merges what nodes beyond NODES: left behind (their working copies, their interrupted merges):
// a node of a higher number that crashed before NODES: was lowered is never started again to
// merge them itself. For node 1 (or the host of one node) at its start.
void logMergeRetiredNodes(ActivityLog& log, const Config& config);
// 1 when this node's working copy or its interrupted merge waits to be merged.
int logPending(const ActivityLog& log, const Config& config);
// The name of a node's working copy in the boot directory ("CORVELLA.TMP", "CORVELLA.T02", ...)
// or of its merge in progress ("CORVELLA.MRG", "CORVELLA.M02", ...).
void logWorkName(int node, char* name);
void logMergedName(int node, char* name);
constexpr int logNameBytes = 13;
// Makes what was written to stream durable; the stream stays open. 0 or -1.
int commitLog(FILE* stream);

// Tests: the next merge stops after this many of its steps, as a crash there would leave the
// files (-1: no limit). The limit applies to one merge only.
void logCrashAfterSteps(ActivityLog& log, int steps);
// Tests: closes the working copy without merging it and lifts the crash limit, as a new run
// of the program starts.
void logReset(ActivityLog& log);
