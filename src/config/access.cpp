#include "config/access.h"

#include <cstring>

#include "config/settings.h"
#include "platform/text.h"

namespace {

bool isDriveEntry(const AccessPath& entry) { return std::strlen(entry.path) == 2; }

int entryCount() {
  int last = settings.lastAccessPath < accessPathCapacity ? settings.lastAccessPath : accessPathCapacity - 1;
  return last + 1;
}

// A written directory that leads to resolvedDirectory.
bool leadsTo(const char* written, const char* resolvedDirectory) {
  DosTarget target;
  return dosTarget(written, &target) == 0 && target.isDir &&
         namesEqual(target.directory.c_str(), resolvedDirectory);
}

bool levelAllows(int16_t level) { return callerSecurityLevel() >= level; }

}  // namespace

int accessDriveAllowed(char letter) {
  char wanted = upperLetter(letter);
  for (int i = 0; i < entryCount(); ++i) {
    const AccessPath& entry = settings.accessPaths[i];
    if (isDriveEntry(entry) && upperLetter(entry.path[0]) == wanted) return levelAllows(entry.level);
  }
  return 1;
}

int accessPathAllowed(const char* dosDirectory) {
  if (namesEqual(dosDirectory, settings.startDirectory)) return 1;
  for (int i = 0; i < entryCount(); ++i) {
    const AccessPath& entry = settings.accessPaths[i];
    if (namesEqual(dosDirectory, entry.path)) return levelAllows(entry.level);
  }
  if (settings.defaultAccessLevel != -1) return levelAllows(settings.defaultAccessLevel);
  return 1;
}

int accessTargetAllowed(const char* resolvedDirectory) {
  if (namesEqual(resolvedDirectory, settings.startDirectory) ||
      leadsTo(settings.startDirectory, resolvedDirectory))
    return 1;
  // An entry that names the directory itself comes before one that only leads there: a link's
  // entry opens nothing that the target's own entry closes.
  for (int i = 0; i < entryCount(); ++i) {
    const AccessPath& entry = settings.accessPaths[i];
    if (!isDriveEntry(entry) && namesEqual(resolvedDirectory, entry.path)) return levelAllows(entry.level);
  }
  for (int i = 0; i < entryCount(); ++i) {
    const AccessPath& entry = settings.accessPaths[i];
    if (!isDriveEntry(entry) && leadsTo(entry.path, resolvedDirectory)) return levelAllows(entry.level);
  }
  if (settings.defaultAccessLevel != -1) return levelAllows(settings.defaultAccessLevel);
  return 1;
}

int accessRestricted() {
  for (int i = 0; i < entryCount(); ++i)
    if (!levelAllows(settings.accessPaths[i].level)) return 1;
  return settings.defaultAccessLevel != -1 && !levelAllows(settings.defaultAccessLevel) ? 1 : 0;
}

int accessLinksOpen(const DosTarget& target) {
  return target.isDir || target.links <= 1 || !accessRestricted() ? 1 : 0;
}

int accessTargetOpen(const DosTarget& target) {
  return accessTargetAllowed(target.directory.c_str()) && accessLinksOpen(target) ? 1 : 0;
}

int accessNameOpen(const char* dosPath) {
  DosTarget target;
  if (dosTarget(dosPath, &target) != 0) return 1;
  return accessTargetOpen(target);
}
