// The configuration reader with a whole CORVELLA.CFG: the input is the file. A first read, and
// when it succeeds a reload of the same file; the settings must stay within their fields.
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
#include "screen/console.h"

namespace {

const int32_t validSpeeds[] = {300, 1200, 2400, 4800, 7200, 9600, 14400, 19200, 38400};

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

void checkSettings(int result) {
  FUZZ_CHECK(result == 0 || result == 1);
  FUZZ_CHECK(settings.userCount >= 0 && settings.userCount <= accountCapacity);
  FUZZ_CHECK(settings.lastAccessPath >= -1 && settings.lastAccessPath < accessPathCapacity);
  FUZZ_CHECK(settings.lastExternal >= -1 && settings.lastExternal < externalCapacity);
  FUZZ_CHECK(settings.driveCount >= 0 && settings.driveCount <= driveCapacity);
  FUZZ_CHECK(terminated(settings.initCommand) && terminated(settings.resetCommand));
  FUZZ_CHECK(terminated(settings.hangupCommand) && terminated(settings.startDirectory));
  FUZZ_CHECK(terminated(settings.device) && terminated(settings.errorText));
  FUZZ_CHECK(terminated(settings.currentDirectory) && terminated(settings.bootDirectory));
  for (const UserAccount& a : settings.accounts) {
    FUZZ_CHECK(terminated(a.firstName) && terminated(a.lastName));
    FUZZ_CHECK(terminated(a.password) && terminated(a.mailName));
  }
  for (int i = 0; i < settings.userCount; ++i) {
    const UserAccount& a = settings.accounts[i];
    FUZZ_CHECK(a.securityLevel >= 0 && a.securityLevel <= 10);
    FUZZ_CHECK(a.firstName[0] && a.lastName[0] && a.password[0] && a.mailName[0]);
  }
  for (const AccessPath& p : settings.accessPaths) FUZZ_CHECK(terminated(p.path));
  for (int i = 0; i <= settings.lastAccessPath; ++i)
    FUZZ_CHECK(settings.accessPaths[i].level >= 0 && settings.accessPaths[i].level <= 10);
  for (const ExternalProtocol& e : settings.externals) {
    FUZZ_CHECK(terminated(e.name) && terminated(e.uploadBatch) && terminated(e.downloadBatch));
  }
  for (int i = 0; i < settings.driveCount; ++i) {
    const DriveMapping& d = settings.drives[i];
    FUZZ_CHECK(d.letter >= 'A' && d.letter <= 'Z' && d.letter != 'C');
    FUZZ_CHECK(terminated(d.hostDirectory));
  }
  if (settings.eventDefined == 1 && settings.eventHour >= 0) {
    FUZZ_CHECK(settings.eventHour <= 23 && settings.eventMinute >= 0 && settings.eventMinute <= 59);
  }
  if (result == 1) FUZZ_CHECK(settings.errorText[0] != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& boot = bootDirectory();
  static const int removedAtExit = std::atexit([] { std::filesystem::remove_all(bootDirectory()); });
  (void)removedAtExit;
  std::string file = boot + "/CORVELLA.CFG";
  FILE* out = std::fopen(file.c_str(), "wb");
  if (!out) std::abort();
  if (size) std::fwrite(data, 1, size, out);
  std::fclose(out);

  if (dosInit(boot.c_str()) != 0) std::abort();
  std::memset(&settings, 0, sizeof settings);
  if (prepareTables(0) != 0) std::abort();
  settingsSetStartupValues();
  std::strcpy(settings.bootDirectory, "C:\\");
  settings.bootDrive = 2;
  consoleReset();

  int first = readConfiguration(1);
  checkSettings(first);
  if (first == 0) {
    bool speedValid = false;
    for (int32_t s : validSpeeds) speedValid = speedValid || s == settings.baudRate;
    FUZZ_CHECK(speedValid);
    FUZZ_CHECK(settings.comPort >= 1 && settings.userCount >= 1);
    FUZZ_CHECK(settings.currentDirectory[1] == ':');
    // The operator's W command: the accounts, access rules, call event and log switch again.
    if (prepareTables(1) != 0) std::abort();
    checkSettings(readConfiguration(0));
  }
  return 0;
}
