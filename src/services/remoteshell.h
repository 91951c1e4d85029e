// The caller's DOS shell on the line through the operator's CVREMOTE.BAT.
#pragma once

struct Call;

// Run from the caller's current directory, so no caller may ever create or replace it there.
constexpr const char* remoteShellBatchName = "CVREMOTE.BAT";

// The S command during a remote call.
void runRemoteShell(Call& call);
