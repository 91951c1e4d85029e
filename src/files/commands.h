// The caller's file commands: list, change directory, download, upload.
#pragma once

struct ActivityLog;
struct Call;

// The L command.
void listDirectory(Call& call);
// The C command.
void changeDirectoryCommand(Call& call);
// The D command.
void downloadCommand(Call& call, ActivityLog& log);
// The U command.
void uploadCommand(Call& call, ActivityLog& log);
