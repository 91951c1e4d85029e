// The DOS path mapping over a small fixed tree. The input is up to three DOS paths separated by
// a line feed: the directory to change to, then paths to map, resolve, open and search. A
// mapped path names valid levels only and maps to itself again from its text; whatever resolves
// lies inside its drive.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "platform/dosfs.h"

namespace {

std::string cRoot, dRoot;

void makeFile(const std::string& path) { std::ofstream(path) << "x"; }

// C: with directories, names in two cases, links in and out, and a pipe; D: beside it.
void makeTree() {
  char pattern[] = "/tmp/corvella-fuzz-dos-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  static std::string top = pattern;
  std::atexit([] { std::filesystem::remove_all(top); });
  cRoot = top + "/c";
  dRoot = top + "/d";
  for (const std::string& dir : {cRoot, dRoot, cRoot + "/FILES", cRoot + "/FILES/NEW", cRoot + "/lower",
                                 dRoot + "/UP"})
    if (mkdir(dir.c_str(), 0755) != 0) std::abort();
  makeFile(cRoot + "/README.TXT");
  makeFile(cRoot + "/sneaky.txt");
  makeFile(cRoot + "/Sneaky.txt");
  makeFile(cRoot + "/FILES/NEW/A.B");
  makeFile(cRoot + "/lower/long-file-name.text");
  makeFile(dRoot + "/UP/D.TXT");
  makeFile(top + "/OUTSIDE.TXT");
  if (symlink("FILES", (cRoot + "/INSIDE").c_str()) != 0) std::abort();
  if (symlink("../OUTSIDE.TXT", (cRoot + "/ESCAPE.TXT").c_str()) != 0) std::abort();
  if (symlink("../d", (cRoot + "/OTHER").c_str()) != 0) std::abort();
  if (symlink("/etc", (cRoot + "/FILES/ETC").c_str()) != 0) std::abort();
  if (mkfifo((cRoot + "/PIPE").c_str(), 0600) != 0) std::abort();
}

std::string realOf(const std::string& path) {
  char* r = realpath(path.c_str(), nullptr);
  if (!r) return std::string();
  std::string s = r;
  std::free(r);
  return s;
}

bool inside(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// Inside one of the drives, once links are resolved (a new name: its directory).
void checkInside(const std::string& hostPath, bool mayBeNew) {
  std::string real = realOf(hostPath);
  if (real.empty() && mayBeNew) real = realOf(hostPath.substr(0, hostPath.rfind('/')));
  bool ok = !real.empty() && (inside(real, realOf(cRoot)) || inside(real, realOf(dRoot)));
  if (!ok) std::fprintf(stderr, "host path %s leads to \"%s\"\n", hostPath.c_str(), real.c_str());
  FUZZ_CHECK(ok);
}

void checkPath(const char* path) {
  const DosTable& table = dosCurrentTable();
  DosLocation loc;
  if (dosMapPath(table, path, &loc) == 0) {
    FUZZ_CHECK(loc.drive >= 0 && loc.drive < dosDriveCount && table.drives[loc.drive].letter != 0);
    for (const DosPathName& n : loc.names) {
      FUZZ_CHECK(dosValidName(n.dosName.c_str()) == 1);
      for (char c : n.dosName) FUZZ_CHECK(!(c >= 'a' && c <= 'z'));
    }
    DosLocation again;
    FUZZ_CHECK(dosMapPath(table, dosLocationText(loc).c_str(), &again) == 0);
    FUZZ_CHECK(again.drive == loc.drive && again.names.size() == loc.names.size());
    for (size_t i = 0; i < loc.names.size(); ++i) FUZZ_CHECK(again.names[i].dosName == loc.names[i].dosName);
  }
  std::string host;
  if (dosResolve(path, &host) == 0) checkInside(host, false);
  if (dosHostPath(path, &host) == 0) checkInside(host, true);
  if (FILE* f = dosOpen(path, "rb")) std::fclose(f);
  DosFind find;
  int found = 0;
  for (int r = dosFindFirst(path, 0xFF, &find); r == 0 && found < 100; r = dosFindNext(&find), ++found) {
    FUZZ_CHECK(std::memchr(find.name, 0, sizeof find.name) != nullptr);
    FUZZ_CHECK(find.name[0] != 0);
  }
  if (found == 100) dosFindClose(&find);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (cRoot.empty()) makeTree();
  if (dosInit(cRoot.c_str()) != 0 || dosMapDrive('D', dRoot.c_str()) != 0) std::abort();
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> paths;
  for (size_t at = 0; paths.size() < 3;) {
    size_t end = input.find('\n', at);
    paths.push_back(input.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  for (std::string& p : paths) p = p.c_str();  // a zero ends a DOS path
  if (dosChdir(paths[0].c_str()) == 0) {
    char cwd[128];
    if (dosGetCwd(cwd, sizeof cwd) == 0) checkPath(cwd);
  }
  for (size_t i = 1; i < paths.size(); ++i) checkPath(paths[i].c_str());
  checkPath(paths[0].c_str());
  return 0;
}
