/*
 * Sends one notice in pieces around the caller's phrase, which must read as a singular subject.
 */
#include "host/pending.h"

#include "config/settings.h"
#include "line/dualconsole.h"
#include "services/prompts.h"

void commandNotAvailable(const char* what) {
  newLine(2, 1);
  showText("\t");
  showText(what);
  showText(" is not available yet.");
  newLine(2, 0);
  if (!settings.expertMode) pressEnterToContinue(120000);
}
