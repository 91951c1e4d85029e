// The access rules of the configuration for one caller: a level per listed drive
// and directory, a default level for every other directory, and the start directory, which is
// always open. Access is decided by where a name leads: a link grants nothing its target
// denies.
#pragma once
#include <cstdint>

#include "platform/dosfs.h"

struct Config;

// The rules of a configuration as they apply to one caller.
struct AccessRules {
  const Config& config;
  int16_t callerLevel;  // the caller's security level
};

// The drive rule for a drive letter (either case); an empty access list allows every drive.
int accessDriveAllowed(const AccessRules& rules, char letter);
// The path rule for a directory as it is written ("C:\FILES"; the whole text, any case).
int accessPathAllowed(const AccessRules& rules, const char* dosDirectory);
// The path rule for a directory as it really is (a DosTarget's directory): the start directory
// and the listed directories count also by where they lead.
int accessTargetAllowed(const AccessRules& rules, const char* resolvedDirectory);
// 1 when the rules close some drive or directory to the caller.
int accessRestricted(const AccessRules& rules);
// 1 unless target is a file with more than one name while anything is closed to the caller:
// its other names may stand in a closed directory, and no path tells that.
int accessLinksOpen(const AccessRules& rules, const DosTarget& target);
// 1 when the caller may take the file or enter the directory that target describes: its
// directory passes accessTargetAllowed and accessLinksOpen holds.
int accessTargetOpen(const AccessRules& rules, const DosTarget& target);
// accessTargetOpen for what dosPath leads to; 1 when nothing is there.
int accessNameOpen(const AccessRules& rules, const char* dosPath);
