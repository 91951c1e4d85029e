// One call, from the welcome file to the after-call actions: logon, bulletin, the command
// prompt and its dispatch, the log-off dialogue, the warm boot.
#pragma once
#include <cstdint>
#include <memory>

struct Call;
struct Config;
struct HostRun;
struct Screen;
class Status;

// Log-off codes of the activity log.
constexpr int16_t logoffNone = -1;
constexpr int16_t logoffNormal = 0;
constexpr int16_t logoffCarrierLost = 1;
constexpr int16_t logoffTimeOut = 2;
constexpr int16_t logoffWarmBoot = 6;

// The longest command line.
constexpr int16_t commandLineMaxChars = 70;
constexpr int32_t commandIdleTimeoutMs = 120000;

// A new call on the run's configuration, line and reply buffer, local or remote and at the
// speed the waiting loop found.
Call hostNewCall(HostRun& host);
// Serves the call; may set the failure and stop flags, and leaves a warm boot's new
// configuration in host.reloaded.
void runCall(HostRun& host, Call& call);
// readConfiguration, and on failure its message on the operator's screen: its result. The
// failure's detail (file, line, reason) goes into *detail.
int readConfigurationShown(Screen& screen, Config& config, int firstRead, char* errorText, Status* detail);
// The part of the configuration a reload reads (accounts, access rules, event, log switch), read
// again over a copy of from; may set the failure flag, with its message on the operator's screen.
std::unique_ptr<Config> reloadConfiguration(HostRun& host, const Config& from);
// What W reloaded on another node of the host reaches this one: called between calls. 1 when
// the configuration was read again.
int takeOtherNodesReload(HostRun& host);
// The log-off dialogue: -1 back to the menu, 0 log off.
int logoffDialogue(Call& call);
