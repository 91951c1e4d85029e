// Directory changes that survive a crash or a power failure once the call returns (the data
// of an open file is made durable with dosCommit). Paths are DOS paths (platform/dosfs.h).
#pragma once

// dosReplace, then forces the directory entry to the disk. 0 or -1 (nothing changed).
int durableReplace(const char* fromDosPath, const char* toDosPath);
// Removes the file when it is there and forces the directory entry to the disk. 0 when the
// file is gone afterwards, else -1.
int durableRemove(const char* dosPath);
