/*
 * Compares the caller's level with the levels of configured path entries to tell whether a drive,
 * directory or file is open to that caller. Drive and path questions compare text alone, while
 * target questions also follow where a written directory leads. File questions add a link-count
 * test to the directory's answer. The rules are only read here, and an earlier matching entry wins
 * over a later one.
 */
#include "config/access.h"

#include <cstring>

#include "config/settings.h"
#include "platform/text.h"

namespace {

bool isDriveEntry(const AccessPath& entry) { return std::strlen(entry.path) == 2; }

// lastAccessPath is an index, not a count: 2 gives three entries, -1 gives none and the loops are
// skipped. The cap keeps the loops inside accessPaths.
int entryCount(const AccessRules& rules) {
  int last = rules.config.lastAccessPath < accessPathCapacity ? rules.config.lastAccessPath : accessPathCapacity - 1;
  return last + 1;
}

// A written directory that leads to resolvedDirectory.
bool leadsTo(const char* written, const char* resolvedDirectory) {
  DosTarget target;
  return dosTarget(written, &target) == 0 && target.isDir &&
         namesEqual(target.directory.c_str(), resolvedDirectory);
}

bool levelAllows(const AccessRules& rules, int16_t level) { return rules.callerLevel >= level; }

}  // namespace

// A drive without an entry of its own is open; the default level is not consulted here.
int accessDriveAllowed(const AccessRules& rules, char letter) {
  char wanted = upperLetter(letter);
  for (int i = 0; i < entryCount(rules); ++i) {
    const AccessPath& entry = rules.config.accessPaths[i];
    if (isDriveEntry(entry) && upperLetter(entry.path[0]) == wanted) return levelAllows(rules, entry.level);
  }
  return 1;
}

int accessPathAllowed(const AccessRules& rules, const char* dosDirectory) {
  if (namesEqual(dosDirectory, rules.config.startDirectory)) return 1;
  for (int i = 0; i < entryCount(rules); ++i) {
    const AccessPath& entry = rules.config.accessPaths[i];
    if (namesEqual(dosDirectory, entry.path)) return levelAllows(rules, entry.level);
  }
  // A default of -1 means no default level, so an unlisted directory is open.
  if (rules.config.defaultAccessLevel != -1) return levelAllows(rules, rules.config.defaultAccessLevel);
  return 1;
}

int accessTargetAllowed(const AccessRules& rules, const char* resolvedDirectory) {
  if (namesEqual(resolvedDirectory, rules.config.startDirectory) ||
      leadsTo(rules.config.startDirectory, resolvedDirectory))
    return 1;
  // An entry that names the directory itself comes before one that only leads there: a link's
  // entry opens nothing that the target's own entry closes.
  for (int i = 0; i < entryCount(rules); ++i) {
    const AccessPath& entry = rules.config.accessPaths[i];
    // Two-character drive entries are passed over, as they count only for accessDriveAllowed.
    if (!isDriveEntry(entry) && namesEqual(resolvedDirectory, entry.path)) return levelAllows(rules, entry.level);
  }
  for (int i = 0; i < entryCount(rules); ++i) {
    const AccessPath& entry = rules.config.accessPaths[i];
    if (!isDriveEntry(entry) && leadsTo(entry.path, resolvedDirectory)) return levelAllows(rules, entry.level);
  }
  if (rules.config.defaultAccessLevel != -1) return levelAllows(rules, rules.config.defaultAccessLevel);
  return 1;
}

// One entry or default above the caller's level is enough, drive entries included.
int accessRestricted(const AccessRules& rules) {
  for (int i = 0; i < entryCount(rules); ++i)
    if (!levelAllows(rules, rules.config.accessPaths[i].level)) return 1;
  return rules.config.defaultAccessLevel != -1 && !levelAllows(rules, rules.config.defaultAccessLevel) ? 1 : 0;
}

// The link count doesn't tell where a file's other names are, so a file with two links is refused
// to a caller who is shut out anywhere, even if its own directory is open.
int accessLinksOpen(const AccessRules& rules, const DosTarget& target) {
  return target.isDir || target.links <= 1 || !accessRestricted(rules) ? 1 : 0;
}

int accessTargetOpen(const AccessRules& rules, const DosTarget& target) {
  return accessTargetAllowed(rules, target.directory.c_str()) && accessLinksOpen(rules, target) ? 1 : 0;
}

int accessNameOpen(const AccessRules& rules, const char* dosPath) {
  DosTarget target;
  // A name that does not resolve counts as open, so 1 is no proof that the target exists.
  if (dosTarget(dosPath, &target) != 0) return 1;
  return accessTargetOpen(rules, target);
}
