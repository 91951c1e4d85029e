// The caller's file commands: list, change directory, download, upload.
#pragma once

// The L command.
void listDirectory();
// The C command.
void changeDirectoryCommand();
// The D command.
void downloadCommand();
// The U command.
void uploadCommand();
