/*
 * Tells the host's own files from others in two ways, by name and by identity. The name test is
 * the base: the identity test scans the boot directory, collects the ids of the entries whose
 * names pass, and looks for the asked file's id among them. That list is built anew on each
 * hostFileIs call.
 */
#include "config/hostfiles.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "config/strings.h"
#include "platform/dosfs.h"

namespace {

// CORVELLA.MSG is a mail file being saved.
const char* const hostFileNames[] = {"CORVELLA.CFG", "CORVELLA.LOG", "CORVELLA.TMP", "CORVELLA.NEW",
                                     "CORVELLA.MRG", "CORVELLA.MSG", "SSHHOST.KEY"};
const char* const hostFileExtensions[] = {"CV", "BAT"};

// The boot directory's DOS path with its separator, e.g. "C:\".
std::string bootPrefix(const Config& config) {
  // The default must come before back(), which an empty string does not allow; "C:\HOST" becomes
  // "C:\HOST\".
  std::string boot = config.bootDirectory;
  if (boot.empty()) boot = "C:\\";
  if (boot.back() != '\\') boot += '\\';
  return boot;
}

// The working copies and merge files of nodes 2 and up: CORVELLA.T02, CORVELLA.M02, ...
bool nodeLogFile(const char* name) {
  char base[10], extension[4];
  // Twelve characters are the nine of "CORVELLA." and three more, so both fixed-size copies stay
  // inside name and the second brings its terminating null along.
  if (std::strlen(name) != 12) return false;
  std::memcpy(base, name, 9);
  base[9] = 0;
  std::memcpy(extension, name + 9, 4);
  return namesEqual(base, "CORVELLA.") && (extension[0] == 'T' || extension[0] == 't' || extension[0] == 'M' ||
                                           extension[0] == 'm') &&
         std::isdigit((unsigned char)extension[1]) && std::isdigit((unsigned char)extension[2]);
}

}  // namespace

int hostFileNamed(const Config& config, const char* name) {
  for (const char* hostName : hostFileNames)
    if (namesEqual(name, hostName)) return 1;
  if (nodeLogFile(name)) return 1;
  if (config.sshKeyFile[0] && namesEqual(name, config.sshKeyFile)) return 1;  // SSHKEY:
  if (config.webCertFile[0] && namesEqual(name, config.webCertFile)) return 1;  // WEBTLS:
  if (config.webKeyFile[0] && namesEqual(name, config.webKeyFile)) return 1;
  // The last dot counts: "A.B.BAT" is judged by "BAT", whatever stands before it.
  const char* dot = nullptr;
  for (const char* p = name; *p; ++p)
    if (*p == '.') dot = p;
  if (!dot) return 0;
  for (const char* extension : hostFileExtensions)
    if (namesEqual(dot + 1, extension)) return 1;
  return 0;
}

void hostFileIds(const Config& config, std::vector<DosFileId>* ids) {
  ids->clear();
  // The boot directory's own entries by those names, whatever they are links to.
  std::string boot = bootPrefix(config);
  DosFind find;
  std::string pattern = boot + "*.*";
  // The search runs until it fails, so it needs no dosFindClose; leaving the loop early would.
  for (int r = dosFindFirst(pattern.c_str(), dosAttrReadOnly | dosAttrHidden | dosAttrSystem, &find);
       r == 0; r = dosFindNext(&find))
    if (hostFileNamed(config, find.name)) ids->push_back(find.target.id);
}

int hostFileIs(const Config& config, const char* dosPath) {
  DosFileId id;
  // 0 also covers a path whose id cannot be had.
  if (dosFileId(dosPath, &id) != 0) return 0;
  std::vector<DosFileId> ids;
  hostFileIds(config, &ids);
  for (const DosFileId& other : ids)
    if (other == id) return 1;
  return 0;
}
