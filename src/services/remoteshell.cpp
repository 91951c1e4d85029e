#include "services/remoteshell.h"

#include "config/settings.h"
#include "host/pending.h"

void runRemoteShell() {
  settings.response[0] = 0;
  commandNotAvailable("The DOS shell");
}
