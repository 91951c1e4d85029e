// The state of one call: made by the host when a call (or a local logon) begins and handed by
// reference to everything that serves it.
#pragma once
#include <cstdint>

#include "config/access.h"
#include "config/settings.h"
#include "line/escapes.h"

struct Screen;
struct SerialPort;

// The host's reply buffer: the modem's last reply between calls, the command line during one.
constexpr int responseBytes = 256;

struct Call {
  const Config* config;  // the configuration the call runs under; never null
  SerialPort* port;      // null only in tests of a local logon
  Screen* screen;        // the operator's screen; never null
  // The host's reply buffer (responseBytes): the command line with its typed-ahead argument,
  // which the commands take from it; the text display reads a file's lines through it.
  char* response;
  char lines[scratchLineCount][scratchLineBytes];  // the editor's and the typing input's lines
  char currentDirectory[64];                       // the caller's directory, a DOS path
  int16_t currentDrive;
  int16_t localLogon;   // 1: the operator at the keyboard, without the line
  int16_t expertMode;
  int16_t currentUser;  // the account's index, -1 while none is current
  int32_t connectSpeed;
  int16_t carrierPresent;  // the carrier as the carrier watch last read it
  int16_t chatMode;        // the operator takes pages (F1 toggles it at a local logon)
  // What the operator's F1 opens during a remote caller's line input (the chat); the input
  // then returns 0 with an empty buffer. Without one, F1 gives no character.
  int (*operatorChat)(Call& call);
  // The caller's cursor and function keys, taken out of the line's bytes; a sequence may span
  // two inputs of the call.
  LineEscapes lineEscapes;
};

// A call with the given configuration, reply buffer, port and operator's screen, no account
// current, the start directory as the caller's directory.
Call callStart(const Config& config, char* response, SerialPort* port, Screen& screen);

// The security level of the caller logged on; 0 (the lowest) while no account is current.
int16_t callerSecurityLevel(const Call& call);
// The access rules of the call's configuration for its caller.
AccessRules callAccessRules(const Call& call);
