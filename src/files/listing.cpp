#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config/access.h"
#include "config/hostfiles.h"
#include "config/settings.h"
#include "files/commands.h"
#include "line/call.h"
#include "line/dualconsole.h"
#include "platform/dosfs.h"
#include "platform/text.h"
#include "serial/serial.h"
#include "services/prompts.h"

namespace {

constexpr int directoriesPerLine = 5;
constexpr int filesPerLine = 3;
constexpr int directoryPageLines = 20;  // a question after more lines than this
constexpr int fileSectionRoomLines = 17;
constexpr int filePageLines = 20;
constexpr int shortNameChars = 8;  // shorter names get a second tab (directories) or a tab (files)
constexpr int fileNameWidth = 12;
constexpr int32_t closingPauseMs = 120000;

// The directory lines; false when the caller said stop.
bool listSubDirectories(Call& call, DosFind* find, int* lines) {
  bool done = false;
  while (!done) {
    char line[128] = "\t";
    int names = 0;
    while (names < directoriesPerLine && !done) {
      // Only a bare directory attribute counts; an archive or read-only bit marks no sub-directory.
      if (find->attribute == dosAttrDirectory) {
        std::strcat(line, find->name);
        if (names < directoriesPerLine - 1) {
          std::strcat(line, "\t");
          if (std::strlen(find->name) < shortNameChars) std::strcat(line, "\t");
        }
        ++names;
      }
      done = dosFindNext(find) != 0;
    }
    std::strcat(line, "\r\n");
    showText(call, line);
    ++*lines;
    if (*lines > directoryPageLines) {
      if (askContinue(call) != 0) {
        if (!done) dosFindClose(find);
        return false;
      }
      *lines = 0;
    }
  }
  return true;
}

// One file entry as it stands in a file line.
void appendFileEntry(char* line, const DosFind& find, int column) {
  char entry[64];
  size_t nameLength = std::strlen(find.name);
  int used;
  if (nameLength < size_t(shortNameChars)) {
    used = std::snprintf(entry, sizeof entry, "%s\t    ", find.name);
  } else {
    used = std::snprintf(entry, sizeof entry, "%-*s", fileNameWidth, find.name);
  }
  used += std::snprintf(entry + used, sizeof entry - used, "  %ld", long(find.size));
  if (find.size >= 0 && find.size <= 9) std::strcat(entry, " ");
  if (column < filesPerLine - 1) std::strcat(entry, "\t");
  std::strcat(line, entry);
}

// What the file section leaves out, gathered once for a listing: the host's own files under
// any other name than their own in the boot directory, and files the caller could not take by
// their name because of where they lead.
struct Unlisted {
  std::vector<DosFileId> hostFiles;
  std::string bootDirectory;                   // where the boot directory really is
  std::map<std::string, bool> openDirectories;  // accessTargetAllowed, asked once a directory
};

void gatherUnlisted(Call& call, Unlisted* u) {
  hostFileIds(*call.config, &u->hostFiles);
  DosTarget boot;
  if (dosTarget(call.config->bootDirectory, &boot) == 0) u->bootDirectory = boot.directory;
}

bool unlisted(Call& call, const DosFind& find, Unlisted* u) {
  if (isUnlistedFile(call, find.name)) return true;
  const DosTarget& target = find.target;
  bool ownEntry = hostFileNamed(*call.config, find.name) && namesEqual(target.directory.c_str(), u->bootDirectory.c_str());
  if (!ownEntry && std::find(u->hostFiles.begin(), u->hostFiles.end(), target.id) != u->hostFiles.end())
    return true;
  auto known = u->openDirectories.find(target.directory);
  if (known == u->openDirectories.end())
    known = u->openDirectories.emplace(target.directory, accessTargetAllowed(callAccessRules(call), target.directory.c_str()) != 0).first;
  return !known->second || !accessLinksOpen(callAccessRules(call), target);
}

// The result of a directory search step after moving past the files no caller is shown.
int skipUnlisted(Call& call, DosFind* find, int result, Unlisted* u) {
  while (result == 0 && unlisted(call, *find, u)) result = dosFindNext(find);
  return result;
}

// The file section, up to its end or the caller's stop.
void listFiles(Call& call, int* lines) {
  showText(call, "\n  Files : ");
  newLine(call, 1, 0);
  *lines += 2;
  Unlisted hidden;
  gatherUnlisted(call, &hidden);
  DosFind find;
  if (skipUnlisted(call, &find, dosFindFirst("*.*", 0, &find), &hidden) != 0) {
    newLine(call, 2, 0);
    return;
  }
  bool done = false;
  while (!done) {
    char line[160] = "\t";
    for (int column = 0; column < filesPerLine && !done; ++column) {
      appendFileEntry(line, find, column);
      done = skipUnlisted(call, &find, dosFindNext(&find), &hidden) != 0;
    }
    std::strcat(line, "\r\n");
    showText(call, line);
    ++*lines;
    if (*lines > filePageLines) {
      if (!call.localLogon) serialPurgeInput(call.port);
      if (askContinue(call) != 0) {
        if (!done) dosFindClose(&find);
        return;
      }
      *lines = 0;
    }
  }
}

}  // namespace

void listDirectory(Call& call) {
  char heading[128];
  newLine(call, 3, 0);
  std::snprintf(heading, sizeof heading, "  Directory for %s\r\n\n", call.currentDirectory);
  showText(call, heading);
  showText(call, "  Sub-Directories : ");
  newLine(call, 1, 0);

  int lines = 0;
  DosFind find;
  if (dosFindFirst("*.*", dosAttrDirectory, &find) == 0 && listSubDirectories(call, &find, &lines)) {
    bool goOn = true;
    if (lines > fileSectionRoomLines) {
      if (askContinue(call) != 0) {
        goOn = false;
      } else {
        lines = 0;
      }
    }
    if (goOn) listFiles(call, &lines);
  }

  if (!call.localLogon) serialPurgeInput(call.port);
  if (!call.expertMode) pressEnterToContinue(call, closingPauseMs);
}
