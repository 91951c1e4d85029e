#include "line/modem.h"

#include <cstdio>
#include <cstring>

#include "config/settings.h"
#include "line/dualconsole.h"
#include "platform/deadline.h"
#include "platform/seam.h"
#include "screen/console.h"
#include "serial/serial.h"

namespace {

constexpr int32_t slowCharPauseMs = 50;
constexpr int32_t afterLineEndWaitMs = 100;
constexpr int32_t escapeGuardBeforeMs = 1000;
constexpr int32_t escapeGuardAfterMs = 2000;
constexpr int32_t escapePlusPauseMs = 50;
constexpr int32_t dtrHangupHoldMs = 2000;
constexpr int32_t commandHangupSettleMs = 1000;
constexpr int32_t sendWaitMs = 1000;
constexpr int32_t commandSettleMs = 1000;
constexpr int32_t commandReplyWaitMs = 5000;
constexpr int32_t restartReplyWaitMs = 1000;
constexpr int commandAttempts = 3;

struct ConnectReply {
  const char* text;
  bool exact;
  int32_t speed;
};

// Tested in this order; the first match wins, so "CONNECT 12000" selects 1200.
constexpr ConnectReply connectReplies[] = {
    {"CONNECT 38400", false, 38400}, {"CONNECT 19200", false, 19200},
    {"CONNECT 14400", false, 14400}, {"CONNECT 9600", false, 9600},
    {"CONNECT 7200", false, 7200},   {"CONNECT 4800", false, 4800},
    {"CONNECT 2400", false, 2400},   {"CONNECT 1200", false, 1200},
    {"CONNECT", true, 300},
};

bool responseAccepted() { return std::strstr(settings.response, "OK") != nullptr; }

void setError(const char* message) {
  std::snprintf(settings.errorText, sizeof settings.errorText, "%s", message);
}

enum class SendForm { normal, slow };

// A stop signal ends the program: the command-and-verify waits give way to it at once, so that
// a modem that never answers cannot hold the program for the half minute of its attempts.
int stopAsked() { return platform().stopSignalled(); }

// The reply, as modemReadResponse collects it; stop may be null. When stop answered non-zero
// the reply holds what had come by then.
void readReply(int32_t firstWaitMs, const Watch& stop) {
  char* response = settings.response;
  int n = 0;
  int32_t waitMs = firstWaitMs;
  response[0] = 0;
  for (;;) {
    int c = serialGetWatched(settings.port, waitMs, stop);
    if (c < 0) break;
    if (c == '\r' || c == '\n') {
      waitMs = afterLineEndWaitMs;
      continue;
    }
    response[n++] = char(c);
    response[n] = 0;
    if (n >= modemResponseMaxChars) break;
  }
  response[n] = 0;
}

enum AttemptResult { attemptFailed = 0, attemptAccepted = 1, attemptStopped = -1 };

// modemSendSlow; -1 when stop (which may be null) cut it short.
int sendSlow(const char* command, const Watch& stop) {
  for (const char* p = command; *p; ++p) {
    serialSendWatched(settings.port, uint8_t(*p), nullptr);
    if (delayMsUnless(slowCharPauseMs, stop) != 0) return -1;
  }
  return 0;
}

// One command-and-verify attempt.
AttemptResult commandAttempt(const char* command, SendForm form, int32_t replyWaitMs) {
  if (form == SendForm::slow) {
    if (sendSlow(command, stopAsked) != 0) return attemptStopped;
  } else {
    sendText(command, sendWaitMs);
  }
  if (delayMsUnless(commandSettleMs, stopAsked) != 0) return attemptStopped;
  readReply(replyWaitMs, stopAsked);
  if (stopAsked()) return attemptStopped;
  return responseAccepted() ? attemptAccepted : attemptFailed;
}

// Up to three attempts, each reported in debug mode with debugFormat (attempt number, reply).
AttemptResult tryCommand(const char* command, SendForm form, int32_t replyWaitMs,
                         const char* debugFormat) {
  for (int attempt = 1; attempt <= commandAttempts; ++attempt) {
    AttemptResult result = commandAttempt(command, form, replyWaitMs);
    if (result == attemptStopped) return result;
    if (settings.debugMode == 1) consolePrintf(debugFormat, attempt, settings.response);
    if (result == attemptAccepted) return result;
  }
  return attemptFailed;
}

}  // namespace

void modemSendSlow(const char* command) { sendSlow(command, nullptr); }

void modemReadResponse(int32_t firstWaitMs) { readReply(firstWaitMs, nullptr); }

void modemEscape() {
  delayMs(escapeGuardBeforeMs);
  int queued = 0;
  while (queued < 3) {
    if (serialPut('+', settings.port) == 0) ++queued;
    delayMs(escapePlusPauseMs);
  }
  delayMs(escapeGuardAfterMs);
}

void modemHangup(SerialPort* port) {
  if (settings.hangupDefined == 0) {
    serialSetModemControl(port, modemControlRts | modemControlOut2);
    delayMs(dtrHangupHoldMs);
    // An ISDN adapter answers on DTR, so it stays off until the next call is answered.
    serialSetModemControl(port, settings.isdnMode == 1 ? modemControlIsdn : modemControlNormal);
    delayMs(dtrHangupHoldMs);
    return;
  }
  // The reply is not read here: an empty response means the modem said nothing after the call,
  // so the command goes out a second time.
  for (int attempt = 0; attempt < 2; ++attempt) {
    modemEscape();
    modemSendSlow(settings.hangupCommand);
    delayMs(commandHangupSettleMs);
    if (settings.response[0] != 0) break;
  }
}

void modemConnectSpeed() {
  if (settings.baudLocked == 0) {
    for (const ConnectReply& reply : connectReplies) {
      bool match = reply.exact ? std::strcmp(settings.response, reply.text) == 0
                               : std::strstr(settings.response, reply.text) != nullptr;
      if (!match) continue;
      if (settings.baudRate != reply.speed) serialSetLine(settings.port, reply.speed, 'N', 8, 1);
      settings.connectSpeed = reply.speed;
      break;
    }
  }
  if (settings.debugMode == 1) {
    consolePrintf("Modem Connect Response :%s\n", settings.response);
    if (settings.baudLocked == 1) consolePrintf("Baud rate locked at %ld\n", long(settings.baudRate));
  }
}

int modemResetSequence() {
  if (settings.resetCommand[0] == 0) return 0;
  if (tryCommand(settings.resetCommand, SendForm::normal, commandReplyWaitMs,
                 "Reset attempt #%d\tResponse:%s\n") != attemptFailed)
    return 0;
  setError("Error in modem reset command string\n");
  return -1;
}

int modemInitSequence() {
  if (settings.isdnMode == 1) return 0;
  if (tryCommand(settings.initCommand, SendForm::normal, commandReplyWaitMs,
                 "Init. attempt #%d\tResponse:%s\n") != attemptFailed)
    return 0;
  if (tryCommand(settings.initCommand, SendForm::slow, commandReplyWaitMs,
                 "Init. attempt #S%d\tResponse:%s\n") != attemptFailed)
    return 0;
  setError("Error in modem init command string\n");
  return -1;
}

int modemRestartSequence() {
  if (settings.isdnMode == 1) return 0;
  if (tryCommand("AT\r", SendForm::normal, restartReplyWaitMs,
                 "Restart attempt #%d\tResponse:%s\n") != attemptFailed)
    return 0;
  setError("Modem would not restart\n");
  return -1;
}
