// The access rules of the configuration for the caller of the moment: a level per listed drive
// and directory, a default level for every other directory, and the start directory, which is
// always open. Access is decided by where a name leads: a link grants nothing its target
// denies.
#pragma once
#include "platform/dosfs.h"

// The drive rule for a drive letter (either case); an empty access list allows every drive.
int accessDriveAllowed(char letter);
// The path rule for a directory as it is written ("C:\FILES"; the whole text, any case).
int accessPathAllowed(const char* dosDirectory);
// The path rule for a directory as it really is (a DosTarget's directory): the start directory
// and the listed directories count also by where they lead.
int accessTargetAllowed(const char* resolvedDirectory);
// 1 when the rules close some drive or directory to the caller.
int accessRestricted();
// 1 unless target is a file with more than one name while anything is closed to the caller:
// its other names may stand in a closed directory, and no path tells that.
int accessLinksOpen(const DosTarget& target);
// 1 when the caller may take the file or enter the directory that target describes: its
// directory passes accessTargetAllowed and accessLinksOpen holds.
int accessTargetOpen(const DosTarget& target);
// accessTargetOpen for what dosPath leads to; 1 when nothing is there.
int accessNameOpen(const char* dosPath);
