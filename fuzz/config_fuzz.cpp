// The configuration reader with a whole CORVELLA.CFG: the input is the file. A first read, and
// when it succeeds a reload of the same file; the configuration must stay within its fields.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/config.h"
#include "config/settings.h"
#include "fuzz_check.h"
#include "platform/dosfs.h"

namespace {

// Compared with baudRate only after a first read that succeeds.
const int32_t validSpeeds[] = {300, 1200, 2400, 4800, 7200, 9600, 14400, 19200, 38400};

// The static initializer runs once per process, so every input reuses one directory and overwrites
// the same file in it.
const std::string& bootDirectory() {
  static std::string path = [] {
    char pattern[] = "/tmp/corvella-fuzz-config-XXXXXX";
    if (!mkdtemp(pattern)) std::abort();
    std::string made = pattern;
    // A drive to map, and a start directory below C:.
    std::string files = made + "/FILES";
    if (mkdir(files.c_str(), 0755) != 0) std::abort();
    return made;
  }();
  return path;
}

// Called after each read, failed ones included, so a configuration left half filled must keep
// these bounds too. errorText comes as a reference to an array, which keeps its size in the type.
void checkConfig(const Config& config, const char (&errorText)[errorTextBytes], int result) {
  FUZZ_CHECK(result == 0 || result == 1);
  FUZZ_CHECK(config.userCount >= 0 && config.userCount <= accountCapacity);
  // An index of the last entry, not a count: -1 means none, and the loop with <= below then runs
  // zero times.
  FUZZ_CHECK(config.lastAccessPath >= -1 && config.lastAccessPath < accessPathCapacity);
  FUZZ_CHECK(config.lastExternal >= -1 && config.lastExternal < externalCapacity);
  FUZZ_CHECK(config.driveCount >= 0 && config.driveCount <= driveCapacity);
  FUZZ_CHECK(terminated(config.initCommand) && terminated(config.resetCommand));
  FUZZ_CHECK(terminated(config.hangupCommand) && terminated(config.startDirectory));
  FUZZ_CHECK(terminated(config.device) && terminated(errorText));
  FUZZ_CHECK(terminated(config.startPath) && terminated(config.bootDirectory));
  // Every slot is checked for termination, also those past userCount; the level and the non-empty
  // names are required only of counted accounts.
  for (const UserAccount& a : config.accounts) {
    FUZZ_CHECK(terminated(a.firstName) && terminated(a.lastName));
    FUZZ_CHECK(terminated(a.password) && terminated(a.mailName));
  }
  for (int i = 0; i < config.userCount; ++i) {
    const UserAccount& a = config.accounts[i];
    FUZZ_CHECK(a.securityLevel >= 0 && a.securityLevel <= 10);
    FUZZ_CHECK(a.firstName[0] && a.lastName[0] && a.password[0] && a.mailName[0]);
  }
  for (const AccessPath& p : config.accessPaths) FUZZ_CHECK(terminated(p.path));
  for (int i = 0; i <= config.lastAccessPath; ++i)
    FUZZ_CHECK(config.accessPaths[i].level >= 0 && config.accessPaths[i].level <= 10);
  for (const ExternalProtocol& e : config.externals) {
    FUZZ_CHECK(terminated(e.name) && terminated(e.uploadBatch) && terminated(e.downloadBatch));
  }
  for (int i = 0; i < config.driveCount; ++i) {
    const DriveMapping& d = config.drives[i];
    FUZZ_CHECK(d.letter >= 'A' && d.letter <= 'Z' && d.letter != 'C');
    FUZZ_CHECK(terminated(d.hostDirectory));
  }
  // A negative hour skips the range check. 23:59 passes, 24:00 does not.
  if (config.eventDefined == 1 && config.eventHour >= 0) {
    FUZZ_CHECK(config.eventHour <= 23 && config.eventMinute >= 0 && config.eventMinute <= 59);
  }
  if (result == 1) FUZZ_CHECK(errorText[0] != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& boot = bootDirectory();
  // The static registers the handler once, on the first input. It must follow the bootDirectory()
  // call above: exit undoes things in reverse order, so the handler still finds the path string
  // alive.
  static const int removedAtExit = std::atexit([] { std::filesystem::remove_all(bootDirectory()); });
  (void)removedAtExit;
  std::string file = boot + "/CORVELLA.CFG";
  // Mode "wb" truncates, so a short input keeps no tail of a longer one before it.
  FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) std::abort();
  if (size) std::fwrite(data, 1, size, out);
  std::fclose(out);

  if (dosInit(boot.c_str()) != 0) std::abort();
  static Config config;
  static char errorText[errorTextBytes];
  // Both objects are static and outlive the call; without this reset one input's values would
  // reach the next, and a failure might not repeat from its own input.
  config = Config{};
  std::memset(errorText, 0, sizeof errorText);
  if (prepareTables(config, 0, errorText) != 0) std::abort();
  configSetStartupValues(config);
  std::strcpy(config.bootDirectory, "C:\\");
  // Counted from A as 0, so 2 is the C of the path above.
  config.bootDrive = 2;

  int first = readConfiguration(config, 1, errorText);
  checkConfig(config, errorText, first);
  // A successful read promises more than checkConfig asks, such as at least one user where that
  // accepts zero.
  if (first == 0) {
    bool speedValid = false;
    for (int32_t s : validSpeeds) speedValid = speedValid || s == config.baudRate;
    FUZZ_CHECK(speedValid);
    FUZZ_CHECK(config.comPort >= 1 && config.userCount >= 1);
    FUZZ_CHECK(config.startPath[1] == ':');
    // The operator's W command: the accounts, access rules, call event and log switch again.
    if (prepareTables(config, 1, errorText) != 0) std::abort();
    // The reload may return 0 or 1; either way the bounds must hold.
    checkConfig(config, errorText, readConfiguration(config, 0, errorText));
  }
  return 0;
}
