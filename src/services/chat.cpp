#include "services/chat.h"

#include "line/dualconsole.h"

int runChat() {
  newLine(2, 0);
  showText("        Operator chat is not available yet.");
  newLine(2, 0);
  return 0;
}
