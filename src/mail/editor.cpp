#include "mail/editor.h"

#include "config/settings.h"
#include "host/pending.h"

// Writing messages needs the free-form typing input, which this host does not have yet.
void enterMessage(int16_t flag) {
  settings.response[0] = 0;
  commandNotAvailable(flag == 1 ? "Leaving a comment to the SysOp" : "Entering a message");
}
