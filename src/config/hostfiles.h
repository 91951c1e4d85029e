// The host's own files: the configuration (passwords), the activity log and its merge files,
// mail, the batch files the host runs and the SSH host key. They are refused to the caller's
// file commands, recognised by what they are (device and inode), not by the name they are
// reached by: a link in a file area that leads to one of them is one of them.
#pragma once
#include <vector>

#include "platform/dosfs.h"

struct Config;

// 1 when name (any case) is the name of one of the host's own files in the boot directory.
int hostFileNamed(const Config& config, const char* name);
// 1 when the existing file that dosPath finds is one of the host's own files, else 0.
int hostFileIs(const Config& config, const char* dosPath);
// What the host's own files are (for many questions at once, such as a listing's).
void hostFileIds(const Config& config, std::vector<DosFileId>* ids);
