#include "mail/mail.h"

#include "mail/editor.h"
#include "host/pending.h"
#include "config/settings.h"

// No mail files are kept yet, so there is never anything to notice.
void showMailNotices() {}

void readMail() {
  settings.response[0] = 0;
  commandNotAvailable("Reading mail");
}

void killMail() {
  settings.response[0] = 0;
  commandNotAvailable("Deleting mail");
}

void enterMessage(int16_t flag) {
  settings.response[0] = 0;
  commandNotAvailable(flag == 1 ? "Leaving a comment to the SysOp" : "Entering a message");
}

