#include "line/modem.h"

#include <cstdio>
#include <cstring>

#include "line/call.h"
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

bool responseAccepted(const char* response) { return std::strstr(response, "OK") != nullptr; }

void setError(char* errorText, const char* message) { std::snprintf(errorText, errorTextBytes, "%s", message); }

enum class SendForm { normal, slow };

// A stop signal ends the program: the command-and-verify waits give way to it at once, so that
// a modem that never answers cannot hold the program for the half minute of its attempts.
int stopAsked() { return platform().stopSignalled(); }

// The reply, as modemReadResponse collects it; stop may be null. When stop answered non-zero
// the reply holds what had come by then.
void readReply(SerialPort* port, char* response, int32_t firstWaitMs, const Watch& stop) {
  int n = 0;
  int32_t waitMs = firstWaitMs;
  response[0] = 0;
  for (;;) {
    int c = serialGetWatched(port, waitMs, stop);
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
int sendSlow(SerialPort* port, const char* command, const Watch& stop) {
  for (const char* p = command; *p; ++p) {
    serialSendWatched(port, uint8_t(*p), nullptr);
    if (delayMsUnless(slowCharPauseMs, stop) != 0) return -1;
  }
  return 0;
}

// One command-and-verify attempt.
AttemptResult commandAttempt(const ModemLine& modem, const char* command, SendForm form, int32_t replyWaitMs) {
  if (form == SendForm::slow) {
    if (sendSlow(modem.port, command, stopAsked) != 0) return attemptStopped;
  } else {
    sendText(modem.port, command, sendWaitMs);
  }
  if (delayMsUnless(commandSettleMs, stopAsked) != 0) return attemptStopped;
  readReply(modem.port, modem.response, replyWaitMs, stopAsked);
  if (stopAsked()) return attemptStopped;
  return responseAccepted(modem.response) ? attemptAccepted : attemptFailed;
}

// Up to three attempts, each reported in debug mode with debugFormat (attempt number, reply).
AttemptResult tryCommand(const ModemLine& modem, const char* command, SendForm form, int32_t replyWaitMs,
                         const char* debugFormat) {
  for (int attempt = 1; attempt <= commandAttempts; ++attempt) {
    AttemptResult result = commandAttempt(modem, command, form, replyWaitMs);
    if (result == attemptStopped) return result;
    if (modem.config->debugMode == 1) consolePrintf(*modem.screen, debugFormat, attempt, modem.response);
    if (result == attemptAccepted) return result;
  }
  return attemptFailed;
}

}  // namespace

ModemLine callModem(const Call& call) { return ModemLine{call.config, call.port, call.response, call.screen}; }

void modemSendSlow(SerialPort* port, const char* command) { sendSlow(port, command, nullptr); }

void modemReadResponse(SerialPort* port, char* response, int32_t firstWaitMs) {
  readReply(port, response, firstWaitMs, nullptr);
}

void modemEscape(SerialPort* port) {
  delayMs(escapeGuardBeforeMs);
  int queued = 0;
  while (queued < 3) {
    if (serialPut('+', port) == 0) ++queued;
    delayMs(escapePlusPauseMs);
  }
  delayMs(escapeGuardAfterMs);
}

void modemHangup(const ModemLine& modem) {
  SerialPort* port = modem.port;
  const Config& config = *modem.config;
  if (config.hangupDefined == 0) {
    serialSetModemControl(port, modemControlRts | modemControlOut2);
    delayMs(dtrHangupHoldMs);
    // An ISDN adapter answers on DTR, so it stays off until the next call is answered.
    serialSetModemControl(port, config.isdnMode == 1 ? modemControlIsdn : modemControlNormal);
    delayMs(dtrHangupHoldMs);
    return;
  }
  // The reply is not read here: an empty response means the modem said nothing after the call,
  // so the command goes out a second time.
  for (int attempt = 0; attempt < 2; ++attempt) {
    modemEscape(port);
    modemSendSlow(port, config.hangupCommand);
    delayMs(commandHangupSettleMs);
    if (modem.response[0] != 0) break;
  }
}

int32_t modemConnectSpeed(const ModemLine& modem, int32_t speed) {
  const Config& config = *modem.config;
  if (config.baudLocked == 0) {
    for (const ConnectReply& reply : connectReplies) {
      bool match = reply.exact ? std::strcmp(modem.response, reply.text) == 0
                               : std::strstr(modem.response, reply.text) != nullptr;
      if (!match) continue;
      if (config.baudRate != reply.speed) serialSetLine(modem.port, reply.speed, 'N', 8, 1);
      speed = reply.speed;
      break;
    }
  }
  if (config.debugMode == 1) {
    consolePrintf(*modem.screen, "Modem Connect Response :%s\n", modem.response);
    if (config.baudLocked == 1) consolePrintf(*modem.screen, "Baud rate locked at %ld\n", long(config.baudRate));
  }
  return speed;
}

int modemResetSequence(const ModemLine& modem, char* errorText) {
  if (modem.config->resetCommand[0] == 0) return 0;
  if (tryCommand(modem, modem.config->resetCommand, SendForm::normal, commandReplyWaitMs,
                 "Reset attempt #%d\tResponse:%s\n") != attemptFailed)
    return 0;
  setError(errorText, "Error in modem reset command string\n");
  return -1;
}

int modemInitSequence(const ModemLine& modem, char* errorText) {
  if (modem.config->isdnMode == 1) return 0;
  if (tryCommand(modem, modem.config->initCommand, SendForm::normal, commandReplyWaitMs,
                 "Init. attempt #%d\tResponse:%s\n") != attemptFailed)
    return 0;
  if (tryCommand(modem, modem.config->initCommand, SendForm::slow, commandReplyWaitMs,
                 "Init. attempt #S%d\tResponse:%s\n") != attemptFailed)
    return 0;
  setError(errorText, "Error in modem init command string\n");
  return -1;
}

int modemRestartSequence(const ModemLine& modem, char* errorText) {
  if (modem.config->isdnMode == 1) return 0;
  if (tryCommand(modem, "AT\r", SendForm::normal, restartReplyWaitMs,
                 "Restart attempt #%d\tResponse:%s\n") != attemptFailed)
    return 0;
  setError(errorText, "Modem would not restart\n");
  return -1;
}
