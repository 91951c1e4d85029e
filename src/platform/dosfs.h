// DOS drives, paths and files on the host's file system. C: is the boot directory; DRIVE: lines
// map further letters. Paths are DOS paths; names match without regard to case; nothing leaves
// a drive's host directory.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

constexpr uint8_t dosAttrReadOnly = 0x01;
constexpr uint8_t dosAttrHidden = 0x02;
constexpr uint8_t dosAttrSystem = 0x04;
constexpr uint8_t dosAttrDirectory = 0x10;
constexpr uint8_t dosAttrArchive = 0x20;

struct DosDrive {
  char letter;             // 'A'..'Z'
  std::string hostRoot;    // absolute host directory
  std::string currentDir;  // DOS path below the root, "" for the root, e.g. "FILES\\NEW"
};

// Starts the drive table: C: is bootHostDirectory, current drive C:, at its root.
int dosInit(const char* bootHostDirectory);
// Maps a further drive letter: 0 ok, -1 bad letter or no such directory.
int dosMapDrive(char letter, const char* hostDirectory);
// Pure: the host path of a DOS path, given the drive table and the current drive. 0 or -1.
int dosResolve(const char* dosPath, std::string* hostPath);

int dosGetDrive();                   // 0 = A:
int dosSetDrive(int drive);          // 0 when that drive exists and is now current, else -1
int dosDriveExists(int drive);
// "C:\FILES" (drive, colon, backslash, path) of the current drive; -1 when longer than size - 1.
int dosGetCwd(char* buffer, int size);
int dosChdir(const char* dosPath);   // 0 or -1; a drive in the path changes that drive's directory

FILE* dosOpen(const char* dosPath, const char* mode);  // fopen semantics; creates upper-case names
int dosExists(const char* dosPath);  // 1 when a file of that name can be opened for reading
int dosRemove(const char* dosPath);  // 0 or -1
int dosRename(const char* fromDosPath, const char* toDosPath);  // 0 or -1

struct DosFind {
  char name[13];      // 8.3, upper case
  uint8_t attribute;
  int32_t size;
  // search state
  int index;
  void* state;
};
// Searches the current directory for "*.*"; entries whose attribute has hidden, system or
// directory bits not in attributeMask are skipped (as DOS does). Name order. 0 found, -1 none.
int dosFindFirst(const char* pattern, uint8_t attributeMask, DosFind* find);
int dosFindNext(DosFind* find);
void dosFindClose(DosFind* find);
