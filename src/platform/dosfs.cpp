/*
 * Serves DOS paths from host directories, each drive letter standing for one host directory as its
 * root. A path goes through two stages: dosMapPath turns the text into a drive and a list of level
 * names without touching the disk, then locate matches those levels, without regard to case,
 * against the real directory listings. The public calls then act on the host path that comes out.
 * They share one drive table holding the current drive and each drive's current directory. dosInit
 * must run before other drives are mapped, because it replaces the whole table.
 */
#include "platform/dosfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/io.h"
#include "platform/text.h"

namespace {

// A slot is indexed by letter minus 'A', and a slot whose letter is 0 is no drive.
DosTable table;

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The test for 0 is needed because strchr finds the terminator of its own string. Dots, spaces,
// wildcards and bytes above 127 are refused.
bool isNameChar(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= '0' && c <= '9') return true;
  return c != 0 && std::strchr("!#$%&'()-@^_`{}~", c) != nullptr;
}

// An empty range passes, so callers check the length themselves.
bool allNameChars(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!isNameChar(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

std::string upper(const std::string& s) {
  std::string r = s;
  for (char& c : r) c = upperLetter(c);
  return r;
}

// The root is a special case because joining it plainly would give "//name".
std::string joinHost(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The names in a host directory, without "." and "..".
bool readHostNames(const std::string& dir, std::vector<std::string>* names) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return false;
  while (dirent* e = readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names->push_back(e->d_name);
  }
  return true;
}

// A host entry as the DOS side sees it.
struct HostEntry {
  std::string hostName;
  std::string dosName;
  std::string entryPath;  // the directory entry itself (a link stays a link)
  std::string realPath;   // what it stands for, links resolved
  bool isDir = false;
  bool readOnly = false;
  // Stays 0 for a directory.
  int64_t size = 0;
  uint32_t links = 0;
  DosFileId id;
};

// The DOS path of a host path inside a drive's root (both with links resolved).
std::string dosTextOf(const DosDrive& drive, const std::string& real) {
  // With the root /srv/bbs, the path /srv/bbs/files/new gives C:\FILES\NEW: the +1 skips the slash
  // after the root. A path equal to the root leaves rest empty and gives C:\. The root "/" already
  // ends in its slash, so there one character is cut.
  std::string rest;
  if (drive.hostRoot == "/") rest = real.size() > 1 ? real.substr(1) : std::string();
  else if (real.size() > drive.hostRoot.size()) rest = real.substr(drive.hostRoot.size() + 1);
  for (char& c : rest)
    if (c == '/') c = '\\';
  return std::string(1, drive.letter) + ":\\" + upper(rest);
}

// The directory a visible entry leads to: its own real path for a directory, else the one of
// the directory that holds its file.
std::string targetDirectory(const DosDrive& drive, const std::string& realPath, bool isDir) {
  if (isDir) return dosTextOf(drive, realPath);
  // A slash at position 0 means the file lies directly in "/", where the substring would be empty.
  size_t slash = realPath.rfind('/');
  return dosTextOf(drive, slash == 0 || slash == std::string::npos ? "/" : realPath.substr(0, slash));
}

// Fills e for hostName in dirReal when it is visible: a regular file or a directory, and, for a
// symbolic link, one whose target exists inside the drive.
bool visibleEntry(const std::string& dirReal, const std::string& hostName,
                  const std::string& rootReal, HostEntry* e) {
  e->hostName = hostName;
  e->dosName = upper(hostName);
  e->entryPath = joinHost(dirReal, hostName);
  struct stat st;
  // lstat, not stat, so that a link is recognised as one before it is followed.
  if (lstat(e->entryPath.c_str(), &st) != 0) return false;
  e->realPath = e->entryPath;
  if (S_ISLNK(st.st_mode)) {
    // The target is resolved and held against the root before its status is read. The stat below
    // then overwrites st, so type, size, link count and id describe the target, while entryPath
    // still names the link.
    e->realPath = ioRealPath(e->entryPath);
    if (e->realPath.empty() || !ioPathInside(e->realPath, rootReal)) return false;
    if (stat(e->realPath.c_str(), &st) != 0) return false;
  }
  e->links = uint32_t(st.st_nlink);
  e->id.device = uint64_t(st.st_dev);
  e->id.inode = uint64_t(st.st_ino);
  if (S_ISDIR(st.st_mode)) {
    e->isDir = true;
    return true;
  }
  if (!S_ISREG(st.st_mode)) return false;  // devices, pipes and sockets would hang or mislead
  e->isDir = false;
  e->size = st.st_size;
  // Both tests count: for root, access() grants writing even when the file has no write bit at
  // all.
  e->readOnly = (st.st_mode & 0222) == 0 || access(e->realPath.c_str(), W_OK) != 0;
  return true;
}

// The visible entry of a DOS name in a directory: the preferred spelling when it is there,
// then the upper-case one, then the first in byte order.
bool lookupEntry(const std::string& dirReal, const std::string& rootReal, const DosPathName& name,
                 HostEntry* out) {
  // The directory is read anew at each lookup. With readme.txt and README.TXT on disk, asking for
  // readme.txt finds that very file (rank 0), while asking for ReadMe.txt finds README.TXT (rank
  // 1).
  std::vector<std::string> names;
  if (!readHostNames(dirReal, &names)) return false;
  std::vector<std::string> candidates;
  for (const std::string& n : names)
    if (upper(n) == name.dosName && dosValidName(n.c_str())) candidates.push_back(n);
  auto rank = [&](const std::string& n) {
    if (n == name.preferred) return 0;
    if (n == name.dosName) return 1;
    return 2;
  };
  std::sort(candidates.begin(), candidates.end(), [&](const std::string& a, const std::string& b) {
    int ra = rank(a), rb = rank(b);
    return ra != rb ? ra < rb : a < b;
  });
  // The best-ranked spelling may be hidden, for example a link out of the drive, and then the next
  // one is tried.
  for (const std::string& n : candidates)
    if (visibleEntry(dirReal, n, rootReal, out)) return true;
  return false;
}

// Where a location lies on the host.
struct Located {
  bool exists = false;
  bool isDir = false;
  // For a link this is the link itself, which removing and renaming act on, while opening goes to
  // realPath.
  std::string entryPath;  // the entry, or where a new one would be created
  std::string realPath;
  // The host's spelling of each level walked; dosChdir keeps it so that later relative paths find
  // the same directories again.
  std::vector<std::string> hostNames;
  uint32_t links = 0;
  DosFileId id;
};

// Walks a location down from its drive's root. 0 found; 1 only the last level is missing (and
// allowMissing); -1 otherwise (errno set).
int locate(const DosTable& t, const DosLocation& loc, bool allowMissing, Located* out) {
  // The drive is not checked here: loc must come from dosMapPath, which refuses unmapped drives.
  const DosDrive& drive = t.drives[loc.drive];
  std::string dir = drive.hostRoot;
  *out = Located();
  for (size_t i = 0; i < loc.names.size(); ++i) {
    bool last = i + 1 == loc.names.size();
    HostEntry e;
    if (!lookupEntry(dir, drive.hostRoot, loc.names[i], &e)) {
      if (last && allowMissing) {
        // A new entry gets the upper-case DOS name, not the spelling the caller typed. The lookup
        // also fails for an entry that exists but is hidden, so the result 1 does not prove that
        // the name is free on the host.
        out->entryPath = out->realPath = joinHost(dir, loc.names[i].dosName);
        return 1;
      }
      errno = ENOENT;
      return -1;
    }
    if (!last && !e.isDir) {
      errno = ENOTDIR;
      return -1;
    }
    out->hostNames.push_back(e.hostName);
    if (last) {
      out->exists = true;
      out->isDir = e.isDir;
      out->entryPath = e.entryPath;
      out->realPath = e.realPath;
      out->links = e.links;
      out->id = e.id;
      return 0;
    }
    // The walk goes on from the resolved path, so dir never contains a link. A ".." was already
    // taken out by dosMapPath and therefore leads to the DOS parent, not to the parent of a link's
    // target.
    dir = e.realPath;
  }
  // Reached when the location has no levels, which is the drive's root. hostNames stays empty, and
  // dosEntryName relies on that.
  out->exists = true;
  out->isDir = true;
  out->entryPath = out->realPath = dir;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    out->links = uint32_t(st.st_nlink);
    out->id = {uint64_t(st.st_dev), uint64_t(st.st_ino)};
  }
  return 0;
}

// Returns what locate returns. On 1 the paths in out are filled although exists is false.
int mapAndLocate(const char* dosPath, bool allowMissing, DosLocation* loc, Located* out) {
  if (dosMapPath(table, dosPath, loc) != 0) return -1;
  return locate(table, *loc, allowMissing, out);
}

// Matches one field of a name ("README" or "TXT") against a pattern field with * and ?.
bool fieldMatch(const std::string& p, const std::string& s) {
  size_t i = 0;
  for (; i < p.size(); ++i) {
    if (p[i] == '*') return true;
    if (p[i] == '?') continue;  // any character, or none past the end
    if (i >= s.size() || p[i] != s[i]) return false;
  }
  return i >= s.size();
}

// A name without a dot has an empty extension. That is why "*.*" matches README, while "*" does
// not match README.TXT.
void splitAtDot(const std::string& s, std::string* base, std::string* ext) {
  size_t dot = s.find('.');
  *base = dot == std::string::npos ? s : s.substr(0, dot);
  *ext = dot == std::string::npos ? std::string() : s.substr(dot + 1);
}

bool patternMatch(const std::string& pattern, const std::string& name) {
  // The dot entries are compared whole, because splitting them at their first dot would give
  // meaningless fields.
  if (name == "." || name == "..") return pattern == name || pattern == "*.*" || pattern == "*";
  std::string pb, pe, nb, ne;
  splitAtDot(pattern, &pb, &pe);
  splitAtDot(name, &nb, &ne);
  return fieldMatch(pb, nb) && fieldMatch(pe, ne);
}

DosFindEntry makeEntry(const std::string& dosName, uint8_t attribute, int64_t size, DosTarget target = {}) {
  DosFindEntry e;
  e.target = std::move(target);
  // The zero fill and the copy of one byte less than the field keep the name terminated even when
  // it is cut.
  std::memset(e.name, 0, sizeof e.name);
  std::strncpy(e.name, dosName.c_str(), sizeof e.name - 1);
  e.attribute = attribute;
  // The size field holds 32 bits, so a larger file shows as INT32_MAX instead of wrapping to a
  // negative size.
  e.size = size > INT32_MAX ? INT32_MAX : int32_t(size);
  return e;
}

// find->index must point at an existing entry; both callers make sure of that first.
void emitFound(DosFind* find) {
  const DosFindEntry& e = find->entries[find->index];
  std::memcpy(find->name, e.name, sizeof find->name);
  find->attribute = e.attribute;
  find->size = e.size;
  find->target = e.target;
}

// Turns an fopen mode into open flags. O_CREAT is left out because dosOpen adds it, with O_EXCL,
// for new names. An 'x' is accepted after 'w' and also left to dosOpen. O_NOFOLLOW makes the open
// fail if a link has taken the place of the resolved file.
int openFlags(const char* mode, int* flags) {
  if (!mode) return -1;
  bool plus = false;
  for (const char* m = mode + 1; *m; ++m) {
    if (*m == '+') plus = true;
    else if (*m == 'x' && mode[0] == 'w') continue;
    else if (*m != 'b' && *m != 't') return -1;
  }
  switch (mode[0]) {
    case 'r': *flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': *flags = (plus ? O_RDWR : O_WRONLY) | O_TRUNC; break;
    case 'a': *flags = (plus ? O_RDWR : O_WRONLY) | O_APPEND; break;
    default: return -1;
  }
  *flags |= O_NOFOLLOW | O_CLOEXEC;
  return 0;
}

// No levels give an empty string, the form in which currentDir holds a drive's root.
std::string joinDos(const std::vector<DosPathName>& names) {
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) s += '\\';
    s += names[i].dosName;
  }
  return s;
}

}  // namespace

int dosValidName(const char* name) {
  if (!name || !*name) return 0;
  size_t n = std::strlen(name);
  // A leading dot may be followed by one to eight name characters, as in ".profile". "." and ".."
  // fail here, so dosMapPath handles them before asking.
  if (name[0] == '.') return n >= 2 && n <= 9 && allNameChars(name + 1, n - 1) ? 1 : 0;
  const char* dot = std::strchr(name, '.');
  size_t base = dot ? size_t(dot - name) : n;
  if (base < 1 || base > 8 || !allNameChars(name, base)) return 0;
  if (!dot) return 1;
  // README.TXT has length 10 and base 6, which leaves 10 - 6 - 1 = 3 for the extension. "A."
  // leaves 0 and is refused, and "A.B.C" fails because a dot is no name character.
  size_t ext = n - base - 1;
  return ext >= 1 && ext <= 3 && allNameChars(dot + 1, ext) ? 1 : 0;
}

// Works on text alone, so success does not mean that the path exists. out is written at the very
// end and keeps its old value on failure.
int dosMapPath(const DosTable& t, const char* dosPath, DosLocation* out) {
  if (!dosPath) {
    errno = EINVAL;
    return -1;
  }
  const char* p = dosPath;
  int drive = t.currentDrive;
  if (p[0] && p[1] == ':') {
    char letter = upperLetter(p[0]);
    if (letter < 'A' || letter > 'Z') {
      errno = EINVAL;
      return -1;
    }
    drive = letter - 'A';
    p += 2;
  }
  // This also catches a current drive that is not mapped, as before dosInit.
  if (drive < 0 || drive >= dosDriveCount || t.drives[drive].letter == 0) {
    errno = ENODEV;
    return -1;
  }
  const DosDrive& d = t.drives[drive];
  std::vector<DosPathName> names;
  if (isSeparator(*p)) {
    ++p;
  } else if (!d.currentDir.empty()) {
    // A path without a leading separator starts at the current directory of its own drive. With
    // GAMES\CHESS current on C, "C:SAVE" becomes GAMES, CHESS, SAVE.
    size_t start = 0;
    size_t level = 0;
    for (;;) {
      size_t end = d.currentDir.find('\\', start);
      std::string n = d.currentDir.substr(start, end == std::string::npos ? end : end - start);
      // The remembered host spelling is preferred, so that of two directories differing in case
      // the one entered before is found again.
      std::string preferred = level < d.currentHostNames.size() ? d.currentHostNames[level] : n;
      names.push_back({n, preferred});
      ++level;
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  while (*p) {
    const char* end = p;
    while (*end && !isSeparator(*end)) ++end;
    std::string level(p, size_t(end - p));
    if (level.empty()) {  // a doubled separator
      errno = ENOENT;
      return -1;
    }
    if (level == "..") {
      // Going above the root is an error, not a stay at the root.
      if (names.empty()) {
        errno = ENOENT;
        return -1;
      }
      names.pop_back();
    } else if (level != ".") {
      if (!dosValidName(level.c_str())) {
        errno = ENOENT;
        return -1;
      }
      // Both forms are kept: the upper-case one for matching and the typed one to choose between
      // host names that differ in case.
      names.push_back({upper(level), level});
    }
    p = *end ? end + 1 : end;  // one trailing separator is allowed
  }
  out->drive = drive;
  out->names = std::move(names);
  return 0;
}

std::string dosLocationText(const DosLocation& location) {
  std::string s(1, char('A' + location.drive));
  s += ":\\";
  s += joinDos(location.names);
  return s;
}

// The table is replaced after the directory has passed its checks, so a failure leaves the old
// drives in place. Success drops every other mapping and all current directories.
int dosInit(const char* bootHostDirectory) {
  if (!bootHostDirectory) {
    errno = EINVAL;
    return -1;
  }
  std::string real = ioRealPath(bootHostDirectory);
  if (real.empty()) return -1;
  struct stat st;
  if (stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  table = DosTable();
  // Index 2 is 'C' - 'A'.
  table.drives[2].letter = 'C';
  table.drives[2].hostRoot = real;
  table.currentDrive = 2;
  return 0;
}

int dosInitFromProcessCwd() {
  char buffer[PATH_MAX];
  if (!getcwd(buffer, sizeof buffer)) return -1;
  return dosInit(buffer);
}

int dosMapDrive(char letter, const char* hostDirectory) {
  letter = upperLetter(letter);
  // C is refused because it belongs to dosInit.
  if (letter < 'A' || letter > 'Z' || letter == 'C' || !hostDirectory) {
    errno = EINVAL;
    return -1;
  }
  std::string real = ioRealPath(hostDirectory);
  if (real.empty()) return -1;
  struct stat st;
  if (stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  DosDrive& d = table.drives[letter - 'A'];
  // Mapping a letter again starts it at its new root, since the old current directory may not
  // exist there.
  d = DosDrive();
  d.letter = letter;
  // The root must be stored resolved: link targets are tested against it, and dosTextOf cuts real
  // paths by its length.
  d.hostRoot = real;
  return 0;
}

const DosTable& dosCurrentTable() { return table; }

int dosResolve(const char* dosPath, std::string* hostPath) {
  DosLocation loc;
  Located found;
  if (mapAndLocate(dosPath, false, &loc, &found) != 0) return -1;
  *hostPath = found.realPath;
  return 0;
}

// Unlike dosResolve, this accepts a path whose last level is missing, provided its parent
// directory exists.
int dosHostPath(const char* dosPath, std::string* hostPath) {
  DosLocation loc;
  Located found;
  int r = mapAndLocate(dosPath, true, &loc, &found);
  if (r < 0) return -1;
  // A name the search did not show may still stand there (a link out of the drive, a pipe):
  // a program told to create it would write through it.
  struct stat st;
  if (r == 1 && lstat(found.entryPath.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  *hostPath = found.realPath;
  return 0;
}

// Asks the open descriptor, so the id is right even when the file was renamed or removed after
// opening.
int dosStreamFileId(FILE* stream, DosFileId* id) {
  struct stat st;
  if (!stream || fstat(fileno(stream), &st) != 0) return -1;
  id->device = uint64_t(st.st_dev);
  id->inode = uint64_t(st.st_ino);
  return 0;
}

int dosHostFileId(const char* hostPath, DosFileId* id) {
  if (!hostPath || !*hostPath) {
    errno = ENOENT;
    return -1;
  }
  std::string path = hostPath;
  const DosDrive& boot = table.drives['C' - 'A'];
  // A relative host path counts from the boot directory, not from the process's current directory,
  // once dosInit has run.
  if (path[0] != '/' && boot.letter) path = joinHost(boot.hostRoot, path);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  id->device = uint64_t(st.st_dev);
  id->inode = uint64_t(st.st_ino);
  return 0;
}

int dosFileId(const char* dosPath, DosFileId* id) {
  std::string hostPath;
  if (dosResolve(dosPath, &hostPath) != 0) return -1;
  return dosHostFileId(hostPath.c_str(), id);
}

int dosTarget(const char* dosPath, DosTarget* out) {
  DosLocation loc;
  Located found;
  if (mapAndLocate(dosPath, false, &loc, &found) != 0) return -1;
  out->directory = targetDirectory(table.drives[loc.drive], found.realPath, found.isDir);
  out->isDir = found.isDir;
  out->links = found.links;
  out->id = found.id;
  return 0;
}

int dosEntryName(const char* dosPath, std::string* name) {
  DosLocation loc;
  Located found;
  if (mapAndLocate(dosPath, false, &loc, &found) != 0) return -1;
  if (found.hostNames.empty()) {
    errno = EISDIR;  // a drive's root has no entry
    return -1;
  }
  *name = found.hostNames.back();
  return 0;
}

int dosCurrentHostDir(std::string* hostDir) {
  DosLocation loc;
  Located found;
  // "." is walked again on each call, so a current directory that has since been removed gives an
  // error.
  if (mapAndLocate(".", false, &loc, &found) != 0) return -1;
  if (!found.isDir) {
    errno = ENOTDIR;
    return -1;
  }
  *hostDir = found.realPath;
  return 0;
}

int dosGetDrive() { return table.currentDrive; }

int dosSetDrive(int drive) {
  if (!dosDriveExists(drive)) {
    errno = ENODEV;
    return -1;
  }
  table.currentDrive = drive;
  return 0;
}

int dosDriveExists(int drive) {
  return drive >= 0 && drive < dosDriveCount && table.drives[drive].letter != 0 ? 1 : 0;
}

int dosGetCwd(char* buffer, int size) {
  if (!dosDriveExists(table.currentDrive)) {
    errno = ENODEV;
    return -1;
  }
  const DosDrive& d = table.drives[table.currentDrive];
  std::string text = std::string(1, d.letter) + ":\\" + d.currentDir;
  // The size includes the terminating zero: "C:\" has three characters and needs a buffer of at
  // least 4.
  if (!buffer || size < 1 || int(text.size()) > size - 1) {
    errno = ERANGE;
    return -1;
  }
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return 0;
}

int dosChdir(const char* dosPath) {
  DosLocation loc;
  Located found;
  if (mapAndLocate(dosPath, false, &loc, &found) != 0) return -1;
  if (!found.isDir) {
    errno = ENOTDIR;
    return -1;
  }
  // The change is made on the drive named in the path, and the current drive stays as it is. The
  // two fields must be set together, because dosMapPath pairs them level by level.
  DosDrive& d = table.drives[loc.drive];
  d.currentDir = joinDos(loc.names);
  d.currentHostNames = found.hostNames;
  return 0;
}

FILE* dosOpen(const char* dosPath, const char* mode) {
  int flags = 0;
  if (openFlags(mode, &flags) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  bool creates = mode[0] != 'r';
  DosLocation loc;
  Located found;
  int r = mapAndLocate(dosPath, creates, &loc, &found);
  if (r < 0) return nullptr;
  // A missing name has isDir false and passes. A drive's root is refused by its empty list of
  // levels.
  if (loc.names.empty() || found.isDir) {
    errno = EACCES;
    return nullptr;
  }
  if (found.exists && mode[0] == 'w' && std::strchr(mode, 'x')) {
    errno = EEXIST;
    return nullptr;
  }
  // A new name is created exclusively: an entry the search did not show (a link out of the
  // drive) is never written through. An existing one is opened without waiting, so that a FIFO
  // put in its place after the search cannot hold the open, and taken only as a regular file.
  UniqueFd fd(found.exists ? open(found.realPath.c_str(), flags | O_NONBLOCK | O_NOCTTY)
                           : open(found.realPath.c_str(), flags | O_CREAT | O_EXCL, 0666));
  if (!fd.valid()) return nullptr;
  struct stat st;
  // The check is made on the descriptor, so it holds for the very file that was opened. O_NONBLOCK
  // served the open alone and is cleared before the stream is built.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (found.exists && fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)) {
    errno = EACCES;
    return nullptr;
  }
  // "rb+" becomes "r+". Truncation was done by open, as fdopen does not truncate.
  char fmode[3] = {mode[0], std::strchr(mode, '+') ? '+' : '\0', '\0'};
  FILE* f = fdopen(fd.get(), fmode);
  if (!f) {
    // Closing the descriptor may change errno, so the cause is kept across it.
    int saved = errno;
    fd.reset();
    errno = saved;
    return nullptr;
  }
  fd.release();  // the stream holds it now
  return f;
}

// Tests by opening for reading, so a directory or an unreadable file counts as absent.
int dosExists(const char* dosPath) {
  return UniqueFile(dosOpen(dosPath, "rb")) != nullptr ? 1 : 0;
}

int dosRemove(const char* dosPath) {
  DosLocation loc;
  Located found;
  if (mapAndLocate(dosPath, false, &loc, &found) != 0) return -1;
  if (found.isDir) {
    errno = EACCES;
    return -1;
  }
  // Removes the entry itself: for a link the link goes and its target stays.
  return unlink(found.entryPath.c_str()) == 0 ? 0 : -1;
}

int dosRename(const char* fromDosPath, const char* toDosPath) {
  DosLocation fromLoc, toLoc;
  Located from, to;
  if (mapAndLocate(fromDosPath, false, &fromLoc, &from) != 0) return -1;
  int r = mapAndLocate(toDosPath, true, &toLoc, &to);
  if (r < 0) return -1;
  if (fromLoc.names.empty() || toLoc.names.empty()) {
    errno = EACCES;
    return -1;
  }
  if (fromLoc.drive != toLoc.drive) {
    errno = EXDEV;
    return -1;
  }
  // A new name that differs from the old in case alone also ends here, since the lookup finds the
  // source itself.
  if (to.exists) {
    errno = EEXIST;
    return -1;
  }
  // The kernel tests and renames in one step, so an entry that appeared after the lookup is not
  // overwritten.
  if (renameat2(AT_FDCWD, from.entryPath.c_str(), AT_FDCWD, to.entryPath.c_str(),
                RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without no-replace renames: the target was just found absent.
  struct stat st;
  // lstat also sees a link that leads nowhere, which a plain rename would replace.
  if (lstat(to.entryPath.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return rename(from.entryPath.c_str(), to.entryPath.c_str()) == 0 ? 0 : -1;
}

// Like dosRename, but for files alone and with an existing target overwritten. When the target
// name is a link, the link is replaced and the file it leads to is left as it was.
int dosReplace(const char* fromDosPath, const char* toDosPath) {
  DosLocation fromLoc, toLoc;
  Located from, to;
  if (mapAndLocate(fromDosPath, false, &fromLoc, &from) != 0) return -1;
  if (mapAndLocate(toDosPath, true, &toLoc, &to) < 0) return -1;
  if (fromLoc.names.empty() || toLoc.names.empty() || from.isDir || (to.exists && to.isDir)) {
    errno = EACCES;
    return -1;
  }
  if (fromLoc.drive != toLoc.drive) {
    errno = EXDEV;
    return -1;
  }
  return rename(from.entryPath.c_str(), to.entryPath.c_str()) == 0 ? 0 : -1;
}

int dosCopyRest(FILE* from, FILE* to) {
  // The copy writes to the descriptor past the stream, so bytes still buffered in the stream must
  // go out first or they would land after the copied ones.
  if (std::fflush(to) != 0) return -1;
  int in = fileno(from), out = fileno(to);
  // Stdio reads ahead: after a program has read 100 bytes, the descriptor may already stand at
  // 4096. ftello gives the 100, and the descriptor is moved back there. The output goes to the end
  // of its file, wherever its stream stood.
  off_t at = ftello(from);
  if (at < 0 || lseek(in, at, SEEK_SET) < 0 || lseek(out, 0, SEEK_END) < 0) return -1;
  // One large buffer for the copy: faster here than copy_file_range, which goes through a
  // small pipe.
  constexpr size_t blockBytes = 1 << 20;
  std::unique_ptr<char[]> buffer(new char[blockBytes]);
  char* block = buffer.get();
  for (;;) {
    ssize_t got = ioRead(in, block, blockBytes);
    if (got < 0) return -1;
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t w = ioWrite(out, block + done, size_t(got - done));
      // A write of 0 bytes counts as failure, since the loop would otherwise never advance.
      if (w <= 0) return -1;
      done += w;
    }
  }
  // The streams take up at the new ends of their files.
  if (std::fseek(from, 0, SEEK_END) != 0 || std::fseek(to, 0, SEEK_END) != 0) return -1;
  return 0;
}

int dosCommit(FILE* stream) {
  // The flush has to come first: fsync knows nothing of bytes still in the stream's buffer.
  if (!stream || std::fflush(stream) != 0) return -1;
  int fd = fileno(stream);
  return ioRetry([&] { return fsync(fd); }) == 0 ? 0 : -1;
}

// Collects the matches at once, so dosFindNext steps through a fixed list and does not see later
// changes in the directory.
int dosFindFirst(const char* pattern, uint8_t attributeMask, DosFind* find) {
  find->index = 0;
  find->entries.clear();
  if (!pattern) {
    errno = EINVAL;
    return -1;
  }
  std::string text(pattern);
  size_t cut = text.find_last_of("\\/:");
  // The separator or colon stays in the directory part: "C:*.TXT" searches "C:", the current
  // directory of that drive, and "\*.TXT" searches the root.
  std::string dirPart = cut == std::string::npos ? "." : text.substr(0, cut + 1);
  std::string namePart = upper(cut == std::string::npos ? text : text.substr(cut + 1));
  if (namePart.empty()) {
    errno = ENOENT;
    return -1;
  }
  DosLocation loc;
  Located dir;
  if (mapAndLocate(dirPart.c_str(), false, &loc, &dir) != 0) return -1;
  if (!dir.isDir) {
    errno = ENOTDIR;
    return -1;
  }
  const std::string& rootReal = table.drives[loc.drive].hostRoot;
  std::vector<std::string> hostNames;
  if (!readHostNames(dir.realPath, &hostNames)) return -1;
  // Several host spellings of one DOS name show once: the upper-case one, else the first.
  std::sort(hostNames.begin(), hostNames.end(), [](const std::string& a, const std::string& b) {
    // Sorting by DOS name puts the spellings of one name side by side, which the comparison with
    // lastDosName below depends on.
    std::string ua = upper(a), ub = upper(b);
    if (ua != ub) return ua < ub;
    bool aUp = a == ua, bUp = b == ub;
    return aUp != bUp ? aUp : a < b;
  });
  const uint8_t special = dosAttrHidden | dosAttrSystem | dosAttrDirectory;
  // Hides an entry that has a hidden, system or directory attribute missing from the mask. With
  // mask 0 a directory is left out, while read-only and archive never exclude a file.
  auto wanted = [&](uint8_t attribute) { return (attribute & special & ~attributeMask) == 0; };
  // A drive's root has no dot entries.
  if (!loc.names.empty()) {
    for (const char* dots : {".", ".."})
      if (wanted(dosAttrDirectory) && patternMatch(namePart, dots))
        find->entries.push_back(makeEntry(dots, dosAttrDirectory, 0));
  }
  std::string lastDosName;
  for (const std::string& n : hostNames) {
    if (!dosValidName(n.c_str())) continue;
    std::string dosName = upper(n);
    if (dosName == lastDosName) continue;
    HostEntry e;
    if (!visibleEntry(dir.realPath, n, rootReal, &e)) continue;
    // Set after the visibility test, so that a hidden spelling does not suppress a visible one of
    // the same DOS name.
    lastDosName = dosName;
    uint8_t attribute = e.isDir ? dosAttrDirectory
                                : uint8_t(dosAttrArchive | (e.readOnly ? dosAttrReadOnly : 0));
    if (dosName[0] == '.') attribute |= dosAttrHidden;
    if (!wanted(attribute) || !patternMatch(namePart, dosName)) continue;
    DosTarget target;
    target.directory = targetDirectory(table.drives[loc.drive], e.realPath, e.isDir);
    target.isDir = e.isDir;
    target.links = e.links;
    target.id = e.id;
    find->entries.push_back(makeEntry(dosName, attribute, e.isDir ? 0 : e.size, std::move(target)));
  }
  if (find->entries.empty()) {
    errno = ENOENT;
    return -1;
  }
  emitFound(find);
  return 0;
}

int dosFindNext(DosFind* find) {
  // With one match, index 0 + 1 reaches the size and the search ends. Since closing empties the
  // list, further calls fail in the same way.
  if (find->index + 1 >= int(find->entries.size())) {
    dosFindClose(find);
    errno = ENOENT;
    return -1;
  }
  ++find->index;
  emitFound(find);
  return 0;
}

void dosFindClose(DosFind* find) {
  find->entries.clear();
  find->entries.shrink_to_fit();
  find->index = 0;
}
