// The caller's moves between drives and directories, under the access rules of the configuration:
// a level for the C command, one per listed drive and directory, a default for every other
// directory, and the start directory, which is always open.
#pragma once
#include <cstdint>

struct Call;

// Changes to path (a DOS path, with or without a drive): 0 when the change is made and allowed,
// -1 after showing why not; then the caller is where the command found them.
int changeToPath(Call& call, const char* path);
// The drive rule for a drive letter (either case); an empty access list allows every drive.
bool driveAllowed(const Call& call, char letter);
// The path rule for the current directory as the DOS layer reports it, and for where it leads.
bool pathAllowed(const Call& call);
