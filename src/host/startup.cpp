#include "host/startup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "config/config.h"
#include "config/settings.h"
#include "fronts/exchange.h"
#include "fronts/line_open.h"
#include "host/call.h"
#include "host/run.h"
#include "host/titles.h"
#include "host/waiting.h"
#include "line/call.h"
#include "line/dualconsole.h"
#include "line/modem.h"
#include "log/log.h"
#include "platform/dosfs.h"
#include "platform/environment.h"
#include "platform/generation.h"
#include "platform/io.h"
#include "platform/seam.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "screen/console.h"
#include "screen/window.h"
#include "serial/serial.h"

namespace {

constexpr int logCopyPathBytes = 128;
constexpr int bootDirectoryChars = 62;

void fail(HostRun& host, const char* message) {
  std::snprintf(host.errorText, errorTextBytes, "%s", message);
  host.failureFlag = 1;
}

void showOpeningScreen(HostRun& host) {
  clearScreen(host.screen);
  setCursor(host.screen, 0);
  putCentered(host.screen, 10, 1, 80, host.config.textAttr, hostTitleText);
  putCentered(host.screen, 11, 1, 80, host.config.textAttr, hostMakerText);
  putCentered(host.screen, 15, 1, 80, host.config.textAttr, "Initializing...");
}

void clearBuffers(HostRun& host, char* logCopyPath) {
  std::memset(host.config.initCommand, 0, sizeof host.config.initCommand);
  std::memset(host.config.hangupCommand, 0, sizeof host.config.hangupCommand);
  std::memset(host.config.resetCommand, 0, sizeof host.config.resetCommand);
  std::memset(host.config.bootDirectory, 0, sizeof host.config.bootDirectory);
  std::memset(host.config.startDirectory, 0, sizeof host.config.startDirectory);
  std::memset(host.config.startPath, 0, sizeof host.config.startPath);
  std::memset(host.response, 0, responseBytes);
  std::memset(logCopyPath, 0, logCopyPathBytes);
}

// The boot directory is the one the program was started in; it becomes drive C:.
void readBootDirectory(HostRun& host) {
  if (dosInitFromProcessCwd() != 0 || dosGetCwd(host.config.bootDirectory, bootDirectoryChars + 1) != 0) {
    std::memset(host.config.bootDirectory, 0, sizeof host.config.bootDirectory);
    if (!host.failureFlag) fail(host, "Boot-Up path too long\n");
    return;
  }
  host.config.bootDrive = int16_t(dosGetDrive());
}

// A working copy left by an interrupted run goes into the log, whatever else failed.
void mergeLeftoverLog(HostRun& host, char* logCopyPath) {
  char name[logNameBytes];
  logWorkName(host.log.node, name);
  if (logPath(host.config, name, logCopyPath, logCopyPathBytes) != 0) return;
  if (logPending(host.log, host.config)) mergeLog(host.log, host.config);
  // (Node 1 of a host whose NODES: was lowered takes in what the nodes it lost left.)
  if (host.log.node == 1) logMergeRetiredNodes(host.log, host.config);
}

// The host path of a file in the boot directory named by the configuration.
std::string bootFilePath(const char* name) {
  std::string path;
  if (dosHostPath((std::string("C:\\") + name).c_str(), &path) != 0) path = name;
  return path;
}

// The WEB line's page: the installed one when the program runs from an installed tree (the
// data directory beside its own), else the source tree's, as a build runs it.
std::string webPageDirectory() {
  std::string installed = environmentProgramDirectory() + "/" CORVELLA_WEB_FROM_PROGRAM;
  DosFileId id;
  if (dosHostFileId(installed.c_str(), &id) == 0) return installed;
  return CORVELLA_WEB_SOURCE;
}

// The line that the configuration describes.
LineOptions lineOptions(const Config& config) {
  LineOptions line;
  line.fronts = config.fronts;
  if (line.fronts.empty()) line.tty = config.device;
  line.comPort = config.comPort;
  line.isdn = config.isdnMode == 1;
  // The SSH host key lies in the boot directory.
  line.sshKeyName = config.sshKeyFile;
  line.sshKeyPath = bootFilePath(config.sshKeyFile);
  // So do the WEB line's certificate and key.
  line.webPageDirectory = webPageDirectory();
  if (config.webCertFile[0]) {
    line.webCertName = config.webCertFile;
    line.webKeyName = config.webKeyFile;
    line.webCertPath = bootFilePath(config.webCertFile);
    line.webKeyPath = bootFilePath(config.webKeyFile);
  }
  for (const char* at = config.webOrigins; *at;) {
    const char* comma = std::strchr(at, ',');
    size_t length = comma ? size_t(comma - at) : std::strlen(at);
    line.webOrigins.emplace_back(at, length);
    at += length + (comma ? 1 : 0);
  }
  return line;
}

void openPort(HostRun& host) {
  int16_t number = host.config.comPort;
  LineOptions line = lineOptions(host.config);
  line.exchangeFd = host.exchangeFd;
  line.node = host.log.node;
  host.exchangeFd = -1;  // the line has it now
  host.port = serialOpen(platform(), line, &host.failureDetail);
  if (!host.port) {
    // The Part's text on the console; what did not open, and why, follows on standard error.
    char message[errorTextBytes];
    std::snprintf(message, sizeof message, "Failed to open COM%d\n", number);
    fail(host, message);
    return;
  }
  serialSetLine(host.port, host.config.baudRate, 'N', 8, 1);
}

void startModem(HostRun& host) {
  if (!host.failureFlag && modemResetSequence(hostModem(host), host.errorText) != 0) host.failureFlag = 1;
  if (!host.failureFlag && modemInitSequence(hostModem(host), host.errorText) != 0) host.failureFlag = 1;
}

void enterStartDirectory(HostRun& host) {
  if (dosChdir(host.config.startPath) != 0) {
    int error = errno;
    fail(host, "Error accessing Start-up directory!");
    std::string where;
    dosHostPath(host.config.startPath, &where);
    host.failureDetail = Status::failure(statusCodeOfErrno(error), std::string("START:") + host.config.startPath +
                                             (where.empty() ? "" : " (" + where + ")") + ": " + ioErrorText(error),
                                         error);
    host.stopFlag = 1;
    return;
  }
  char letter = upperLetter(host.config.startPath[0]);
  host.config.startDrive = int16_t(letter - 'A');
  dosSetDrive(host.config.startDrive);
}

int startUp(HostRun& host, char* logCopyPath) {
  videoInit(host.screen);
  host.localLogon = 0;
  host.config.textAttr = makeAttr(7, 0);
  host.config.frameAttr = host.config.textAttr;
  host.config.titleAttr = host.config.textAttr;
  showOpeningScreen(host);

  std::memset(host.errorText, 0, errorTextBytes);
  host.failureFlag = 0;
  host.stopFlag = 0;
  if (prepareTables(host.config, 0, host.errorText) != 0) host.failureFlag = 1;
  clearBuffers(host, logCopyPath);
  configSetStartupValues(host.config);
  readBootDirectory(host);
  host.reloadSeen = generationRead(reloadCounterName);

  if (!host.failureFlag)
    host.failureFlag = int16_t(readConfigurationShown(host.screen, host.config, 1, host.errorText, &host.failureDetail));
  host.chatMode = host.config.chatMode;
  mergeLeftoverLog(host, logCopyPath);
  if (host.config.debugMode) consolePrintf(host.screen, "Debug ON\n");
  if (host.failureFlag) return -1;

  openPort(host);
  startModem(host);
  if (host.failureFlag) return -1;
  // A stop signal during the modem's start ends the program as Esc would, before any host.
  if (platform().stopSignalled()) return -1;

  enterStartDirectory(host);
  if (host.failureFlag) return -1;
  if (host.config.baudLocked) host.connectSpeed = host.config.baudRate;
  if (!host.config.debugMode) {
    clearScreen(host.screen);
  } else {
    if (host.config.baudLocked) consolePrintf(host.screen, "Baud rate locked at %ld\n", long(host.config.baudRate));
    if (host.config.isdnMode) consolePrintf(host.screen, "ISDN mode enabled\n");
  }
  return 0;
}

void shutDown(HostRun& host) {
  if (host.port) {
    serialClose(host.port);
    host.port = nullptr;
  }
  // A call ended by a stop signal may leave a working copy behind.
  if (logPending(host.log, host.config)) mergeLog(host.log, host.config);
  // A host that gives up leaves its screen, as DBUG does: "Config file error occurred" and the
  // rest of what the operator saw must be readable once the program has ended.
  bool keepScreen = host.config.debugMode || host.failureFlag;
  if (!keepScreen) clearScreen(host.screen);
  if (host.config.bootDirectory[0]) {
    dosSetDrive(host.config.bootDrive);
    dosChdir(host.config.bootDirectory);
  }
  setCursor(host.screen, 1);
  terminalClose();
  // A kept screen goes to the terminal's own screen (or the service's log) as text, above the
  // abort text as it would stand on the PC.
  if (keepScreen) terminalPrintScreen(host.screen.video);
  // The screen is gone: the reason goes to standard output, where an operator or a service
  // manager sees it, and what and where it was to standard error.
  if (host.failureFlag) {
    std::printf("\n\n\nCorvella Execution Aborted!\n\n");
    std::printf("%s\n\n", host.errorText);
    std::fflush(stdout);
    if (!host.failureDetail.ok()) {
      std::fprintf(stderr, "corvella: %s\n", host.failureDetail.text().c_str());
      std::fflush(stderr);
    }
  }
}

// With NODES: more than 1 on network fronts, the program started in the boot directory is the
// exchange: it reads the configuration for its fronts and its nodes only, keeps no account of
// it, and leaves the terminal to node 1. Its exit status, or -1 when it is a host of one node
// (or the configuration does not read: the host's start-up then tells why).
int runExchangeIfNodes() {
  auto config = std::make_unique<Config>();
  char errorText[errorTextBytes] = {};
  configSetStartupValues(*config);
  if (prepareTables(*config, 0, errorText) != 0 || dosInitFromProcessCwd() != 0 ||
      dosGetCwd(config->bootDirectory, bootDirectoryChars + 1) != 0 || readConfiguration(*config, 1, errorText) != 0 ||
      config->nodeCount <= 1 || config->fronts.empty()) {
    return -1;
  }
  ExchangeOptions options;
  options.line = lineOptions(*config);
  options.nodes = config->nodeCount;
  options.program = environmentProgramPath();
  options.tmuxWindows = environmentGet("TMUX") != nullptr;
  // The exchange holds no account.
  prepareTables(*config, 0, errorText);
  config.reset();
  Status failure;
  int status = exchangeRun(platform(), options, &failure);
  if (status != 0) {
    // As the host of one node tells a line that does not open.
    std::printf("\n\n\nCorvella Execution Aborted!\n\n");
    std::printf("Failed to open COM%d\n\n\n", int(options.line.comPort));
    std::fflush(stdout);
    if (!failure.ok()) {
      std::fprintf(stderr, "corvella: %s\n", failure.text().c_str());
      std::fflush(stderr);
    }
  }
  return status;
}

}  // namespace

int hostMain(int node, int exchangeFd) {
  if (node == 0) {
    int exchange = runExchangeIfNodes();
    if (exchange >= 0) return exchange;
  }
  char logCopyPath[logCopyPathBytes];
  auto run = std::make_unique<HostRun>();
  HostRun& host = *run;
  if (node > 0) host.log.node = node;
  host.exchangeFd = exchangeFd;
  terminalOpen(&host.screen.video);
  if (startUp(host, logCopyPath) == 0) {
    drawWaitingScreen(host);
    std::memset(host.response, 0, 128);
    waitForCalls(host);
  }
  shutDown(host);
  return host.failureFlag ? 1 : 0;
}
