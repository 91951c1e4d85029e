// What the host keeps from start-up to shutdown: the configuration in force, the line and its
// reply buffer, the operator's screen, the activity log, and the state of the run that the
// start-up, the waiting loop and the calls share. hostMain builds it and hands it down; each
// call gets a Call made from it.
//
// What stays process-wide, and why:
//   - the deadline (platform/deadline): the one deadline behind every wait of the program;
//   - the platform (platform/seam): chosen once at start-up (or by a test) and handed to the
//     line when it opens (an open port registers its wait source with it);
//   - the signal flags and what a fatal signal needs to restore the terminal
//     (platform/terminal_signals): signal handlers reach nothing else;
//   - the terminal's platform object and its exit hook (platform/terminal): the one terminal;
//   - the DOS drive table (platform/dosfs): the current drive and directories, which stand for
//     the operating system's own state of the process;
//   - the line a transfer engine works on and the screen it reports to (files/transfer): the
//     engines take plain functions, so they are set for the length of one transfer.
#pragma once
#include <cstdint>
#include <memory>

#include "config/settings.h"
#include "line/call.h"
#include "line/modem.h"
#include "log/log.h"
#include "platform/status.h"
#include "screen/screen.h"

struct SerialPort;

// The counter of W's reloads that the nodes of a host share.
constexpr const char* reloadCounterName = "reload";

struct HostRun {
  Config config{};
  // W's reload: the new configuration, put in place of config once the call is over.
  std::unique_ptr<Config> reloaded;
  // The reloads by W on any node of the host, as this node last took them (platform/generation).
  long reloadSeen = 0;
  SerialPort* port = nullptr;
  // The operator's screen: the cell buffer the terminal shows, the console and its windows.
  Screen screen;
  ActivityLog log;  // its node: this host's node number (1 for a host of one node)
  // A node's control socket from the exchange until the line takes it over; -1 for none.
  int exchangeFd = -1;
  // The modem's last reply between calls, the command line during one.
  char response[responseBytes] = {};
  // A fatal condition's message; the failure flag says it is one.
  char errorText[errorTextBytes] = {};
  int16_t failureFlag = 0;
  // What and where of the fatal condition (a configuration line, a line that did not open),
  // told after the message on standard error; ok when there is nothing more to tell.
  Status failureDetail;
  int16_t stopFlag = 0;  // the waiting loop ends
  // What the waiting loop found for the call it answered: a local logon, the connect speed.
  int16_t localLogon = 0;
  int32_t connectSpeed = 0;
  int16_t chatMode = 0;  // the operator takes pages; F1 toggles it
  // The hour and minute of the last call, for the daily event.
  int16_t markHour = 0;
  int16_t markMinute = 0;
};

// The modem on the host's line between calls.
inline ModemLine hostModem(HostRun& host) {
  return ModemLine{&host.config, host.port, host.response, &host.screen};
}
