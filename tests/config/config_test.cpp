/*
 * Checks how the configuration file becomes a Config record: the field and command-text readers on
 * single lines, the list of network fronts, the preparation of the tables, and the read of a whole
 * file. The tests on whole files share a fixture that makes a temporary boot directory, prepares
 * the tables, sets the start-up values, then writes a file there and reads it with the first-read
 * flag 1 or the reload flag 0. That order matters, since the read fills tables that must already
 * be cleared. Most checks are tables of rows, and each row that reads a file starts over with a
 * new directory and record, so no value leaks from one row to the next.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "platform/dosfs.h"
#include "platform/status.h"

namespace {

// A file that every first read accepts; rows add or replace lines to test one keyword.
const char* const goodFile =
    "# sample\n"
    "PORT:2\n"
    "BAUD:2400\n"
    "INIT:ATZ\n"
    "USER:JOHN,SMITH,SECRET,5\n"
    "START:C:\\\n";

// A fresh boot directory as drive C: and the configuration as start-up leaves it before the first read.
class ConfigTest : public ::testing::Test {
 protected:
  // Google Test skips the test body when an ASSERT in here fails, so a test body can count on a
  // mounted boot directory and prepared tables.
  void SetUp() override { fresh(); }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Starts over with a new empty boot directory (for each row of a table).
  void fresh() {
    // Empty on the first call, from SetUp. On later calls, from the table loops, the directory of
    // the row before goes first, as TearDown knows just the last one.
    if (!root_.empty()) std::filesystem::remove_all(root_);
    // Must be a writable array ending in six X characters: mkdtemp replaces them in place, and the
    // changed array is then the directory's name.
    char pattern[] = "/tmp/corvella-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    ASSERT_EQ(dosInit(root_.c_str()), 0);
    // A new record also drops what an earlier row left in it, such as its fronts or its counts.
    // The steps after it build on one another: cleared tables, then the start-up values, then the
    // boot directory as start-up would have found it.
    config = Config{};
    std::memset(errorText, 0, sizeof errorText);
    ASSERT_EQ(prepareTables(config, 0, errorText), 0);
    configSetStartupValues(config);
    std::strcpy(config.bootDirectory, "C:\\");
    // Drives count from A as 0, so C is 2. The tests that switch drives use the same numbers: 3
    // for D and 6 for G.
    config.bootDrive = 2;
  }

  // Binary mode keeps CR LF, NUL and 0xFF bytes as the row wrote them, and the string's own length
  // lets text go on past a NUL. An existing file is replaced, and the stream closes on return, so
  // a read that follows sees the whole text.
  void writeFile(const std::string& text, const char* name = "CORVELLA.CFG") {
    std::ofstream out(root_ + "/" + name, std::ios::binary);
    out << text;
  }
  // Gives 0 for an accepted file and 1 for a refused one, whose message is then in errorText. It
  // does not reset the record: a second file in the same test needs fresh() before it, or it is
  // read on top of the first one's values.
  int firstRead(const std::string& text) {
    writeFile(text);
    return readConfiguration(config, 1, errorText);
  }
  // As a std::string, so that EXPECT_EQ compares the characters and not two addresses.
  std::string error() const { return errorText; }

  Config config{};
  char errorText[errorTextBytes] = {};
  // Empty until the first fresh(), which is how fresh() knows that there is nothing to remove yet.
  std::string root_;
};

// The result is the index where the next field starts, or -1 once the line is used up, so a caller
// can pass it straight back as the next start; a start of -1 then reads an empty field and stays
// -1. In "AB,CD" the comma is at 2, so the next field starts at 3.
TEST(ConfigField, ReadField) {
  struct Case {
    const char* what;
    const char* line;
    int start;
    int capacity;
    FieldMode mode;
    const char* field;
    int next;
  };
  // A separator is consumed with its field, but a cut at the capacity consumes nothing extra:
  // "ABCDEFG,H" with room for 4 gives "ABCD" and goes on at 4, the E. The rest of a value that is
  // too long therefore moves into the following field. In comma-only mode "AB CD,E" goes on at 6,
  // behind the comma at 5.
  const Case cases[] = {
      {"comma ends the field", "AB,CD\n", 0, 8, fieldCommaOrBlank, "AB", 3},
      {"blank ends it in comma-or-blank mode", "AB CD\n", 0, 8, fieldCommaOrBlank, "AB", 3},
      {"blank belongs to the field in comma-only mode", "AB CD,E\n", 0, 8, fieldCommaOnly, "AB CD", 6},
      {"two separators give an empty field", ",,X", 0, 8, fieldCommaOrBlank, "", 1},
      {"line end ends field and line", "AB\r\n", 0, 8, fieldCommaOrBlank, "AB", -1},
      {"a # ends the line", "AB#CD", 0, 8, fieldCommaOrBlank, "AB", -1},
      {"end of text without line end", "AB", 0, 8, fieldCommaOrBlank, "AB", -1},
      {"cut at capacity: the rest begins the next field", "ABCDEFG,H", 0, 4, fieldCommaOrBlank, "ABCD", 4},
      {"start -1 reads nothing", "AB", -1, 8, fieldCommaOrBlank, "", -1},
      {"start past the end", "AB", 7, 8, fieldCommaOrBlank, "", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char field[16];
    // Cleared so that the comparison does not depend on readField writing the terminator itself.
    // The largest capacity in the table is 8, well inside the 16 bytes.
    std::memset(field, 0, sizeof field);
    EXPECT_EQ(readField(c.line, c.start, field, c.capacity, c.mode), c.next);
    EXPECT_STREQ(field, c.field);
  }
}

// The keyword's length counts its colon, 5 for "INIT:", and the text starts right behind it. A #
// cuts the line wherever it stands: in "IN#T:ATZ" it comes before the text begins, and the result
// must be an empty text of length 0, not a negative length.
TEST(ConfigField, ReadCommandText) {
  struct Case {
    const char* what;
    const char* line;
    int keywordLength;
    const char* text;
  };
  const Case cases[] = {
      {"plain", "INIT:ATZ\n", 5, "ATZ"},
      {"comment and blanks cut", "INIT:ATZ  # reset first\r\n", 5, "ATZ"},
      {"inner blanks and case kept", "INIT:AT &F e0 \t\n", 5, "AT &F e0"},
      {"only blanks", "INIT:   \n", 5, ""},
      {"the trim stops at the keyword", "INIT:\n", 5, ""},
      {"a # inside the keyword", "IN#T:ATZ\n", 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Left uncleared on purpose of the comparison below: the text matches just when
    // readCommandText writes its own terminator, also for an empty text.
    char text[80];
    EXPECT_EQ(readCommandText(c.line, c.keywordLength, text, sizeof text), int(std::strlen(c.text)));
    EXPECT_STREQ(text, c.text);
  }
  // Room for three characters and the terminator. "ATZ&F" is cut to "ATZ", and the result is the
  // length stored, 3, not the 5 characters that the line held.
  char small[4];
  EXPECT_EQ(readCommandText("INIT:ATZ&F\n", 5, small, sizeof small), 3);
  EXPECT_STREQ(small, "ATZ");
}

// One file with the keywords in mixed case and both separators, then a look at the field that each
// one fills. The directory named by DRIVE: has to exist before the read, because a mapping to a
// missing directory is refused.
TEST_F(ConfigTest, GoodFileFillsEveryKeyword) {
  std::filesystem::create_directory(root_ + "/FILES");
  std::filesystem::create_directory(root_ + "/other");
  ASSERT_EQ(firstRead("DBUG\n"
                      "port:1\n"
                      "BAUD:9600,lock\n"
                      "RINGBACK:n\n"
                      "INIT:AT&F E0 V1\n"
                      "RESET:ATZ\n"
                      "HANGUP:ATH0\n"
                      "BOOT:9\n"
                      "OVERWRITE:8\n"
                      "SYSOP:10\n"
                      "VIEW:2\n"
                      "UPLOAD:3\n"
                      "CHAT:N\n"
                      "SHELL:7\n"
                      "EVENT:0300\n"
                      "START:C:\\FILES\n"
                      "CHDIR:4\n"
                      "ACCESS:C:\\FILES\\,1\n"
                      "ACCESS:DEFAULT,6\n"
                      "EXTERNAL:ZMODEM,ZDOWN,ZUP\n"
                      "USER:JOHN SMITH PW 10\n"
                      "CARRIER:y\n"
                      "LOG:Y\n"
                      "DEVICE:TELNET:127.0.0.1:2323\n"
                      "DRIVE:d," + root_ + "/other\n"),
            0)
      << error();
  EXPECT_EQ(config.debugMode, 1);
  EXPECT_EQ(config.comPort, 1);
  // "9600,lock" is two fields: the speed, then the word that locks it, taken in any case.
  EXPECT_EQ(config.baudRate, 9600);
  EXPECT_EQ(config.baudLocked, 1);
  EXPECT_EQ(config.ringback, 0);
  // The reader appends the CR that ends a modem command, so the file holds the command alone and
  // code that sends it must not add another one.
  EXPECT_STREQ(config.initCommand, "AT&F E0 V1\r");
  EXPECT_STREQ(config.resetCommand, "ATZ\r");
  EXPECT_STREQ(config.hangupCommand, "ATH0\r");
  EXPECT_EQ(config.hangupDefined, 1);
  EXPECT_EQ(config.bootLevel, 9);
  EXPECT_EQ(config.overwriteLevel, 8);
  EXPECT_EQ(config.sysopLevel, 10);
  EXPECT_EQ(config.viewLevel, 2);
  EXPECT_EQ(config.uploadLevel, 3);
  EXPECT_EQ(config.chatMode, 0);
  EXPECT_EQ(config.shellLevel, 7);
  EXPECT_EQ(config.eventDefined, 1);
  // "0300" is split as HHMM into hour 3 and minute 0.
  EXPECT_EQ(config.eventHour, 3);
  EXPECT_EQ(config.eventMinute, 0);
  EXPECT_STREQ(config.startDirectory, "C:\\FILES");
  EXPECT_STREQ(config.startPath, "C:\\FILES");
  EXPECT_EQ(config.chdirLevel, 4);
  // An index, not a count: 0 means one entry. ACCESS:DEFAULT takes no place in the table, as its
  // level goes to defaultAccessLevel. The path loses its closing backslash on the way in.
  EXPECT_EQ(config.lastAccessPath, 0);
  EXPECT_STREQ(config.accessPaths[0].path, "C:\\FILES");
  EXPECT_EQ(config.accessPaths[0].level, 1);
  EXPECT_EQ(config.defaultAccessLevel, 6);
  EXPECT_EQ(config.lastExternal, 0);
  // The name is stored between two blanks, so a comparison with the bare word fails. The batch
  // names beside it are stored as written.
  EXPECT_STREQ(config.externals[0].name, " ZMODEM ");
  EXPECT_STREQ(config.externals[0].downloadBatch, "ZDOWN");
  EXPECT_STREQ(config.externals[0].uploadBatch, "ZUP");
  // A count, unlike lastAccessPath and lastExternal, which are the index of the last entry.
  EXPECT_EQ(config.userCount, 1);
  EXPECT_STREQ(config.accounts[0].password, "PW");
  EXPECT_EQ(config.accounts[0].securityLevel, 10);
  EXPECT_EQ(config.carrierWatch, 1);
  EXPECT_EQ(config.logEnabled, 1);
  EXPECT_STREQ(config.device, "TELNET:127.0.0.1:2323");
  ASSERT_EQ(config.driveCount, 1);
  // The file says "d": the letter is stored as a capital.
  EXPECT_EQ(config.drives[0].letter, 'D');
  // The switch to D succeeds just when the read has also handed the mapping to the DOS file layer,
  // and not merely noted it in the record.
  EXPECT_EQ(dosSetDrive(3), 0);
}

// Holds the exact text for each refusal. Most rows start with lines that are good by themselves
// and add one fault, so that a row fails for the reason it names; keep that when adding one, or an
// earlier check may answer in its place.
TEST_F(ConfigTest, FailuresGiveTheirMessage) {
  struct Case {
    const char* what;
    const char* file;
    const char* message;
  };
  // The message follows the order of the checks, not the order of the lines. "BAUD:1234" ends the
  // reading before "PORT:2" is reached, and the port is checked first, so the row expects the COM
  // port message although the speed was at fault. For a repeated keyword the later line counts: a
  // good PORT:2 followed by PORT:7 is refused. Accounts, drives and protocols are numbered from 1
  // in the messages.
  const Case cases[] = {
      {"empty file", "", "Invalid COM Port"},
      {"port 5", "PORT:5\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\n", "Invalid COM Port"},
      {"negative port", "PORT:-1\n", "Invalid COM Port"},
      {"a later bad PORT: undoes a good one", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nPORT:7\n",
       "Invalid COM Port"},
      {"a later bad BAUD: undoes a good one", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nBAUD:\n",
       "Invalid Baud Rate"},
      {"blank after BAUD: gives an empty speed", "PORT:2\nBAUD: 2400\n", "Invalid Baud Rate"},
      {"unlisted speed", "PORT:2\nBAUD:2401\n", "Invalid Baud Rate"},
      {"a bad BAUD: stops before PORT:", "BAUD:1234\nPORT:2\nINIT:ATZ\n", "Invalid COM Port"},
      {"no INIT:", "PORT:2\nBAUD:2400\nUSER:A,B,C,1\nSTART:C:\\\n", "Missing Modem Initialization string"},
      {"INIT: of blanks", "PORT:2\nBAUD:2400\nINIT:   \nUSER:A,B,C,1\nSTART:C:\\\n",
       "Missing Modem Initialization string"},
      {"no USER:", "PORT:2\nBAUD:2400\nINIT:ATZ\nSTART:C:\\\n", "No Users Defined"},
      {"comma then blank empties the last name", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:JOHN, SMITH,PW,1\n",
       "Error in user account #1"},
      {"level 11", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nUSER:D,E,F,11\n", "Error in user account #2"},
      {"no password", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B\n", "Error in user account #1"},
      {"no START:", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\n", "No Start-Up directory assigned"},
      {"START: without a drive", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:\\FILES\n",
       "No Start-Up directory assigned"},
      {"EVENT 2400", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nEVENT:2400\n", "Error in Event time"},
      {"EVENT 1260", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nEVENT:1260\n", "Error in Event time"},
      {"EVENT 3:00", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nEVENT:3:00\n", "Error in Event time"},
      {"EVENT too short", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nEVENT:03\n", "Error in Event time"},
      {"second EVENT", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nEVENT:0300\nEVENT:0400\n",
       "More than one Event defined"},
      {"ISDN with ring-back", "PORT:2\nBAUD:2400\nISDN:Y\nRINGBACK:Y\nUSER:A,B,C,1\nSTART:C:\\\n",
       "Cannot put ISDN in Ringback mode"},
      {"ISDN with hang-up", "PORT:2\nBAUD:2400\nISDN:Y\nHANGUP:ATH\nUSER:A,B,C,1\nSTART:C:\\\n",
       "Cannot define hangup string for ISDN"},
      {"EXTERNAL without upload batch", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nEXTERNAL:Z,ZD\n",
       "Error in External Protocol #1"},
      {"drive letter C is the boot directory", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nDRIVE:C,/tmp\n",
       "Error in drive mapping #1"},
      {"drive letter not a letter", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nDRIVE:1,/tmp\n",
       "Error in drive mapping #1"},
      {"second drive line to a missing directory",
       "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nDRIVE:E,/tmp\nDRIVE:F,/no/such/dir/here\n",
       "Error in drive mapping #2"},
      {"drive without directory", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nDRIVE:E\n",
       "Error in drive mapping #1"},
      {"device neither path nor network", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nDEVICE:ttyS1\n",
       "Invalid line device (DEVICE:)"},
      {"device without port", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nDEVICE:TCP:localhost\n",
       "Invalid line device (DEVICE:)"},
      {"device port too large", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nDEVICE:TCP:h:65536\n",
       "Invalid line device (DEVICE:)"},
      {"empty front in a list", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nDEVICE:TCP:h:23,,SSH:h:22\n",
       "Invalid line device (DEVICE:)"},
      {"list ending in a comma", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nDEVICE:TCP:h:23,\n",
       "Invalid line device (DEVICE:)"},
      {"tty in a list of fronts", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nDEVICE:TCP:h:23,/dev/ttyS0\n",
       "Invalid line device (DEVICE:)"},
      {"second front without port", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nDEVICE:TCP:h:23,SSH:h\n",
       "Invalid line device (DEVICE:)"},
      {"SSH device without address", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nDEVICE:SSH::22\n",
       "Invalid line device (DEVICE:)"},
      {"host key in another directory", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nSSHKEY:KEYS\\HOST.KEY\n",
       "Invalid SSH host key file name (SSHKEY:)"},
      {"host key name no DOS name", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nSSHKEY:ssh_host_ed25519_key\n",
       "Invalid SSH host key file name (SSHKEY:)"},
      {"empty host key name", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nSSHKEY:\n",
       "Invalid SSH host key file name (SSHKEY:)"},
      {"origin without scheme", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nWEBORIGIN:bbs.example.org\n",
       "Invalid web origin (WEBORIGIN:)"},
      {"origin with a path", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nWEBORIGIN:https://bbs.example.org/line\n",
       "Invalid web origin (WEBORIGIN:)"},
      {"origin list with a hole", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nWEBORIGIN:https://a.example,,https://b.example\n",
       "Invalid web origin (WEBORIGIN:)"},
      {"TLS key missing", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nWEBTLS:SITE.PEM\n",
       "Invalid TLS certificate or key file name (WEBTLS:)"},
      {"TLS certificate empty", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nWEBTLS:,SITE.KEY\n",
       "Invalid TLS certificate or key file name (WEBTLS:)"},
      {"TLS key in another directory", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nWEBTLS:SITE.PEM,KEYS\\SITE.KEY\n",
       "Invalid TLS certificate or key file name (WEBTLS:)"},
      {"TLS certificate no DOS name", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nWEBTLS:fullchain.pem,SITE.KEY\n",
       "Invalid TLS certificate or key file name (WEBTLS:)"},
      {"WEB device without address", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nDEVICE:WEB::8080\n",
       "Invalid line device (DEVICE:)"},
      {"no nodes", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nNODES:0\n", "Invalid number of nodes (NODES:)"},
      {"33 nodes", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nNODES:33\n", "Invalid number of nodes (NODES:)"},
      {"NODES: empty", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nNODES:\n", "Invalid number of nodes (NODES:)"},
      {"NODES: not a number", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nNODES:4x\n", "Invalid number of nodes (NODES:)"},
      {"NODES: after a blank", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nNODES: 4\n", "Invalid number of nodes (NODES:)"},
      {"NODES: signed", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nNODES:+4\n", "Invalid number of nodes (NODES:)"},
      {"nodes on the port's tty", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nNODES:2\n",
       "More than one node needs network fronts (NODES:)"},
      {"nodes on a tty device", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nNODES:2\nDEVICE:/dev/ttyUSB0\n",
       "More than one node needs network fronts (NODES:)"},
      // An empty value never falls back to the port's tty.
      {"empty device", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nDEVICE:\n",
       "Missing line device (DEVICE:)"},
      {"device only a comment", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:C:\\\nDEVICE:   # tty\n",
       "Missing line device (DEVICE:)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refused read leaves what it had taken in so far in the record, so the next row needs a new
    // one.
    fresh();
    EXPECT_EQ(firstRead(c.file), 1);
    EXPECT_EQ(error(), c.message);
  }
}

// SetUp leaves the boot directory empty, so there is no file to open. The result is 1, as for a
// faulty file, and the message alone tells the two apart.
TEST_F(ConfigTest, MissingFileIsReported) {
  EXPECT_EQ(readConfiguration(config, 1, errorText), 1);
  EXPECT_EQ(error(), "Unable to find CORVELLA.CFG");
}

// Each fault keeps its message and tells beside it the file, the line's number, the line as
// written and why; a fault of the file as a whole names the file and what is missing.
TEST_F(ConfigTest, FaultsTellFileLineAndReason) {
  // A row gives both outputs of one read: the short message and the longer detail. An empty
  // message skips the first comparison, and an empty detail asks just for the phrase about the
  // length, for the row whose quoted directory is too long to spell out.
  struct Case {
    const char* what;
    std::string file;
    const char* message;  // errorText, unchanged ("": none of its own)
    std::string detail;   // after the file's host path ("": only a length told)
  };
  const std::string good = goodFile;  // six lines: what a row adds is line 7
  const std::string noUser = "PORT:2\nBAUD:2400\nINIT:ATZ\nSTART:C:\\\n";
  const std::string users = good + "USER:ANNA,LEE,PW,1\n";
  const Case cases[] = {
      {"comma and blank", (good + "USER:Bob, Smith,pw,3\n"), "Error in user account #2",
       ", line 7 \"USER:Bob, Smith,pw,3\": the last name is empty: a comma and a blank make an empty field"},
      {"no password", (good + "USER:Bob,Smith\n"), "Error in user account #2",
       ", line 7 \"USER:Bob,Smith\": the password is empty: the line ends before it"},
      {"two commas", (users + "USER:Bob,,Smith,pw,3\n"), "Error in user account #3",
       ", line 8 \"USER:Bob,,Smith,pw,3\": the last name is empty: two separators in a row"},
      {"level out of range", (good + "USER:Bob,Smith,pw,12\r\n"), "Error in user account #2",
       ", line 7 \"USER:Bob,Smith,pw,12\": the level 12 is not 0 to 10"},
      {"directory missing", (good + "DRIVE:D,/no/such/dir\n"), "Error in drive mapping #1",
       ", line 7 \"DRIVE:D,/no/such/dir\": /no/such/dir: No such file or directory"},
      {"drive C:", (good + "DRIVE:C,/tmp\n"), "Error in drive mapping #1",
       ", line 7 \"DRIVE:C,/tmp\": C: is the boot directory and cannot be mapped"},
      {"directory too long", (good + "DRIVE:D,/" + std::string(300, 'x') + "\n"),
       "Error in drive mapping #1", ""},
      {"port", "# first\n\nPORT:5\n", "Invalid COM Port", ", line 3 \"PORT:5\": the COM port must be 1, 2, 3 or 4"},
      {"blank before the speed", "PORT:1\nBAUD: 2400\n", "Invalid Baud Rate",
       ", line 2 \"BAUD: 2400\": the speed is empty: it must follow the colon directly"},
      {"speed off the list", "PORT:1\nBAUD:2401\n", "Invalid Baud Rate",
       ", line 2 \"BAUD:2401\": the speed must be 300, 1200, 2400, 4800, 7200, 9600, 14400, 19200 or 38400"},
      {"external without upload", (good + "EXTERNAL:ZModem,ZD\n"), "Error in External Protocol #1",
       ", line 7 \"EXTERNAL:ZModem,ZD\": the upload batch file is empty: the line ends before it"},
      {"second event", (good + "EVENT:0300\nEVENT:0400\n"), "",
       ", line 8 \"EVENT:0400\": a second EVENT: line (the first is line 7)"},
      {"event time", (good + "EVENT:2400\n"), "Error in Event time",
       ", line 7 \"EVENT:2400\": the time must be four digits HHMM, 0000 to 2359"},
      {"front", (good + "DEVICE:TELNET:127.0.0.1:2323,FTP:1.2.3.4:21\n"), "Invalid line device (DEVICE:)",
       ", line 7 \"DEVICE:TELNET:127.0.0.1:2323,FTP:1.2.3.4:21\": \"FTP:1.2.3.4:21\" is no tty path (/dev/...) and "
       "no front TELNET:, TCP:, SSH: or WEB: with address:port"},
      {"device too long", (good + "DEVICE:TELNET:" + std::string(400, 'a') + ":23\n"),
       "Line device name too long (DEVICE:)",
       (", line 7 \"DEVICE:TELNET:" + std::string(86, 'a') + "...\": the value has 410 characters, at most 383 are "
        "allowed")},
      {"isdn with ring-back", (good + "ISDN:Y\nRINGBACK:Y\n"), "Cannot put ISDN in Ringback mode",
       ", line 8 \"RINGBACK:Y\": ISDN:Y (line 7) answers at once: RINGBACK:N or no line"},
      {"start without a drive", "PORT:2\nBAUD:2400\nINIT:ATZ\nUSER:A,B,C,1\nSTART:FILES\n",
       "No Start-Up directory assigned", ", line 5 \"START:FILES\": the start directory needs a drive, as START:C:\\FILES"},
      {"no users", noUser, "No Users Defined", ": no USER: line, as USER:first,last,password,level"},
      {"no init", "PORT:2\nBAUD:2400\nUSER:A,B,C,1\nSTART:C:\\\n", "Missing Modem Initialization string",
       ": no INIT: line with a command, as INIT:ATZ (needed unless ISDN:Y)"},
      // A line longer than a line is read in pieces, but its number stays the number in the file.
      {"after a long line", (good + "# " + std::string(100, '-') + "\nPORT:0\n"), "Invalid COM Port",
       ", line 8 \"PORT:0\": the COM port must be 1, 2, 3 or 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // New for each row, so that a detail left by the row before cannot pass for this one's.
    Status detail;
    writeFile(c.file);
    ASSERT_EQ(readConfiguration(config, 1, errorText, &detail), 1);
    if (c.message[0]) {
      EXPECT_EQ(error(), c.message);
    }
    // The detail names the file by its resolved host path. Where the temporary directory is
    // reached through a symbolic link, root_ itself would not match, so the expected path is
    // resolved too.
    std::string path = std::filesystem::canonical(root_).string() + "/CORVELLA.CFG";
    ASSERT_FALSE(detail.ok());
    // A missing directory is the one fault in the table with a code of its own. The row is found
    // by its name, so renaming it there means renaming it here.
    EXPECT_EQ(detail.code(), std::string(c.what) == "directory missing" ? StatusCode::notFound : StatusCode::invalid);
    // rfind with position 0 can match at the very start alone, so this asks whether the text
    // begins with the path. It is an ASSERT because the substr below cuts the path off by its
    // length.
    ASSERT_EQ(detail.text().rfind(path, 0), 0u) << detail.text();
    if (!c.detail.empty()) {
      EXPECT_EQ(detail.text().substr(path.size()), c.detail);
    } else {
      EXPECT_NE(detail.text().find(" characters, at most "), std::string::npos) << detail.text();
    }
  }

  // A file that cannot be opened: the system's reason; a good read leaves no detail behind.
  fresh();
  // Starts with an old failure so that the checks prove both directions: the failed open must
  // replace it with its own code and text, and the good read after it must clear it.
  Status detail = Status::failure(StatusCode::invalid, "from before");
  ASSERT_EQ(readConfiguration(config, 1, errorText, &detail), 1);
  EXPECT_EQ(error(), "Unable to find CORVELLA.CFG");
  EXPECT_EQ(detail.code(), StatusCode::notFound);
  EXPECT_EQ(detail.text(), std::filesystem::canonical(root_).string() + "/CORVELLA.CFG: No such file or directory");
  writeFile(goodFile);
  ASSERT_EQ(readConfiguration(config, 1, errorText, &detail), 0);
  EXPECT_TRUE(detail.ok());
}

// Each row's lines follow the good file, so they override its values or add to them. The reading
// must succeed, and then the row's own test looks at the record; a lambda without captures
// converts to the plain function pointer that the row holds.
TEST_F(ConfigTest, AcceptedValues) {
  struct Case {
    const char* what;
    const char* lines;  // added after the good file
    bool (*holds)(const Config& config);
  };
  // Odd values that are accepted keep a defined meaning. A level outside 0 to 10 falls back per
  // keyword: BOOT: and SHELL: to 11, above the highest level an account may have, UPLOAD: to 0 and
  // CHDIR: to -1. A port keeps its low 16 bits, so 65537 reads as 1. A keyword counts from the
  // first column, so " PORT:9" is ignored. NODES:32 may stand before DEVICE:, since whether the
  // fronts suit it is decided after both are read.
  const Case cases[] = {
      {"2400,LOCK", "BAUD:2400,LOCK\n", [](const Config& config) { return config.baudRate == 2400 && config.baudLocked == 1; }},
      {"2400 lock", "BAUD:2400 lock\n", [](const Config& config) { return config.baudRate == 2400 && config.baudLocked == 1; }},
      {"38400", "BAUD:38400\n", [](const Config& config) { return config.baudRate == 38400 && config.baudLocked == 0; }},
      {"LOC is no lock", "BAUD:2400,LOC\n", [](const Config& config) { return config.baudLocked == 0; }},
      {"port after a blank", "PORT: 3\n", [](const Config& config) { return config.comPort == 3; }},
      {"port with sign", "PORT:+4x\n", [](const Config& config) { return config.comPort == 4; }},
      {"port keeps the low 16 bits", "PORT:65537\n", [](const Config& config) { return config.comPort == 1; }},
      {"BOOT x reads as 0", "BOOT:x\n", [](const Config& config) { return config.bootLevel == 0; }},
      {"BOOT -1 is nobody", "BOOT:-1\n", [](const Config& config) { return config.bootLevel == 11; }},
      {"UPLOAD 12 is everybody", "UPLOAD:12\n", [](const Config& config) { return config.uploadLevel == 0; }},
      {"SHELL 99999999999 wraps to a bad level", "SHELL:99999999999\n", [](const Config& config) { return config.shellLevel == 11; }},
      {"no RINGBACK: means ring-back on", "", [](const Config& config) { return config.ringback == 1; }},
      {"RINGBACK:N", "RINGBACK:N\n", [](const Config& config) { return config.ringback == 0; }},
      {"RINGBACK:y", "RINGBACK:y\n", [](const Config& config) { return config.ringback == 1; }},
      {"no CHDIR: opens the C command", "", [](const Config& config) { return config.chdirLevel == -1; }},
      {"CHDIR 12 counts as missing", "CHDIR:12\n", [](const Config& config) { return config.chdirLevel == -1; }},
      {"CHDIR 0", "CHDIR:0\n", [](const Config& config) { return config.chdirLevel == 0; }},
      {"no NODES: is one node", "", [](const Config& config) { return config.nodeCount == 1; }},
      {"NODES:1 on the port's tty", "NODES:1\n", [](const Config& config) { return config.nodeCount == 1; }},
      {"NODES:32 with a comment, before DEVICE:", "NODES:32 # all\nDEVICE:TELNET:127.0.0.1:2323\n",
       [](const Config& config) { return config.nodeCount == 32; }},
      {"nodes 3", "nodes:3\nDEVICE:SSH:0.0.0.0:2222,WEB:127.0.0.1:8023\n",
       [](const Config& config) { return config.nodeCount == 3; }},
      {"EVENT 2359", "EVENT:2359\n", [](const Config& config) { return config.eventHour == 23 && config.eventMinute == 59; }},
      {"no EVENT", "", [](const Config& config) { return config.eventHour == -1 && config.eventDefined == 0; }},
      {"LOG V", "LOG:V\n", [](const Config& config) { return config.logEnabled == 1; }},
      {"LOG v", "LOG:v\n", [](const Config& config) { return config.logEnabled == 1; }},
      {"LOG N", "LOG:Y\nLOG:N\n", [](const Config& config) { return config.logEnabled == 0; }},
      {"ISDN other letter", "ISDN:N\n", [](const Config& config) { return config.isdnMode == 0; }},
      {"comment after INIT", "INIT:ATZ # reset\n", [](const Config& config) { return std::strcmp(config.initCommand, "ATZ\r") == 0; }},
      {"keywords in any case", "init:atz\n", [](const Config& config) { return std::strcmp(config.initCommand, "atz\r") == 0; }},
      {"CR LF line ends", "INIT:ATQ0\r\nCHAT:N\r\n",
       [](const Config& config) { return std::strcmp(config.initCommand, "ATQ0\r") == 0 && config.chatMode == 0; }},
      {"comment line and unknown line ignored", "#PORT:9\nFOO:1\n PORT:9\n\n", [](const Config& config) { return config.comPort == 2; }},
      {"START stops at a period", "START:c:\\FILES.OLD\n", [](const Config& config) { return std::strcmp(config.startPath, "c:\\FILES") == 0; }},
      {"device path", "DEVICE: /dev/ttyUSB0  # usb\n", [](const Config& config) { return std::strcmp(config.device, "/dev/ttyUSB0") == 0; }},
      {"SSH device", "DEVICE:ssh:0.0.0.0:2222\n", [](const Config& config) { return std::strcmp(config.device, "ssh:0.0.0.0:2222") == 0; }},
      {"several fronts", "DEVICE: TELNET:*:23,SSH:[::1]:22  # two doors\n",
       [](const Config& config) {
         // The size is tested before the entries are indexed. The device text keeps the brackets
         // of an IPv6 address, while the parsed front holds it without them, ready to be used as
         // an address.
         return std::strcmp(config.device, "TELNET:*:23,SSH:[::1]:22") == 0 && config.fronts.size() == 2 &&
                config.fronts[0].kind == FrontKind::telnet && config.fronts[0].address == "*" &&
                config.fronts[1].kind == FrontKind::ssh && config.fronts[1].address == "::1" && config.fronts[1].port == 22;
       }},
      {"a tty has no fronts", "DEVICE:/dev/ttyUSB0\n", [](const Config& config) { return config.fronts.empty(); }},
      {"host key by default", "", [](const Config& config) { return std::strcmp(config.sshKeyFile, "SSHHOST.KEY") == 0; }},
      {"host key named", "SSHKEY: line.key # the SSH line\n", [](const Config& config) { return std::strcmp(config.sshKeyFile, "line.key") == 0; }},
      {"WEB device", "DEVICE:WEB:[::1]:8080\n", [](const Config& config) { return std::strcmp(config.device, "WEB:[::1]:8080") == 0; }},
      {"no TLS", "", [](const Config& config) { return config.webCertFile[0] == 0 && config.webKeyFile[0] == 0; }},
      {"no other origin", "", [](const Config& config) { return config.webOrigins[0] == 0; }},
      {"other origins, line by line", "WEBORIGIN: https://bbs.example.org , HTTP://[::1]:8080\nWEBORIGIN:http://intranet:81\n",
       [](const Config& config) {
         // Several WEBORIGIN: lines add up to one list, joined by commas. Blanks around an entry
         // are dropped and its case is kept, so code that compares origins has to allow for
         // "HTTP:" in capitals.
         return std::strcmp(config.webOrigins, "https://bbs.example.org,HTTP://[::1]:8080,http://intranet:81") == 0;
       }},
      {"TLS files", "WEBTLS: site.pem , SITE.KEY # the WEB line\n",
       [](const Config& config) { return std::strcmp(config.webCertFile, "site.pem") == 0 && std::strcmp(config.webKeyFile, "SITE.KEY") == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // The reader's own message is printed when a row is refused, which tells at once which check
    // turned it down.
    EXPECT_EQ(firstRead(std::string(goodFile) + c.lines), 0) << error();
    EXPECT_TRUE(c.holds(config));
  }
}

// Without a RINGBACK: line ring-back is on, but under ISDN:Y the same missing line must give 0, so
// the default depends on the ISDN setting. The file also has no INIT: line, which would be refused
// without ISDN:Y. An explicit RINGBACK:Y beside ISDN:Y is an error instead.
TEST_F(ConfigTest, IsdnNeedsNoInitAndKeepsRingbackOff) {
  ASSERT_EQ(firstRead("PORT:2\nBAUD:2400\nISDN:y\nUSER:A,B,C,1\nSTART:C:\\\n"), 0) << error();
  EXPECT_EQ(config.isdnMode, 1);
  EXPECT_EQ(config.ringback, 0);
  EXPECT_STREQ(config.initCommand, "");
}

TEST_F(ConfigTest, AccessLines) {
  ASSERT_EQ(firstRead(std::string(goodFile) +
                      "ACCESS:C:\\GAMES\\,3\n"
                      "ACCESS:C:\\,0\n"
                      "ACCESS:C:\\TEMP,12\n"
                      "ACCESS:C:\\OPEN\n"
                      "ACCESS:DEFAULT,5\n"
                      "ACCESS:DEFAULT,11\n"
                      "ACCESS:C:\\LAST,10 # comment\n"),
            0)
      << error();
  EXPECT_EQ(config.defaultAccessLevel, 5);
  ASSERT_EQ(config.lastAccessPath, 3);
  struct Entry {
    const char* path;
    int level;
  };
  // In file order, as the entries must be stored; the dropped C:\TEMP leaves no gap between the
  // second and the third.
  const Entry expected[] = {{"C:\\GAMES", 3}, {"C:\\", 0}, {"C:\\OPEN", 0}, {"C:\\LAST", 10}};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(expected[i].path);
    EXPECT_STREQ(config.accessPaths[i].path, expected[i].path);
    EXPECT_EQ(config.accessPaths[i].level, expected[i].level);
  }
  // The place behind the last entry still has the marks of an unused one, a level of -1 and an
  // empty path, so the dropped line has left nothing there.
  EXPECT_EQ(config.accessPaths[4].level, -1);
  EXPECT_STREQ(config.accessPaths[4].path, "");
}

// A full table is no error, but the keywords differ in what follows. Of 30 access paths 25 are
// kept and of 8 protocols 6, and the reading goes on past the surplus, as the later USER: lines
// show. A user too many ends the reading, so the LOG:Y behind it has no effect.
TEST_F(ConfigTest, TablesStopAtTheirCapacity) {
  std::string file = goodFile;
  for (int i = 1; i <= 30; ++i) {
    file += "ACCESS:C:\\D" + std::to_string(i) + ",1\n";
  }
  for (int i = 1; i <= 8; ++i) file += "EXTERNAL:P" + std::to_string(i) + ",D,U\n";
  // Counts from 2 because the good file already has the first account. U2 to U26 then carry their
  // own place in the file: U25 is the 25th, at index 24, and U26 finds the table full.
  for (int i = 2; i <= 26; ++i) file += "USER:U" + std::to_string(i) + ",L,P,1\n";
  file += "LOG:Y\n";  // after the 26th user: never read
  ASSERT_EQ(firstRead(file), 0) << error();
  EXPECT_EQ(config.lastAccessPath, 24);
  EXPECT_STREQ(config.accessPaths[24].path, "C:\\D25");
  EXPECT_EQ(config.lastExternal, 5);
  EXPECT_STREQ(config.externals[5].name, " P6 ");
  EXPECT_EQ(config.userCount, 25);
  EXPECT_STREQ(config.accounts[24].firstName, "U25");
  EXPECT_EQ(config.logEnabled, 0);
}

// Commas and blanks both separate, a missing level is 0, and the same name twice gives two
// accounts. That last point matters to the logon, which searches the whole table and takes the
// last match.
TEST_F(ConfigTest, UserLines) {
  ASSERT_EQ(firstRead("PORT:2\nBAUD:2400\nINIT:ATZ\nSTART:C:\\\n"
                      "USER:JOHN,SMITH,SECRET,5\n"
                      "USER:JOHN SMITH SECRET 5\n"
                      "USER:ANNA LEE PW 1\n"
                      "USER:MICHAEL,SMITH,PW\n"
                      "USER:CHRISTOPHER LEE PW 2\n"
                      "USER:Al Jo x 0\n"),
            0)
      << error();
  ASSERT_EQ(config.userCount, 6);
  struct Account {
    const char* first;
    const char* last;
    const char* password;
    int level;
    const char* mailName;
  };
  // The mail name has at most eight characters: JOHN and SMITH give JOHNSMIT, and CHRISTOPHER is
  // cut to CHRISTOP. MICHAEL stays at seven, with no S from SMITH in the eighth place. Case is
  // kept, as in AlJo.
  const Account expected[] = {
      {"JOHN", "SMITH", "SECRET", 5, "JOHNSMIT"},  {"JOHN", "SMITH", "SECRET", 5, "JOHNSMIT"},
      {"ANNA", "LEE", "PW", 1, "ANNALEE"},         {"MICHAEL", "SMITH", "PW", 0, "MICHAEL"},
      {"CHRISTOPHER", "LEE", "PW", 2, "CHRISTOP"}, {"Al", "Jo", "x", 0, "AlJo"},
  };
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(expected[i].first);
    const UserAccount& a = config.accounts[i];
    EXPECT_STREQ(a.firstName, expected[i].first);
    EXPECT_STREQ(a.lastName, expected[i].last);
    EXPECT_STREQ(a.password, expected[i].password);
    EXPECT_EQ(a.securityLevel, expected[i].level);
    EXPECT_STREQ(a.mailName, expected[i].mailName);
  }
}

// The two commas make an empty last name, by which time the first name has been read. The place
// must be left as unused all the same, with level -1 and no name, and the account before it stays.
// LOG:Y comes after the fault and is not reached.
TEST_F(ConfigTest, BadUserStopsReadingAndLeavesNoHalfAccount) {
  EXPECT_EQ(firstRead(std::string(goodFile) + "USER:JOHN,,PW,1\nLOG:Y\n"), 1);
  EXPECT_EQ(error(), "Error in user account #2");
  EXPECT_EQ(config.userCount, 1);
  EXPECT_EQ(config.accounts[1].securityLevel, -1);
  EXPECT_STREQ(config.accounts[1].firstName, "");
  EXPECT_EQ(config.logEnabled, 0);
}

// Values that do not fit are shortened without an error. Modem commands are cut so that the
// closing CR still fits: 48 characters for INIT: and 13 each for RESET: and HANGUP:. The file is
// read 75 characters at a time, so "HANGUP:" with 70 letters leaves a piece "AA", which is ignored
// as an unknown line.
TEST_F(ConfigTest, ValuesLongerThanTheirFieldsAreCut) {
  const std::string longText(70, 'A');
  ASSERT_EQ(firstRead(std::string(goodFile) +
                      "INIT:" + longText + "\n"
                      "RESET:" + longText + "\n"
                      "HANGUP:" + longText + "\n"
                      "START:C:\\" + std::string(66, 'S') + "\n"
                      "ACCESS:C:\\" + std::string(65, 'P') + "\n"
                      "EXTERNAL:" + std::string(40, 'N') + ",D,U\n"),
            0)
      << error();
  EXPECT_EQ(std::string(config.initCommand), std::string(48, 'A') + "\r");
  EXPECT_EQ(std::string(config.resetCommand), std::string(13, 'A') + "\r");
  EXPECT_EQ(std::string(config.hangupCommand), std::string(13, 'A') + "\r");
  EXPECT_EQ(std::strlen(config.startDirectory), 63u);
  EXPECT_EQ(std::strlen(config.accessPaths[0].path), 62u);
  // The name is cut at 33 characters; its rest becomes the download batch, cut at 8.
  EXPECT_EQ(std::string(config.externals[0].name), " " + std::string(33, 'N') + " ");
  // The 40 letters fill the name with 33 and leave 7 up to the comma. Each later value thus moves
  // on by one field: D, meant as the download batch, becomes the upload batch, and U has no field
  // left to go to.
  EXPECT_STREQ(config.externals[0].downloadBatch, "NNNNNNN");
  EXPECT_STREQ(config.externals[0].uploadBatch, "D");
}

// A keyword can begin in the middle of a line of the file. The reader takes 75 characters as one
// piece, and the 76th starts the next, which is looked at as a line of its own even when the piece
// before it was a comment.
TEST_F(ConfigTest, LongLineRestIsReadAsTheNextLine) {
  // 75 characters of comment, then a line that lives on past column 75.
  std::string file = std::string(goodFile) + "#" + std::string(74, '-') + "CHAT:N\n";
  ASSERT_EQ(firstRead(file), 0) << error();
  EXPECT_EQ(config.chatMode, 0);
}

// DEVICE: and DRIVE: are the exceptions to the 75-character pieces, since host paths and lists of
// fronts are often longer. Their values must arrive uncut, and nothing of them may be read again
// as a line.
TEST_F(ConfigTest, DeviceAndDriveValuesAreKeptWhole) {
  std::string deep = root_ + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
  std::filesystem::create_directories(deep);
  // The rest after column 75 would read as a bad PORT: line if the value were cut there.
  std::string device = "/dev/serial/by-id/" + std::string(50, 'x') + "PORT:9" + std::string(30, 'y');
  // "DEVICE:" has 7 characters, the directory in front 18 and the run of x 50, together 75. PORT:9
  // would therefore stand exactly at the start of the next piece, and port 2 from the good file
  // would be replaced by a bad one.
  ASSERT_EQ(firstRead(std::string(goodFile) + "DEVICE:" + device + "\nDRIVE:G," + deep + "\n"), 0) << error();
  EXPECT_EQ(std::string(config.device), device);
  EXPECT_EQ(config.comPort, 2);
  EXPECT_EQ(std::string(config.drives[0].hostDirectory), deep);
  EXPECT_EQ(dosSetDrive(6), 0);

  // Four fronts on the longest IPv6 addresses.
  fresh();
  std::string address = "[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255]:65535";
  // Each address with its port has 53 characters, so the four fronts with their kinds and commas
  // come to 237, inside the 383 that a device value may have.
  std::string fronts = "TELNET:" + address + ",TCP:" + address + ",SSH:" + address + ",TELNET:" + address;
  ASSERT_EQ(firstRead(std::string(goodFile) + "DEVICE:" + fronts + "\n"), 0) << error();
  EXPECT_EQ(std::string(config.device), fronts);

  fresh();
  // Above the limit the value is refused and not cut as the modem commands are: 405 characters
  // here, and a shortened path or list would name another device.
  EXPECT_EQ(firstRead(std::string(goodFile) + "DEVICE:/dev/" + std::string(400, 'z') + "\n"), 1);
  EXPECT_EQ(error(), "Line device name too long (DEVICE:)");
}

// The one reading of a DEVICE: list of fronts: kind in any case, a non-empty address (an IPv6
// address without its brackets) and a port 0..65535, each item of the list.
TEST(ConfigFronts, ParsesKindAddressAndPortAndRefusesBadItems) {
  // One bad item refuses the whole list, also behind good ones, as "TCP:h:23," with its empty last
  // item shows. A tty path is no front, so a list containing one is refused too. Port 0 passes, as
  // does 65535, the largest a TCP port can be.
  struct Case {
    const char* value;
    bool ok;
    struct Front {
      FrontKind kind;
      const char* address;
      int port;
    };
    std::vector<Front> fronts;
  };
  const Case cases[] = {
      {"TELNET:127.0.0.1:2323", true, {{FrontKind::telnet, "127.0.0.1", 2323}}},
      {"tcp:[::1]:23", true, {{FrontKind::tcp, "::1", 23}}},
      {"SSH:*:0,Web:host.example:65535", true, {{FrontKind::ssh, "*", 0}, {FrontKind::web, "host.example", 65535}}},
      {"TCP::2323", false, {}},
      {"TCP:127.0.0.1", false, {}},
      {"TCP:127.0.0.1:", false, {}},
      {"TCP:127.0.0.1:70000", false, {}},
      {"TCP:127.0.0.1:23x", false, {}},
      {"TCP:h:23,", false, {}},
      {"TCP:h:23,/dev/ttyS0", false, {}},
      {"FTP:h:21", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<FrontSetting> fronts;
    ASSERT_EQ(configParseFronts(c.value, &fronts), c.ok);
    // For a refused value the result alone is checked; what the list then holds is left open, so
    // callers should not use it.
    if (!c.ok) continue;
    // Must stop the test on a mismatch, because the loop below indexes both lists by the size of
    // the first.
    ASSERT_EQ(fronts.size(), c.fronts.size());
    for (size_t i = 0; i < fronts.size(); ++i) {
      EXPECT_EQ(fronts[i].kind, c.fronts[i].kind);
      EXPECT_EQ(fronts[i].address, c.fronts[i].address);
      EXPECT_EQ(fronts[i].port, c.fronts[i].port);
    }
  }
}

// Feeds input that breaks the usual shape of a line: no line ends, NUL bytes, values without
// fields, sizes far beyond the buffers. Each row also fixes the result, since odd bytes are no
// fault in themselves: the two very long files are accepted.
TEST_F(ConfigTest, HostileFilesNeverOverrun) {
  struct Case {
    const char* what;
    std::string file;
    int result;
  };
  std::string binary;
  // 37 is odd, so its multiples run through all 256 byte values before they repeat, 16 times over
  // in 4096 bytes. NUL, CR, LF and # are thus among them, at the same places in each run.
  for (int i = 0; i < 4096; ++i) binary += char((i * 37) & 0xFF);
  // The counts and the explicit length 9 are needed to get the NUL bytes into the string: built
  // from the bare literal, "USER:" would end at its first NUL and lose the line end too.
  std::string nuls = std::string(goodFile) + std::string(300, '\0') + std::string(100, '\xff') + "\n" +
                     std::string("USER:\0\0\0\n", 9);
  std::string huge = goodFile;
  while (huge.size() < 10u * 1024 * 1024) huge += "ACCESS:" + std::string(200, '\\') + "\n" + std::string(90, 'U') + "\n";
  const Case cases[] = {
      {"binary bytes", binary, 1},
      {"NUL and 0xFF bytes after a good file", nuls, 1},
      {"10 MB of long lines", huge, 0},
      {"one 100 KB line", std::string(goodFile) + std::string(100000, 'X'), 0},
      {"signs and junk", std::string(goodFile) + "VIEW:--5\nSYSOP:+\nEVENT:-1-1\nBAUD:\nACCESS:,,,\n", 1},
      {"fields ending early", std::string(goodFile) + "USER:\nEXTERNAL:\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // A fault shows the reader's message, and the row's name from SCOPED_TRACE tells which input
    // it was.
    EXPECT_EQ(firstRead(c.file), c.result) << error();
    EXPECT_LT(std::strlen(errorText), sizeof errorText);
  }
}

// A reload happens with a host already set up, so port, speed, modem commands, levels and
// protocols must stay as the first read left them, whatever the changed file says. The second file
// gives each of these another value, to show that its lines are passed over.
TEST_F(ConfigTest, ReloadReadsOnlyAccountsAccessEventAndLog) {
  ASSERT_EQ(firstRead("DBUG\nPORT:2\nBAUD:2400\nINIT:ATZ\nSTART:C:\\\nBOOT:5\n"
                      "EXTERNAL:ZMODEM,ZD,ZU\nACCESS:DEFAULT,4\nACCESS:C:\\A,1\n"
                      "USER:A,B,C,1\nUSER:D,E,F,2\nEVENT:0100\nLOG:Y\n"),
            0)
      << error();
  ASSERT_EQ(config.debugMode, 1);
  std::filesystem::create_directory(root_ + "/AWAY");
  ASSERT_EQ(dosChdir("C:\\AWAY"), 0);

  // Must come before the reload: it empties the accounts and access paths but keeps the protocols.
  // Without it the second account of the first file would still be there behind the single new
  // one.
  ASSERT_EQ(prepareTables(config, 1, errorText), 0);
  writeFile("PORT:4\nBAUD:300\nINIT:ATX\nBOOT:1\nEXTERNAL:KERMIT,KD,KU\nDBUG\n"
            "ACCESS:C:\\B,2\nUSER:G,H,I,3\nEVENT:2400\n");
  ASSERT_EQ(readConfiguration(config, 0, errorText), 0) << error();
  // Debug mode does not carry over: it was on, the new file has a DBUG line as well, and still it
  // is off after a reload.
  EXPECT_EQ(config.debugMode, 0);
  EXPECT_EQ(config.comPort, 2);
  EXPECT_EQ(config.baudRate, 2400);
  EXPECT_STREQ(config.initCommand, "ATZ\r");
  EXPECT_EQ(config.bootLevel, 5);
  EXPECT_EQ(config.lastExternal, 0);
  EXPECT_STREQ(config.externals[0].name, " ZMODEM ");
  // The new file has no ACCESS:DEFAULT line, and the level of the first read stays, although the
  // table of paths has been replaced. Logging behaves the other way round: without a LOG: line it
  // goes back to 0.
  EXPECT_EQ(config.defaultAccessLevel, 4);
  EXPECT_EQ(config.lastAccessPath, 0);
  EXPECT_STREQ(config.accessPaths[0].path, "C:\\B");
  EXPECT_EQ(config.userCount, 1);
  EXPECT_STREQ(config.accounts[0].firstName, "G");
  // The second place held D,E,F before. Its level of -1 shows that the old account is gone and its
  // password no longer opens a logon.
  EXPECT_EQ(config.accounts[1].securityLevel, -1);
  EXPECT_EQ(config.eventHour, -2);  // no check on a reload: the event silently never falls due
  EXPECT_EQ(config.logEnabled, 0);
  char current[64];
  ASSERT_EQ(dosGetCwd(current, sizeof current), 0);
  EXPECT_STREQ(current, "C:\\");

  // A bad time passes on a reload, but a second EVENT: line is still a fault, marked by -1 in
  // eventDefined. The file has no port and no users either, which a reload does not ask for.
  writeFile("EVENT:0100\nEVENT:0200\n");
  EXPECT_EQ(readConfiguration(config, 0, errorText), 1);
  EXPECT_EQ(config.eventDefined, -1);

  std::filesystem::remove(root_ + "/CORVELLA.CFG");
  EXPECT_EQ(readConfiguration(config, 0, errorText), 1);
  EXPECT_EQ(error(), "Unable to find CORVELLA.CFG");
}

// Works on the record alone and needs no boot directory, hence TEST without the fixture. The
// second argument chooses the form: 0 clears all three tables for a first start, 1 spares the
// protocols for a reload.
TEST(PrepareTables, ReuseClearsAccountsAndAccessButKeepsExternals) {
  Config config;
  char errorText[errorTextBytes] = {};
  // The tables as a used record leaves them: any bytes.
  std::memset(config.accounts, 0x55, sizeof config.accounts);
  std::memset(config.accessPaths, 0x55, sizeof config.accessPaths);
  std::memset(config.externals, 0x55, sizeof config.externals);
  // The fill of 0x55 holds no NUL byte, so the names are unterminated and the levels are not -1
  // until prepareTables writes them; the checks below cannot pass on memory that happened to be
  // zero.
  ASSERT_EQ(prepareTables(config, 0, errorText), 0);
  for (const UserAccount& a : config.accounts) {
    EXPECT_EQ(a.securityLevel, -1);
    EXPECT_STREQ(a.firstName, "");
    EXPECT_STREQ(a.mailName, "");
  }
  for (const ExternalProtocol& e : config.externals) EXPECT_STREQ(e.name, "");
  // The last of the 25 places, to show that the clearing runs to the end of the table.
  EXPECT_EQ(config.accessPaths[24].level, -1);

  // Fills the accounts as a finished read would, so that the call with 1 has real values to
  // remove.
  for (UserAccount& a : config.accounts) {
    std::strcpy(a.firstName, "OLD");
    std::strcpy(a.password, "PW");
    a.securityLevel = 10;
  }
  std::strcpy(config.accessPaths[3].path, "C:\\OLD");
  config.accessPaths[3].level = 2;
  std::strcpy(config.externals[0].name, " ZMODEM ");
  ASSERT_EQ(prepareTables(config, 1, errorText), 0);
  for (const UserAccount& a : config.accounts) {
    EXPECT_EQ(a.securityLevel, -1);
    EXPECT_STREQ(a.firstName, "");
    // The old password must go along with the name and level, so that nothing of a removed user
    // stays behind in the place.
    EXPECT_STREQ(a.password, "");
  }
  EXPECT_STREQ(config.accessPaths[3].path, "");
  EXPECT_EQ(config.accessPaths[3].level, -1);
  // Kept on purpose: a reload passes over EXTERNAL: lines, so protocols cleared here would be
  // missing until the next start.
  EXPECT_STREQ(config.externals[0].name, " ZMODEM ");
}

}  // namespace
