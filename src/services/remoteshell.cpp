#include "services/remoteshell.h"

#include <cstdio>
#include <string>

#include "config/settings.h"
#include "line/call.h"
#include "line/dualconsole.h"
#include "line/lineinput.h"
#include "platform/dosfs.h"
#include "platform/seam.h"
#include "screen/console.h"
#include "serial/serial.h"
#include "services/prompts.h"

namespace {

constexpr int32_t refusalPauseMs = 60000;

void refuse(Call& call, const char* text) {
  newLine(call, 2, 0);
  showText(call, text);
  newLine(call, 2, 0);
  if (!call.expertMode) pressEnterToContinue(call, refusalPauseMs);
}

}  // namespace

void runRemoteShell(Call& call) {
  call.response[0] = 0;
  if (call.port) serialDrain(call.port);

  if (callerSecurityLevel(call) < call.config->shellLevel) {
    refuse(call, "\tInsufficient security to execute a DOS Shell.");
    return;
  }
  // Only the batch file of the caller's current directory counts.
  std::string batchHostPath, workingDir;
  if (!dosExists(remoteShellBatchName) || dosResolve(remoteShellBatchName, &batchHostPath) != 0 ||
      dosCurrentHostDir(&workingDir) != 0) {
    refuse(call, "\tCould not find CVREMOTE.BAT");
    return;
  }

  char portText[8], speedText[16];
  std::snprintf(portText, sizeof portText, "%d", int(call.config->comPort));
  std::snprintf(speedText, sizeof speedText, "%ld", long(call.connectSpeed));
  consolePrintf(*call.screen, "%s %s %s\n", remoteShellBatchName, portText, speedText);
  platform().showScreen();

  // The line is the batch file's until it ends; the arguments are passed as they stand, never
  // through a shell's command line.
  const char* args[] = {portText, speedText, nullptr};
  serialRunBatch(call.port, batchHostPath.c_str(), args, workingDir.c_str(), callLineWatch(call));
}
