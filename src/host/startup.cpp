#include "host/startup.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/settings.h"
#include "host/call.h"
#include "host/titles.h"
#include "host/waiting.h"
#include "line/dualconsole.h"
#include "line/modem.h"
#include "log/log.h"
#include "platform/dosfs.h"
#include "platform/seam.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "screen/console.h"
#include "screen/window.h"
#include "serial/serial.h"
#include "services/chat.h"

namespace {

constexpr int logCopyPathBytes = 128;
constexpr int bootDirectoryChars = 62;
constexpr const char* logCopyName = "CORVELLA.TMP";

void fail(const char* message) {
  std::snprintf(settings.errorText, sizeof settings.errorText, "%s", message);
  settings.failureFlag = 1;
}

void showOpeningScreen() {
  clearScreen();
  setCursor(0);
  putCentered(10, 1, 80, settings.textAttr, hostTitleText);
  putCentered(11, 1, 80, settings.textAttr, hostMakerText);
  putCentered(15, 1, 80, settings.textAttr, "Initializing...");
}

void clearBuffers(char* logCopyPath) {
  std::memset(settings.initCommand, 0, sizeof settings.initCommand);
  std::memset(settings.hangupCommand, 0, sizeof settings.hangupCommand);
  std::memset(settings.resetCommand, 0, sizeof settings.resetCommand);
  std::memset(settings.bootDirectory, 0, sizeof settings.bootDirectory);
  std::memset(settings.startDirectory, 0, sizeof settings.startDirectory);
  std::memset(settings.currentDirectory, 0, sizeof settings.currentDirectory);
  std::memset(settings.response, 0, sizeof settings.response);
  std::memset(logCopyPath, 0, logCopyPathBytes);
}

// The boot directory is the one the program was started in; it becomes drive C:.
void readBootDirectory() {
  if (dosInitFromProcessCwd() != 0 || dosGetCwd(settings.bootDirectory, bootDirectoryChars + 1) != 0) {
    std::memset(settings.bootDirectory, 0, sizeof settings.bootDirectory);
    if (!settings.failureFlag) fail("Boot-Up path too long\n");
    return;
  }
  settings.bootDrive = int16_t(dosGetDrive());
}

// A working copy left by an interrupted run goes into the log, whatever else failed.
void mergeLeftoverLog(char* logCopyPath) {
  if (logPath(logCopyName, logCopyPath, logCopyPathBytes) != 0) return;
  if (dosExists(logCopyPath) || logPending()) mergeLog();
}

void openPort() {
  int16_t number = settings.comPort;
  LineOptions line;
  line.device = settings.device;
  line.comPort = number;
  line.isdn = settings.isdnMode == 1;
  // The SSH host key lies in the boot directory.
  line.sshKeyName = settings.sshKeyFile;
  if (dosHostPath((std::string("C:\\") + settings.sshKeyFile).c_str(), &line.sshKeyPath) != 0)
    line.sshKeyPath = settings.sshKeyFile;
  std::string failure;
  settings.port = serialOpen(line, &failure);
  if (!settings.port) {
    char message[sizeof settings.errorText];
    if (failure.empty()) std::snprintf(message, sizeof message, "Failed to open COM%d\n", number);
    else std::snprintf(message, sizeof message, "%s\n", failure.c_str());
    fail(message);
    return;
  }
  serialSetLine(settings.port, settings.baudRate, 'N', 8, 1);
}

void startModem() {
  if (!settings.failureFlag && modemResetSequence() != 0) settings.failureFlag = 1;
  if (!settings.failureFlag && modemInitSequence() != 0) settings.failureFlag = 1;
}

void enterStartDirectory() {
  if (dosChdir(settings.currentDirectory) != 0) {
    fail("Error accessing Start-up directory!");
    settings.stopFlag = 1;
    return;
  }
  char letter = upperLetter(settings.currentDirectory[0]);
  settings.startDrive = int16_t(letter - 'A');
  settings.currentDrive = settings.startDrive;
  dosSetDrive(settings.startDrive);
}

int startUp(char* logCopyPath) {
  videoInit();
  settings.localLogon = 0;
  settings.textAttr = makeAttr(7, 0);
  settings.frameAttr = settings.textAttr;
  settings.titleAttr = settings.textAttr;
  showOpeningScreen();

  std::memset(settings.errorText, 0, sizeof settings.errorText);
  settings.failureFlag = 0;
  settings.stopFlag = 0;
  if (prepareTables(0) != 0) settings.failureFlag = 1;
  clearBuffers(logCopyPath);
  settingsSetStartupValues();
  readBootDirectory();

  if (!settings.failureFlag) settings.failureFlag = int16_t(readConfigurationShown(1));
  mergeLeftoverLog(logCopyPath);
  if (settings.debugMode) consolePrintf("Debug ON\n");
  if (settings.failureFlag) return -1;

  openPort();
  startModem();
  if (settings.failureFlag) return -1;
  // A stop signal during the modem's start ends the program as Esc would, before any call.
  if (platform().stopSignalled()) return -1;

  enterStartDirectory();
  if (settings.failureFlag) return -1;
  if (settings.baudLocked) settings.connectSpeed = settings.baudRate;
  if (!settings.debugMode) {
    clearScreen();
  } else {
    if (settings.baudLocked) consolePrintf("Baud rate locked at %ld\n", long(settings.baudRate));
    if (settings.isdnMode) consolePrintf("ISDN mode enabled\n");
  }
  return 0;
}

void shutDown() {
  if (settings.port) {
    serialClose(settings.port);
    settings.port = nullptr;
  }
  // A call ended by a stop signal may leave a working copy behind.
  if (logPending()) mergeLog();
  if (!settings.debugMode) clearScreen();
  if (settings.bootDirectory[0]) {
    dosSetDrive(settings.bootDrive);
    dosChdir(settings.bootDirectory);
  }
  setCursor(1);
  terminalClose();
  // With DBUG the screen is kept: the terminal's own screen (or the service's log) gets its text,
  // above the abort text as it would stand on the PC.
  if (settings.debugMode) terminalPrintScreen(videoBuffer());
  // The screen is gone: the reason goes to standard output, where an operator or a service
  // manager sees it.
  if (settings.failureFlag) {
    std::printf("\n\n\nCorvella Execution Aborted!\n\n");
    std::printf("%s\n\n", settings.errorText);
    std::fflush(stdout);
  }
}

}  // namespace

int hostMain() {
  static char logCopyPath[logCopyPathBytes];
  terminalOpen(&videoBuffer());
  // F1 at any prompt of a remote call opens the chat.
  readLineSetChat(runChat);
  if (startUp(logCopyPath) == 0) {
    drawWaitingScreen();
    std::memset(settings.response, 0, 128);
    waitForCalls();
  }
  shutDown();
  return settings.failureFlag ? 1 : 0;
}
