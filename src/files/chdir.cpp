/*
 * Moves the caller to another drive or directory and returns them to where they stood when the
 * move fails or is refused. The command handler takes the path from the typed line or a prompt and
 * hands it to changeToPath, which moves first and judges the arrival afterwards, since the path
 * rule works on the DOS layer's current directory. The Place filled on the way is what a refused
 * move is undone from. Only an accepted move updates currentDirectory and currentDrive in the
 * Call, so until then currentDirectory still names the place to return to.
 */
#include "files/chdir.h"

#include <cctype>
#include <cstring>
#include <string>

#include "config/access.h"
#include "config/settings.h"
#include "files/commands.h"
#include "line/call.h"
#include "line/dualconsole.h"
#include "platform/dosfs.h"
#include "services/prompts.h"

namespace {

constexpr int levelCommandOff = 10;  // a chdirLevel above this switches C off
constexpr int pathChars = 63;
constexpr int32_t pathPromptMs = 60000;
constexpr int32_t closingPauseMs = 120000;
constexpr int currentDirectoryChars = 62;

enum ChangeFailure {
  invalidDrive = 1,
  driveUnreachable = 2,
  drivePathMissing = 3,
  pathMissing = 4,
  accessRefused = 5,
};

const char* failureText(int failure) {
  switch (failure) {
    case invalidDrive: return "\t\t\tInvalid Drive specification!";
    case driveUnreachable: return "\t\t\t\tUnable to access drive!";
    case drivePathMissing: return "\t\t\tUnable to access path!";
    case pathMissing: return "\t\tDirectory change failed - path not found!";
    default: return "\tSorry - insufficient security to access new path";
  }
}

// Where the caller stood before the command: the drive of currentDirectory and, so that a refused
// move leaves no trace there either, the directory of the drive that the move touched.
struct Place {
  int drive;
  int touchedDrive = -1;
  std::string touchedDirectory;
};

// Must run before the drive is entered, while its current directory is still the old one. Nothing
// is kept for the caller's own drive, since currentDirectory already covers it. Drive 2 with GAMES
// current is kept as C:\GAMES.
void rememberDrive(Place* place, int drive) {
  if (!dosDriveExists(drive) || drive == place->drive) return;
  place->touchedDrive = drive;
  place->touchedDirectory = std::string(1, char('A' + drive)) + ":\\" +
                            dosCurrentTable().drives[drive].currentDir;
}

// Resets the touched drive's directory first and selects the caller's drive last, so that the
// calls end on that drive.
void restorePlace(Call& call, const Place& place) {
  if (place.touchedDrive >= 0) dosChdir(place.touchedDirectory.c_str());
  dosChdir(call.currentDirectory);
  dosSetDrive(place.drive);
}

int failChange(Call& call, const Place& place, int failure) {
  restorePlace(call, place);
  newLine(call, 2, 1);
  showText(call, failureText(failure));
  newLine(call, 2, 0);
  return -1;
}

// 0 when the move was made, else the failure.
int moveTo(Call& call, const char* path, Place* place) {
  if (path[0] != 0 && path[1] == ':') {
    char letter = char(std::toupper((unsigned char)path[0]));
    if (letter < 'A' || letter > 'Z') return invalidDrive;
    if (call.config->lastAccessPath >= 0 && !driveAllowed(call, letter)) return accessRefused;
    int drive = letter - 'A';
    rememberDrive(place, drive);
    // The drive is read back because a zero result alone is not taken as proof of the switch.
    if (dosSetDrive(drive) != 0 || dosGetDrive() != drive) return driveUnreachable;
    // "D:" alone, or with a relative rest, keeps the drive's own current directory.
    if (path[2] == '\\' && dosChdir(path) != 0) return drivePathMissing;
  } else if (dosChdir(path) != 0) {
    return pathMissing;
  }
  return 0;
}

}  // namespace

bool driveAllowed(const Call& call, char letter) { return accessDriveAllowed(callAccessRules(call), letter) != 0; }

// The directory as it is named and, so that a link grants nothing its target denies, where it
// really is.
bool pathAllowed(const Call& call) {
  char current[256];
  if (dosGetCwd(current, sizeof current) != 0 || !accessPathAllowed(callAccessRules(call), current)) return false;
  DosTarget where;
  return dosTarget(current, &where) == 0 && accessTargetAllowed(callAccessRules(call), where.directory.c_str());
}

int changeToPath(Call& call, const char* path) {
  Place place;
  place.drive = std::toupper((unsigned char)call.currentDirectory[0]) - 'A';
  int failure = moveTo(call, path, &place);
  char current[currentDirectoryChars + 1];
  if (failure == 0 && dosGetCwd(current, sizeof current) != 0) {
    // A directory whose name does not fit currentDirectory cannot be the caller's.
    failure = path[1] == ':' ? drivePathMissing : pathMissing;
  }
  // Checked after the move, so a relative path such as .. is judged by the directory it reached,
  // not by its spelling.
  if (failure == 0 && !pathAllowed(call)) failure = accessRefused;
  if (failure != 0) return failChange(call, place, failure);
  // The copy below leaves out the ending zero, which this clearing supplies.
  std::memset(call.currentDirectory, 0, sizeof call.currentDirectory);
  std::memcpy(call.currentDirectory, current, std::strlen(current));
  call.currentDrive = int16_t(dosGetDrive());
  return 0;
}

void changeDirectoryCommand(Call& call) {
  if (call.config->chdirLevel > levelCommandOff) {
    newLine(call, 4, 1);
    showText(call, "\t\tChange Directory function not enabled by SysOp");
    newLine(call, 2, 0);
  } else if (callerSecurityLevel(call) < call.config->chdirLevel) {
    newLine(call, 4, 1);
    showText(call, "\tSorry - You do not have permission to Change Directories");
    newLine(call, 2, 0);
  } else {
    char path[pathChars + 1];
    std::memset(path, 0, sizeof path);
    // A bare C prompts; C GAMES is seven characters long, so its path is taken from index 2.
    if (std::strlen(call.response) > 2) {
      takeCommandArgument(call, call.response, path, 2, pathChars);
    } else {
      newLine(call, 3, 0);
      showText(call, " Enter new path : ");
      if (call.localLogon) {
        readLocalLine(*call.screen, pathChars, path, 1);
      } else if (readLine(call, pathChars, path, echoPlain, pathPromptMs) != 0) {
        // Whatever was typed before a failed read is dropped, so it cannot be taken for a path.
        path[0] = 0;
      }
    }
    if (path[0] == 0) {
      newLine(call, 1, 0);
    } else {
      // The path ends at its first blank: GAMES OLD becomes GAMES.
      char* blank = std::strchr(path, ' ');
      if (blank) *blank = 0;
      // A failure needs no message here, as failChange has already shown the reason.
      if (changeToPath(call, path) == 0) {
        newLine(call, 3, 0);
        showText(call, "\t\tDirectory change successful");
        newLine(call, 2, 0);
      }
    }
  }
  if (!call.expertMode) pressEnterToContinue(call, closingPauseMs);
  call.response[0] = 0;
}
