/*
 * Builds the starting state of a call and derives the caller's access from whichever account is
 * current when asked.
 */
#include "line/call.h"

#include <cstring>

Call callStart(const Config& config, char* response, SerialPort* port, Screen& screen) {
  Call call{};
  call.config = &config;
  call.port = port;
  call.screen = &screen;
  call.response = response;
  std::memcpy(call.currentDirectory, config.startDirectory, sizeof call.currentDirectory);
  // The copy takes a fixed 64 bytes, so a directory that fills them all still ends in a zero.
  call.currentDirectory[sizeof call.currentDirectory - 1] = 0;
  call.currentDrive = config.startDrive;
  call.currentUser = -1;
  call.chatMode = config.chatMode;
  return call;
}

int16_t callerSecurityLevel(const Call& call) {
  if (call.currentUser < 0 || call.currentUser >= accountCapacity) return 0;
  return call.config->accounts[call.currentUser].securityLevel;
}

AccessRules callAccessRules(const Call& call) { return AccessRules{*call.config, callerSecurityLevel(call)}; }
