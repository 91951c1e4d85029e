// What the host keeps from start-up to shutdown: the configuration in force, the line and its
// reply buffer, and the state of the run that the start-up, the waiting loop and the calls share.
#pragma once
#include <cstdint>
#include <memory>

#include "config/settings.h"
#include "line/call.h"
#include "log/log.h"

struct SerialPort;

struct HostRun {
  Config config{};
  // W's reload: the new configuration, put in place of config once the call is over.
  std::unique_ptr<Config> reloaded;
  SerialPort* port = nullptr;
  ActivityLog log;
  // The modem's last reply between calls, the command line during one.
  char response[responseBytes] = {};
  // A fatal condition's message; the failure flag says it is one.
  char errorText[errorTextBytes] = {};
  int16_t failureFlag = 0;
  int16_t stopFlag = 0;  // the waiting loop ends
  // What the waiting loop found for the call it answered: a local logon, the connect speed.
  int16_t localLogon = 0;
  int32_t connectSpeed = 0;
  int16_t chatMode = 0;  // the operator takes pages; F1 toggles it
  // The hour and minute of the last call, for the daily event.
  int16_t markHour = 0;
  int16_t markMinute = 0;
};
