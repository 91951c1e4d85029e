/*
 * Rings the bell at intervals and between rings polls the stop signal, the caller's line and the
 * local keyboard, in that order. A caller's key ends the page, F1 leads into runChat, and an
 * unanswered page returns without a message.
 */
#include "services/page.h"

#include "config/settings.h"
#include "line/call.h"
#include "line/dualconsole.h"
#include "platform/deadline.h"
#include "platform/seam.h"
#include "screen/console.h"
#include "serial/serial.h"
#include "services/chat.h"
#include "services/prompts.h"

namespace {

// 15 rings of 2000 ms each make the 30 seconds announced to the caller.
constexpr int pageRingCount = 15;
constexpr int32_t pageRingIntervalMs = 2000;
constexpr int32_t refusalPauseMs = 120000;
constexpr int scanF1 = 59;

}  // namespace

void pageOperator(Call& call) {
  if (call.localLogon) return;  // the operator is the one at the keyboard
  if (!call.chatMode) {
    newLine(call, 1, 0);
    showText(call, "\tSorry! Operator is unavailable.");
    newLine(call, 1, 0);
    if (!call.expertMode) pressEnterToContinue(call, refusalPauseMs);
    return;
  }
  newLine(call, 1, 0);
  showText(call, "\tPaging operator for 30 seconds. Press any key to cancel.");
  newLine(call, 1, 0);
  // An index outside the account table skips only the name; the F1 hint still appears.
  if (call.currentUser >= 0 && call.currentUser < accountCapacity) {
    const UserAccount& user = call.config->accounts[call.currentUser];
    consolePrintf(*call.screen, "\n\t%s %s is Paging...\n", user.firstName, user.lastName);
  }
  consolePrintf(*call.screen, "\tSysOp - Press <F1> to initiate Chat, then <F1> to cancel\n");

  Platform& os = platform();
  for (int ring = 0; ring < pageRingCount; ++ring) {
    deadlineStart(pageRingIntervalMs);
    showText(call, "\a");
    while (!deadlineExpired()) {
      if (os.stopSignalled()) return;
      if (serialGet(call.port) >= 0) return;  // the caller's key cancels; it is used up
      if (os.keyReady()) {
        // A function key arrives as 0, then its scan code: the second read happens only after a 0,
        // and other keys are dropped.
        if (os.keyRead() == 0 && os.keyRead() == scanF1) {
          runChat(call);
          return;
        }
        continue;
      }
      deadlineWait();
    }
  }
}
