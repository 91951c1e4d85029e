/*
 * Tests the DOS path layer at two levels. Path mapping and name checks run on a DosTable built in
 * memory, so no file is touched; opening, changing directory, searching, renaming and linking run
 * through the DosDisk fixture, which builds a small host tree and maps C: and D: onto it. Those
 * calls take no table, so drives and current directories persist from one call to the next, and
 * the fixture sets them up again before each of its tests. Cases mostly stand in tables walked
 * under SCOPED_TRACE, which names the failing row.
 */
#include "platform/dosfs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// ---- Mapping without the disk ----

DosTable sampleTable() {
  // Drives are indexed from A: at 0, so C: is 2 and D: is 3. A current directory is stored without
  // drive letter or leading backslash, its parts parted by single backslashes.
  DosTable t;
  t.drives[2].letter = 'C';
  t.drives[2].hostRoot = "/srv/c";
  t.drives[2].currentDir = "FILES\\NEW";
  t.drives[3].letter = 'D';
  t.drives[3].hostRoot = "/srv/d";
  t.drives[3].currentDir = "GAMES";
  // This is an index into drives, not a letter; paths without a drive prefix start from
  // C:\FILES\NEW because of it.
  t.currentDrive = 2;
  return t;
}

struct MapCase {
  const char* path;
  const char* expected;  // nullptr: the mapping fails
};

// Each ".." takes one part off the directory the path starts from. From FILES\NEW, "..\.." uses up
// both parts and gives the root, and a third one has nothing to take, so the whole mapping fails
// instead of stopping at the root. "\.." starts at the root and fails at once.
TEST(DosMapPath, AbsoluteRelativeAndDriveRelative) {
  const MapCase cases[] = {
      {"", "C:\\FILES\\NEW"},
      {".", "C:\\FILES\\NEW"},
      {"..", "C:\\FILES"},
      {"..\\..", "C:\\"},
      {"..\\..\\..", nullptr},  // above the root
      {"\\..", nullptr},
      {"\\", "C:\\"},
      {"C:..", "C:\\FILES"},
      {"c:\\files\\..\\x.txt", "C:\\X.TXT"},
      {"SUB\\", "C:\\FILES\\NEW\\SUB"},  // one trailing separator
      {"D:", "D:\\GAMES"},               // D:'s own current directory
      {"D:README", "D:\\GAMES\\README"},
      {"D:..\\..", nullptr},
      {"d:/games/doom", "D:\\GAMES\\DOOM"},
      {".env", "C:\\FILES\\NEW\\.ENV"},
      {"E:\\", nullptr},  // not mapped
      {"1:\\", nullptr},
      {"FILES\\\\X", nullptr},
      {"LONGFILENAME.TXT", nullptr},
      {"A*.TXT", nullptr},
      {"...", nullptr},
      {"A B", nullptr},
  };
  // One table serves all the cases, so every expected text counts from C:\FILES\NEW or D:\GAMES,
  // whatever path came before it.
  DosTable t = sampleTable();
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.path);
    DosLocation loc;
    int r = dosMapPath(t, c.path, &loc);
    if (!c.expected) {
      EXPECT_EQ(r, -1);
      continue;
    }
    // The text of loc is compared only after a mapping that worked; a failure here ends the test,
    // later rows included.
    ASSERT_EQ(r, 0);
    EXPECT_EQ(dosLocationText(loc), c.expected);
  }
}

// A mapped name has two spellings: dosName, the upper-case one DOS shows, and preferred, the one
// to look for first on a host where case tells names apart.
TEST(DosMapPath, KeepsTypedSpellingForCaseChoice) {
  DosTable t = sampleTable();
  // One host spelling for each part of currentDir, in the same order: FILES is "files" on the host
  // and NEW is "New".
  t.drives[2].currentHostNames = {"files", "New"};
  DosLocation loc;
  ASSERT_EQ(dosMapPath(t, "Report.Txt", &loc), 0);
  // Two parts come from the current directory and one from the typed path. This must stop the test
  // on a mismatch, as the lines below index up to names[2].
  ASSERT_EQ(loc.names.size(), 3u);
  EXPECT_EQ(loc.names[0].preferred, "files");
  EXPECT_EQ(loc.names[1].preferred, "New");
  EXPECT_EQ(loc.names[2].dosName, "REPORT.TXT");
  EXPECT_EQ(loc.names[2].preferred, "Report.Txt");
}

struct NameCase {
  const char* name;
  int valid;
};

// The limits stand next to each other: ABCDEFGH.ABC has 8 and 3 characters and passes, ABCDEFGHI
// has 9 and A.BCDE has 4 after the dot. A leading dot is counted differently: .PROFILE has 7
// characters after it, too many for an extension, and still passes, while .TOOLONGXX with 9 does
// not.
TEST(DosValidName, EightDotThree) {
  const NameCase cases[] = {
      {"README.TXT", 1}, {"readme.txt", 1}, {"A", 1},        {"{X}~1.$$$", 1},
      {"ABCDEFGH.ABC", 1}, {"ABCDEFGHI", 0}, {"A.BCDE", 0},   {"A.B.C", 0},
      {"A B", 0},        {"A+B", 0},        {"FOO.", 0},      {".TXT", 1},
      {".PROFILE", 1},   {".TOOLONGXX", 0}, {".", 0},         {"..", 0},
      {"", 0},           {"\xc3\x84.TXT", 0},  // UTF-8 letters are not DOS names
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dosValidName(c.name), c.valid);
  }
}

// ---- The layer on a real directory tree ----

std::string readAll(const fs::path& p) {
  // An absent file gives an empty string just like an empty one, so tests that care about absence
  // ask fs::exists as well.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads from the stream's present position to its end. The stream stays open and belongs to the
// caller, who closes it.
std::string readStream(FILE* f) {
  std::string s;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// Replaces whatever the file held. The text is on its way to the file system when this returns,
// since the stream is closed by its destructor.
void writeFile(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Gives each test its own tree under /tmp, with C: and D: mapped to two sibling directories and a
// third directory that belongs to no drive. Tests may change the tree freely, because nothing of
// it is carried over to the next one.
class DosDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be an array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/dosfs_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base = tmpl;
    c = base / "c";
    d = base / "d";
    outside = base / "outside";
    fs::create_directories(c / "FILES" / "SUB");
    fs::create_directories(d / "GAMES");
    fs::create_directories(outside);
    writeFile(outside / "secret.txt", "secret");
    // Two host files share one DOS name, which needs a host file system that tells case apart.
    // Their contents differ so that a test can see which one was reached.
    writeFile(c / "README.TXT", "upper");
    writeFile(c / "readme.txt", "lower");
    writeFile(c / "MixCase.Doc", "mixed");
    writeFile(c / "longfilename.txt", "long");
    writeFile(c / "FILES" / "Report.txt", "report");
    writeFile(c / ".env", "hidden");
    writeFile(c / "RO.TXT", "ro");
    // Replaces all the permission bits, leaving 0440: with no write bit, the search must report
    // the file as read-only.
    fs::permissions(c / "RO.TXT", fs::perms::owner_read | fs::perms::group_read);
    writeFile(d / "GAMES" / "DOOM.EXE", "doom");
    // The links cover the ways a name can lead: out of the drive to a file or a directory, to a
    // file or directory inside it, and to nothing. "FILES" is a relative target, resolved from the
    // directory that holds the link.
    fs::create_symlink(outside / "secret.txt", c / "OUT.TXT");
    fs::create_symlink(outside, c / "OUTDIR");
    fs::create_symlink(c / "FILES" / "Report.txt", c / "IN.TXT");
    fs::create_symlink("FILES", c / "INDIR");
    fs::create_symlink(base / "nowhere", c / "DANGLE.TXT");
    // A plain blocking open of a pipe waits for a writer, and this one never gets any, so opening
    // PIPE before finding out its type could hang the test.
    ASSERT_EQ(mkfifo((c / "PIPE").c_str(), 0600), 0);
    ASSERT_EQ(dosInit(c.c_str()), 0);
    ASSERT_EQ(dosMapDrive('D', d.c_str()), 0);
  }
  // remove_all deletes a symbolic link itself and does not follow it, so the links need no
  // separate removal.
  void TearDown() override { fs::remove_all(base); }

  std::string cwd() {
    char buf[80];
    EXPECT_EQ(dosGetCwd(buf, sizeof buf), 0);
    return buf;
  }

  // Host paths: base holds the whole tree, c and d are the roots of C: and D:, and outside can be
  // reached from a drive only through a link.
  fs::path base, c, d, outside;
};

struct OpenCase {
  const char* what;
  const char* path;
  const char* content;  // nullptr: absent
};

// Runs each path through dosOpen and dosExists, which must agree. "ReadMe.Txt" equals neither host
// spelling, so README.TXT is taken. "\..\c\README.TXT" would come back to a real file if ".."
// could climb above the root, yet it must fail.
TEST_F(DosDisk, OpenFollowsCaseAndContainmentRules) {
  const OpenCase cases[] = {
      {"upper-case host name", "README.TXT", "upper"},
      {"exact match wins", "readme.txt", "lower"},
      {"no exact match: the upper-case entry", "ReadMe.Txt", "upper"},
      {"mixed-case host name", "mixcase.doc", "mixed"},
      {"directory in any case", "files\\REPORT.TXT", "report"},
      {"forward slashes", "/FILES/report.txt", "report"},
      {"up and down again", "FILES\\..\\README.TXT", "upper"},
      {"link inside the drive", "IN.TXT", "report"},
      {"directory link inside the drive", "INDIR\\REPORT.TXT", "report"},
      {"hidden name", ".ENV", "hidden"},
      {"not an 8.3 name", "LONGFILE.TXT", nullptr},
      {"link out of the drive", "OUT.TXT", nullptr},
      {"directory link out of the drive", "OUTDIR\\SECRET.TXT", nullptr},
      {"dangling link", "DANGLE.TXT", nullptr},
      {"a pipe is no file", "PIPE", nullptr},
      {"a directory is no file", "FILES", nullptr},
      {".. at the root", "..\\README.TXT", nullptr},
      {"\\.. at the root", "\\..\\c\\README.TXT", nullptr},
      {"C:.. at the root", "C:..\\README.TXT", nullptr},
      {"unmapped drive", "E:README.TXT", nullptr},
      {"other drive", "D:\\GAMES\\DOOM.EXE", "doom"},
  };
  for (const OpenCase& k : cases) {
    SCOPED_TRACE(k.what);
    FILE* f = dosOpen(k.path, "rb");
    EXPECT_EQ(dosExists(k.path), k.content ? 1 : 0);
    if (!k.content) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(readStream(f), k.content);
    std::fclose(f);
  }
}

TEST_F(DosDisk, ChdirAndCwdText) {
  EXPECT_EQ(cwd(), "C:\\");
  EXPECT_EQ(dosChdir("files"), 0);
  EXPECT_EQ(cwd(), "C:\\FILES");
  EXPECT_EQ(dosChdir("sub"), 0);
  EXPECT_EQ(cwd(), "C:\\FILES\\SUB");
  // FILES\SUB is two levels deep, so the third ".." would pass the root; the change is refused as
  // a whole and does not stop halfway.
  EXPECT_EQ(dosChdir("..\\..\\.."), -1);
  EXPECT_EQ(cwd(), "C:\\FILES\\SUB");  // a failed change leaves the directory
  EXPECT_EQ(dosChdir("\\OUTDIR"), -1);
  EXPECT_EQ(dosChdir("\\README.TXT"), -1);
  EXPECT_EQ(dosChdir("C:\\"), 0);
  EXPECT_EQ(cwd(), "C:\\");
  EXPECT_EQ(dosChdir(".."), -1);
  // The directory text keeps the name of the link, INDIR, and does not turn into FILES, where the
  // link leads.
  EXPECT_EQ(dosChdir("INDIR"), 0);
  EXPECT_EQ(cwd(), "C:\\INDIR");

  EXPECT_EQ(dosChdir("\\FILES\\SUB"), 0);
  char small[13];  // "C:\FILES\SUB" is 12 characters
  // The size must also cover the terminating zero: 12 characters need 13 bytes, so 12 is refused
  // and nothing is cut short.
  EXPECT_EQ(dosGetCwd(small, 12), -1);
  EXPECT_EQ(dosGetCwd(small, 13), 0);
  EXPECT_STREQ(small, "C:\\FILES\\SUB");

  std::string host;
  ASSERT_EQ(dosCurrentHostDir(&host), 0);
  // Both sides are host paths with links resolved; fs::canonical also covers a /tmp that is itself
  // a link.
  EXPECT_EQ(fs::path(host), fs::canonical(c / "FILES" / "SUB"));
}

TEST_F(DosDisk, DrivesKeepTheirOwnDirectories) {
  ASSERT_EQ(dosChdir("FILES"), 0);
  ASSERT_EQ(dosChdir("d:\\games"), 0);  // D:'s directory; C: stays current
  EXPECT_EQ(dosGetDrive(), 2);
  EXPECT_EQ(cwd(), "C:\\FILES");
  EXPECT_EQ(dosExists("D:DOOM.EXE"), 1);
  ASSERT_EQ(dosSetDrive(3), 0);
  EXPECT_EQ(cwd(), "D:\\GAMES");
  EXPECT_EQ(dosExists("DOOM.EXE"), 1);
  EXPECT_EQ(dosExists("C:REPORT.TXT"), 1);  // relative to C:'s own directory
  // D: stands in GAMES, one level down, so the second ".." passes its root, even though the path
  // names the drive explicitly.
  EXPECT_EQ(dosChdir("D:..\\.."), -1);

  EXPECT_EQ(dosDriveExists(4), 0);
  // Index 4 is E:, which is not mapped. The refusal must leave the current drive at 3, as the next
  // line checks.
  EXPECT_EQ(dosSetDrive(4), -1);
  EXPECT_EQ(dosGetDrive(), 3);
  EXPECT_EQ(dosChdir("E:\\"), -1);
  EXPECT_EQ(dosMapDrive('C', d.c_str()), -1);  // the boot drive stays
  EXPECT_EQ(dosMapDrive('1', d.c_str()), -1);
  EXPECT_EQ(dosMapDrive('F', (base / "missing").c_str()), -1);
}

// "docs" and "DOCS" both read as DOCS in DOS. After entering one of them the layer must remember
// the host directory itself: looking DOCS up again for each open would find the upper-case one and
// read "upper" where "lower" is due.
TEST_F(DosDisk, DirectoryEnteredByExactNameStaysThatDirectory) {
  fs::create_directories(c / "docs");
  fs::create_directories(c / "DOCS");
  writeFile(c / "docs" / "MARK", "lower");
  writeFile(c / "DOCS" / "MARK", "upper");
  ASSERT_EQ(dosChdir("docs"), 0);
  EXPECT_EQ(cwd(), "C:\\DOCS");
  FILE* f = dosOpen("MARK", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(readStream(f), "lower");
  std::fclose(f);
  // The leading backslash makes the lookup start at the root, since the current directory is now
  // docs.
  ASSERT_EQ(dosChdir("\\DOCS"), 0);
  f = dosOpen("MARK", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(readStream(f), "upper");
  std::fclose(f);
}

// Collects the names in the order the search gives them. A search that finds nothing and one that
// fails both return an empty list. Each name is copied at once, because the next step reuses the
// same DosFind.
std::vector<std::string> search(const char* pattern, uint8_t mask) {
  std::vector<std::string> names;
  DosFind find;
  for (int r = dosFindFirst(pattern, mask, &find); r == 0; r = dosFindNext(&find))
    names.push_back(find.name);
  return names;
}

// The lists are compared in order: "." and ".." first, then by DOS name. The mask adds directories
// or hidden files to the plain files and does not narrow the search to them. Absent from every
// list are longfilename.txt, which has no 8.3 name, the links that lead out or nowhere, and the
// pipe.
TEST_F(DosDisk, SearchOrderFilterAndAttributes) {
  using V = std::vector<std::string>;
  struct SearchCase {
    const char* what;
    const char* pattern;
    uint8_t mask;
    V expected;
  };
  const SearchCase cases[] = {
      {"root, files only", "*.*", 0, {"IN.TXT", "MIXCASE.DOC", "README.TXT", "RO.TXT"}},
      {"root with directories: no . or ..", "*.*", dosAttrDirectory,
       {"FILES", "IN.TXT", "INDIR", "MIXCASE.DOC", "README.TXT", "RO.TXT"}},
      {"hidden only with its bit", "*.*", dosAttrHidden,
       {".ENV", "IN.TXT", "MIXCASE.DOC", "README.TXT", "RO.TXT"}},
      {"wildcard on the extension", "*.TXT", 0, {"IN.TXT", "README.TXT", "RO.TXT"}},
      {"lower-case pattern", "r?.txt", 0, {"RO.TXT"}},
      {"below the root . and .. first", "FILES\\*.*", dosAttrDirectory,
       {".", "..", "REPORT.TXT", "SUB"}},
      {"below the root, files only", "FILES\\*.*", 0, {"REPORT.TXT"}},
      {"other drive", "D:\\GAMES\\*.*", dosAttrDirectory, {".", "..", "DOOM.EXE"}},
      {"nothing matches", "*.ZIP", 0, {}},
  };
  for (const SearchCase& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(search(k.pattern, k.mask), k.expected);
  }

  struct Seen {
    std::string name;
    int attribute;
    int32_t size;
  };
  // Sizes are the lengths of the texts written in SetUp, "hidden" being 6 and "ro" 2; directories
  // report 0.
  const std::vector<Seen> expected = {
      {".ENV", dosAttrArchive | dosAttrHidden, 6},
      {"FILES", dosAttrDirectory, 0},
      {"IN.TXT", dosAttrArchive, 6},  // the link's target
      {"INDIR", dosAttrDirectory, 0},
      {"MIXCASE.DOC", dosAttrArchive, 5},
      {"README.TXT", dosAttrArchive, 5},  // once, the upper-case entry
      {"RO.TXT", dosAttrArchive | dosAttrReadOnly, 2},
  };
  std::vector<Seen> seen;
  DosFind find;
  for (int r = dosFindFirst("*.*", dosAttrDirectory | dosAttrHidden, &find); r == 0;
       r = dosFindNext(&find))
    seen.push_back({find.name, find.attribute, find.size});
  // Equal lengths must be certain first, because the loop below uses the indexes of seen on
  // expected.
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(seen[i].name, expected[i].name);
    EXPECT_EQ(seen[i].attribute, expected[i].attribute);
    EXPECT_EQ(seen[i].size, expected[i].size);
  }

  DosFind early;
  ASSERT_EQ(dosFindFirst("*.*", 0, &early), 0);
  // More files would match, so the -1 that follows comes from the close and not from the end of
  // the search.
  dosFindClose(&early);
  EXPECT_EQ(dosFindNext(&early), -1);
}

// Where a name leads decides what a caller may reach by it: the directory that really holds
// the file, whatever links stand on the way.
TEST_F(DosDisk, TargetsAreWhereLinksLead) {
  // The name is longer than 8.3, so no typed DOS path can spell it; only the link PA leads there.
  fs::create_directories(c / "Private-Area");
  fs::create_directory_symlink("../Private-Area", c / "FILES" / "PA");
  // This also raises the link count of README.TXT itself, which is why its row below expects 2.
  fs::create_hard_link(c / "README.TXT", c / "FILES" / "HARD.TXT");
  // Seen from FILES\SUB, the target is INDIR\SUB, and INDIR is a link to FILES, so LOOP leads back
  // to the directory that holds it.
  fs::create_directory_symlink("../../INDIR/SUB", c / "FILES" / "SUB" / "LOOP");
  struct TargetCase {
    const char* what;
    const char* path;
    // For a file this is the directory that holds it after links are followed; for a directory it
    // is that directory itself.
    const char* directory;  // nullptr: no target
    bool isDir;
    uint32_t links;
  };
  const TargetCase cases[] = {
      {"plain file at the root", "README.TXT", "C:\\", false, 2},
      {"plain file below", "FILES\\REPORT.TXT", "C:\\FILES", false, 1},
      {"link to a file", "IN.TXT", "C:\\FILES", false, 1},
      {"link to a directory", "INDIR", "C:\\FILES", true, 0},
      {"through a linked directory", "INDIR\\SUB", "C:\\FILES\\SUB", true, 0},
      {"link to a link", "FILES\\SUB\\LOOP", "C:\\FILES\\SUB", true, 0},
      {"into a directory with no DOS name", "FILES\\PA", "C:\\PRIVATE-AREA", true, 0},
      {"hard link: no path tells", "FILES\\HARD.TXT", "C:\\FILES", false, 2},
      {"the root", "\\", "C:\\", true, 0},
      {"other drive", "D:\\GAMES\\DOOM.EXE", "D:\\GAMES", false, 1},
      {"link out of the drive", "OUT.TXT", nullptr, false, 0},
      {"absent", "NONE.TXT", nullptr, false, 0},
  };
  for (const TargetCase& k : cases) {
    SCOPED_TRACE(k.what);
    DosTarget t;
    if (!k.directory) {
      EXPECT_EQ(dosTarget(k.path, &t), -1);
      continue;
    }
    ASSERT_EQ(dosTarget(k.path, &t), 0);
    EXPECT_EQ(t.directory, k.directory);
    EXPECT_EQ(t.isDir, k.isDir);
    // Link counts are compared for files only; the 0 in the directory rows is just a filler.
    if (!k.isDir) {
      EXPECT_EQ(t.links, k.links);
    }
  }
  DosTarget hard, original;
  ASSERT_EQ(dosTarget("FILES\\HARD.TXT", &hard), 0);
  ASSERT_EQ(dosTarget("README.TXT", &original), 0);
  // The two names lie in different directories, C:\FILES and C:\, so the equal id is what shows
  // that they are one file.
  EXPECT_TRUE(hard.id == original.id);

  // A search tells the same of each entry it finds.
  ASSERT_EQ(dosChdir("\\FILES"), 0);
  DosFind find;
  std::vector<std::string> seen;
  for (int r = dosFindFirst("*.*", dosAttrDirectory, &find); r == 0; r = dosFindNext(&find))
    seen.push_back(std::string(find.name) + " " + find.target.directory + " " +
                   std::to_string(find.target.isDir ? 0 : find.target.links));
  // Each line is name, target directory, link count. "." and ".." come with an empty target
  // directory, hence the two spaces in ".  0".
  const std::vector<std::string> expected = {".  0", "..  0", "HARD.TXT C:\\FILES 2", "PA C:\\PRIVATE-AREA 0",
                                             "REPORT.TXT C:\\FILES 1", "SUB C:\\FILES\\SUB 0"};
  EXPECT_EQ(seen, expected);
}

TEST_F(DosDisk, CreatedFilesGetUpperCaseNames) {
  FILE* f = dosOpen("new.txt", "w");
  ASSERT_NE(f, nullptr);
  std::fputs("line\n", f);
  // Text from fputs may sit in the stream's buffer; the commit has to push it out while the file
  // is still open.
  EXPECT_EQ(dosCommit(f), 0);
  EXPECT_EQ(readAll(c / "NEW.TXT"), "line\n");  // durable before the close
  std::fclose(f);
  EXPECT_FALSE(fs::exists(c / "new.txt"));

  f = dosOpen("MIXCASE.DOC", "ab");  // an existing name in another case: that entry
  ASSERT_NE(f, nullptr);
  std::fputs("+", f);
  std::fclose(f);
  EXPECT_EQ(readAll(c / "MixCase.Doc"), "mixed+");
  EXPECT_FALSE(fs::exists(c / "MIXCASE.DOC"));

  // Only the new last name is put in upper case; the directories on the way are found in their
  // existing spelling.
  f = dosOpen("files\\sub\\log.tmp", "a");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(fs::exists(c / "FILES" / "SUB" / "LOG.TMP"));

  std::string host;
  // dosHostPath tells where a file would be created, so it works for one not there yet; dosResolve
  // needs an existing file and fails for the same name.
  ASSERT_EQ(dosHostPath("files\\later.dat", &host), 0);
  EXPECT_EQ(fs::path(host), fs::canonical(c / "FILES") / "LATER.DAT");
  EXPECT_EQ(dosResolve("files\\later.dat", &host), -1);

  // Writing never goes through a link out of the drive, nor into one.
  EXPECT_EQ(dosOpen("OUT.TXT", "w"), nullptr);
  EXPECT_EQ(dosHostPath("OUT.TXT", &host), -1);
  EXPECT_EQ(dosHostPath("DANGLE.TXT", &host), -1);
  EXPECT_EQ(dosHostPath("PIPE", &host), -1);
  EXPECT_EQ(dosOpen("OUTDIR\\NEW.TXT", "w"), nullptr);
  // Checks the target as well as the return values: a refused write must not have emptied the file
  // before it was refused.
  EXPECT_EQ(readAll(outside / "secret.txt"), "secret");
  EXPECT_FALSE(fs::exists(outside / "NEW.TXT"));
  EXPECT_EQ(dosOpen("LONGFILENAME.TXT", "w"), nullptr);
  EXPECT_EQ(dosOpen("FILES", "w"), nullptr);
  EXPECT_EQ(dosOpen("README.TXT", "x"), nullptr);

  // "wx" only creates: an existing name in any case is refused and kept as it was.
  errno = 0;
  EXPECT_EQ(dosOpen("mixcase.doc", "wbx"), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(readAll(c / "MixCase.Doc"), "mixed+");
  EXPECT_EQ(dosOpen("NEW.TXT", "ax"), nullptr);
  f = dosOpen("fresh.bin", "wbx");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_TRUE(fs::exists(c / "FRESH.BIN"));
}

TEST_F(DosDisk, RenameRemoveReplace) {
  // Unlike the host's rename, which would replace the target silently, this refuses an existing
  // new name, here found in another case.
  EXPECT_EQ(dosRename("readme.txt", "mixcase.doc"), -1);  // the new name exists
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(readAll(c / "MixCase.Doc"), "mixed");
  ASSERT_EQ(dosRename("mixcase.doc", "files\\moved.doc"), 0);
  EXPECT_EQ(readAll(c / "FILES" / "MOVED.DOC"), "mixed");
  // Both drives lie in one temporary tree, so the host could do this move; the refusal comes from
  // the layer's rule that a rename stays on its drive.
  EXPECT_EQ(dosRename("README.TXT", "D:\\X.TXT"), -1);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_EQ(dosRename("NOSUCH.TXT", "OTHER.TXT"), -1);

  EXPECT_EQ(dosRemove("FILES"), -1);  // directories are not deleted
  ASSERT_EQ(dosRemove("IN.TXT"), 0);  // the link goes, its target stays
  EXPECT_FALSE(fs::is_symlink(c / "IN.TXT"));
  EXPECT_EQ(readAll(c / "FILES" / "Report.txt"), "report");
  // The link leads out of the drive, so its name counts as absent and even the link itself may not
  // be deleted.
  EXPECT_EQ(dosRemove("OUT.TXT"), -1);
  EXPECT_TRUE(fs::is_symlink(c / "OUT.TXT"));

  // In contrast to dosRename, an existing target is overwritten, but a directory is not. Here the
  // two names differ only in case and are still two host files: one is left, holding "lower".
  ASSERT_EQ(dosReplace("readme.txt", "README.TXT"), 0);
  EXPECT_EQ(readAll(c / "README.TXT"), "lower");
  EXPECT_FALSE(fs::exists(c / "readme.txt"));
  ASSERT_EQ(dosReplace("README.TXT", "NEW.LOG"), 0);
  EXPECT_EQ(readAll(c / "NEW.LOG"), "lower");
  EXPECT_EQ(dosReplace("NEW.LOG", "FILES"), -1);
}

TEST(DosInit, FromProcessCwd) {
  char tmpl[] = "/tmp/dosfs_cwd_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  fs::path old = fs::current_path();
  fs::current_path(tmpl);
  // EXPECT and not ASSERT, so that the process gets its old directory back even when this fails;
  // later tests share it.
  EXPECT_EQ(dosInitFromProcessCwd(), 0);
  fs::current_path(old);
  std::string host;
  // Asked after the process has moved back: the layer must have kept the directory it started from
  // and not read the process's own again.
  ASSERT_EQ(dosCurrentHostDir(&host), 0);
  EXPECT_EQ(fs::path(host), fs::canonical(tmpl));
  EXPECT_EQ(dosInit((fs::path(tmpl) / "missing").c_str()), -1);
  fs::remove_all(tmpl);
}

}  // namespace
