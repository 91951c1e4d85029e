// Locks of the files that the processes of one host (its nodes) share. Each lock is one byte of
// one lock file, ".corvella-locks" in the boot directory (drive C:; a name no DOS search shows),
// held as an open-file-description lock: two holders conflict whether they are processes or
// threads, and a process that dies gives its locks back with its descriptors.
//
// A lock is taken only around a write of a shared file and its rename, never across a wait for
// the caller; nobody holds two at once. Which lock guards which file is said where it is taken
// (log/log.cpp, mail/mail.cpp, files/transfer.cpp, host/call.cpp).
#pragma once

#include "platform/io.h"

// One lock, held while its owner lives (or until fileLockRelease).
struct FileLock {
  UniqueFd fd;
};

// Waits for the lock of key (any text: equal keys are one lock, two keys may rarely share one,
// which costs only a wait) and holds it in lock. 0, or -1 when the lock file cannot be opened
// or locked: lock then holds nothing and the caller goes on unlocked, as a host of one node may.
int fileLockTake(FileLock& lock, const char* key);
// Gives the lock back.
void fileLockRelease(FileLock& lock);
