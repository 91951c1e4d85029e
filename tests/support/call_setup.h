// The state a test of the commands runs with: a configuration with the boot, start and current
// directory at C:\, the reply buffer, the operator's screen, and a call on them. Fixtures derive
// from it and fill in what their case needs (the port of their line, the account, the levels).
#pragma once
#include <cstring>

#include "config/settings.h"
#include "line/call.h"
#include "screen/screen.h"

struct CallSetup {
  Config config{};
  char response[responseBytes] = {};
  char errorText[errorTextBytes] = {};
  Screen screen;
  Call call{};

  CallSetup() { callOnBootDrive(); }
  CallSetup(const CallSetup&) = delete;
  CallSetup& operator=(const CallSetup&) = delete;

  // Clears the configuration and the call and puts the boot, start and current directory at C:\.
  void callOnBootDrive() {
    SerialPort* port = call.port;
    config = Config{};
    std::memset(response, 0, sizeof response);
    std::strcpy(config.bootDirectory, "C:\\");
    std::strcpy(config.startDirectory, "C:\\");
    config.bootDrive = config.startDrive = 2;
    call = callStart(config, response, port, screen);
    call.currentUser = 0;  // as a cleared record has it
  }
};
