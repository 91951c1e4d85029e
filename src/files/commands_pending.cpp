/*
 * Answers the four file commands with a notice that they are not available, after emptying the
 * response so no typed command stays there.
 */
#include "config/settings.h"
#include "files/commands.h"
#include "host/pending.h"

void listDirectory() {
  settings.response[0] = 0;
  commandNotAvailable("Listing the directory");
}

void changeDirectoryCommand() {
  settings.response[0] = 0;
  commandNotAvailable("Changing the directory");
}

void downloadCommand() {
  settings.response[0] = 0;
  commandNotAvailable("Download");
}

void uploadCommand() {
  settings.response[0] = 0;
  commandNotAvailable("Upload");
}
