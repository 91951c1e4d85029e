// One call, from the welcome file to the after-call actions: logon, bulletin, the command
// prompt and its dispatch, the log-off dialogue, the warm boot.
#pragma once
#include <cstdint>

// Log-off codes of the activity log.
constexpr int16_t logoffNone = -1;
constexpr int16_t logoffNormal = 0;
constexpr int16_t logoffCarrierLost = 1;
constexpr int16_t logoffTimeOut = 2;
constexpr int16_t logoffWarmBoot = 6;

// The longest command line.
constexpr int16_t commandLineMaxChars = 70;
constexpr int32_t commandIdleTimeoutMs = 120000;

// Serves one call (localLogon, connectSpeed and currentUser already set); may set the
// failure and stop flags.
void runCall();
// readConfiguration, and on failure its message on the operator's screen: its result.
int readConfigurationShown(int firstRead);
// The log-off dialogue: -1 back to the menu, 0 log off.
int logoffDialogue();
