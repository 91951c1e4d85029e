// DOS drives, paths and files on the host's file system. C: is the boot directory; DRIVE: lines
// map further letters. Paths are DOS paths; names match without regard to case; nothing leaves
// a drive's host directory.
//
// Failures leave the reason in errno (ENOENT, ENOTDIR, EEXIST, EACCES, EXDEV, EINVAL, ...), the
// system error number of the host; strerror gives its text.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

constexpr uint8_t dosAttrReadOnly = 0x01;
constexpr uint8_t dosAttrHidden = 0x02;
constexpr uint8_t dosAttrSystem = 0x04;
constexpr uint8_t dosAttrDirectory = 0x10;
constexpr uint8_t dosAttrArchive = 0x20;

constexpr int dosDriveCount = 26;

struct DosDrive {
  char letter = 0;         // 'A'..'Z'; 0 when the letter is not mapped
  std::string hostRoot;    // absolute host directory, symbolic links resolved
  std::string currentDir;  // DOS path below the root, "" for the root, e.g. "FILES\\NEW"
  // The host entry names behind currentDir, one per level, so that a directory entered by an
  // exact-case name stays that directory.
  std::vector<std::string> currentHostNames;
};

struct DosTable {
  DosDrive drives[dosDriveCount];  // index 0 = A:
  int currentDrive = -1;
};

// One level of a DOS path: the DOS name (upper case) and the host spelling to prefer when
// several host entries carry that name (what was typed, or the entry entered before).
struct DosPathName {
  std::string dosName;
  std::string preferred;
};

// A DOS path made absolute: the drive and the names below its root ("." and ".." applied).
struct DosLocation {
  int drive = -1;
  std::vector<DosPathName> names;
};

// Pure: the drive and the absolute names of a DOS path, given a table. 0, or -1 for an
// unmapped drive, ".." above a root, an empty level or a name that is no DOS name.
int dosMapPath(const DosTable& table, const char* dosPath, DosLocation* out);
// "C:\" or "C:\FILES\NEW".
std::string dosLocationText(const DosLocation& location);
// 1 when name (any case) is an 8.3 name a DOS directory can hold, or a hidden name such as
// ".PROFILE" (a dot and up to 8 name characters); "." and ".." are not names.
int dosValidName(const char* name);

// Starts the drive table: C: is bootHostDirectory, current drive C:, at its root. 0 or -1.
int dosInit(const char* bootHostDirectory);
// dosInit with the directory the process was started in.
int dosInitFromProcessCwd();
// Maps a further drive letter (not C:) at its root: 0 ok, -1 bad letter or no such directory.
int dosMapDrive(char letter, const char* hostDirectory);
// The table as it stands (for tests and diagnostics).
const DosTable& dosCurrentTable();

// The host path of an existing file or directory. 0, or -1 when there is none.
int dosResolve(const char* dosPath, std::string* hostPath);
// The host path for an external program: that of the existing entry, or for a name not yet
// there the path at which the host would create it (upper case, in an existing directory;
// -1 when something the search does not show stands there).
int dosHostPath(const char* dosPath, std::string* hostPath);
// What a file is, whatever its names: hard links and symbolic links to it share it.
struct DosFileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const DosFileId& o) const { return device == o.device && inode == o.inode; }
};
// The identity of the existing file that dosPath finds (links followed). 0, or -1.
int dosFileId(const char* dosPath, DosFileId* id);
// The identity of an open file. 0, or -1.
int dosStreamFileId(FILE* stream, DosFileId* id);
// The identity of the file at a host path (relative: to the boot directory). 0, or -1.
int dosHostFileId(const char* hostPath, DosFileId* id);
// Where an existing entry leads, links followed (never out of its drive): the DOS directory
// that holds the file it stands for, or for a directory that directory itself, e.g.
// "C:\PRIV" for a link C:\FILES\L_PRIV.TXT -> ../PRIV/PRIV.TXT. Names on the way that are no
// DOS names are kept as they stand, in upper case.
struct DosTarget {
  std::string directory;
  bool isDir = false;
  uint32_t links = 0;  // a file's names in the file system (hard links), 1 for most
  DosFileId id;
};
int dosTarget(const char* dosPath, DosTarget* out);
// The name of the existing entry that dosPath finds, as it stands on disk (case preserved).
int dosEntryName(const char* dosPath, std::string* name);
// The host directory of the current drive and directory (to start a child process in).
int dosCurrentHostDir(std::string* hostDir);

int dosGetDrive();                   // 0 = A:
int dosSetDrive(int drive);          // 0 when that drive exists and is now current, else -1
int dosDriveExists(int drive);       // 1 or 0
// "C:\FILES" (drive, colon, backslash, path) of the current drive; -1 when longer than size - 1.
int dosGetCwd(char* buffer, int size);
int dosChdir(const char* dosPath);   // 0 or -1; a drive in the path changes that drive's directory

// fopen semantics ("r", "w", "a", with "+", "b" or "t"); "w" and "a" of a new name create the
// upper-case name; of an existing name in another case they open that entry. "x" with "w" only
// creates: a name that exists in any case, or that another process creates first, fails with
// EEXIST. nullptr on failure.
FILE* dosOpen(const char* dosPath, const char* mode);
int dosExists(const char* dosPath);  // 1 when a file of that name can be opened for reading
int dosRemove(const char* dosPath);  // deletes a file: 0 or -1
// Renames a file or directory within one drive; the new name must not exist. 0 or -1.
int dosRename(const char* fromDosPath, const char* toDosPath);
// Renames a file over toDosPath in one step, replacing it when it exists. 0 or -1.
int dosReplace(const char* fromDosPath, const char* toDosPath);
// Makes what was written to stream durable without closing it (flush, then sync). 0 or -1.
int dosCommit(FILE* stream);
// Appends the rest of from (from its position to its end) to to in large blocks; both streams
// stand at their ends afterwards.
// 0, or -1 on a read or write error.
int dosCopyRest(FILE* from, FILE* to);

struct DosFindEntry {
  char name[13];
  uint8_t attribute;
  int32_t size;
  DosTarget target;  // where the entry leads; empty directory for "." and ".."
};

struct DosFind {
  char name[13];      // 8.3, upper case
  uint8_t attribute;
  int32_t size;
  DosTarget target;
  // search state
  int index = 0;
  std::vector<DosFindEntry> entries;
};
// Searches a directory ("*.*", or "SUB\*.*", wildcards * and ? in the last level); entries
// whose attribute has hidden, system or directory bits not in attributeMask are skipped (as
// DOS does). Name order; below a root "." and ".." come first. 0 found, -1 none.
int dosFindFirst(const char* pattern, uint8_t attributeMask, DosFind* find);
int dosFindNext(DosFind* find);
// Ends a search early; a search that has run to its end needs no close.
void dosFindClose(DosFind* find);
