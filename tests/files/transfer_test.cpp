/*
 * Plays a scripted caller against the download and upload commands, then checks what the caller
 * saw, the files left on the disk, the operator's screen and the log. A test sets up configuration
 * and files, and run feeds it prompt and answer pairs. Where a protocol has to be spoken, the
 * onLine hook watches the transcript and delivers the bytes of the caller's program. Time is a
 * fake clock, so long waits and time-outs cost nothing. The transcript grows over the commands of
 * a test, so loops remember where their own part starts, and answers and hooks have to be in place
 * before the command is called.
 */
#include "files/transfer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files/command_fixture.h"
#include "files/commands.h"
#include "files/xmodem.h"
#include "log/log.h"

namespace {

// These texts are compared byte for byte, tabs and trailing blanks included; some serve as prompts
// to wait for, others as landmarks in the output.
const std::string pressEnter = "\t\tPress <ENTER> to Continue...";
const std::string menuPrompt = "Enter a number : ";
const std::string menuHeading = "Select a File Transfer Protocol : ";
const std::string illegal = "\tIllegal path/filename!";
// The hooks take the byte right after this text as the first protocol byte. The text therefore has
// to run to the very end of what is sent before the engine starts: the upload text includes its
// line end, the download text has none.
const std::string beginDownload = "\tBegin your Download... (CTRL-X to Abort)";
const std::string beginUpload = "\tBegin your Upload... (CTRL-X to Abort)\r\n";

// Builds one XMODEM-CRC block: SOH, the number, its complement, the data and the CRC. For number 1
// the complement is 254. Nothing is padded, so data must already be 128 bytes long, which gives
// 133 bytes in all.
std::string block128(uint8_t number, const std::string& data) {
  std::string b;
  b += char(xmodemSoh);
  b += char(number);
  b += char(255 - number);
  // The CRC starts at zero and covers the data only, not the three header bytes.
  uint16_t crc = 0;
  for (char c : data) {
    b += c;
    crc = crc16Update(crc, uint8_t(c));
  }
  // The high byte goes first, as XMODEM-CRC requires.
  b += char(crc >> 8);
  b += char(crc & 0xFF);
  return b;
}

// Adds to the command fixture an open log, a way to run one command and cut out its output, and
// helpers for the operator's screen and external protocols.
class TransferTest : public FileCommandTest {
 protected:
  void SetUp() override {
    config.uploadLevel = 0;
    // The overwrite cases use this value as their boundary: a caller at level 4 is refused, one at
    // level 5 is asked.
    config.overwriteLevel = 5;
    config.logEnabled = 1;
    openLog(log, config);
    ASSERT_TRUE(logIsOpen(log));
  }
  void TearDown() override { logLogoff(log, config, 4); }

  // One command with the caller's answers; what the caller saw of it.
  std::string run(void (*command)(Call&, ActivityLog&), const char* line, std::vector<CallerStep> steps) {
    // Here line is the command text; it hides the serial line of the same name that the hooks
    // deliver bytes to.
    commandLine(line);
    answer(std::move(steps));
    // Taken before the command runs, so that the result leaves out whatever earlier commands of
    // the same test have shown.
    size_t from = seen().size();
    command(call, log);
    // A prompt that never came leaves its answer unused and fails here, so a listed step also
    // proves that its prompt appeared.
    EXPECT_TRUE(allAnswered()) << "stopped at step " << step << ": " << seen().substr(from);
    return seen().substr(from);
  }
  // Tests compare the whole text, so a surplus line fails as surely as a missing one.
  std::string logText() { return readFile("CORVELLA.TMP"); }

  ActivityLog log;
  // Looks at each row by itself; a text that wraps onto a second row is not found.
  bool onScreen(const std::string& text) {
    for (int row = 1; row <= screenRows; ++row)
      if (screenText(screen, row).find(text) != std::string::npos) return true;
    return false;
  }
  // Appends a protocol after the last one in the table. With the built-in choices 1 and 2, the
  // first one added is offered as 3. The name is stored with a blank on either side, which is why
  // expected texts read "3) ZMODEM " and "using ZTEST " with a blank at the end.
  void external(const char* name, const char* downloadBatch, const char* uploadBatch) {
    ExternalProtocol& e = config.externals[++config.lastExternal];
    std::snprintf(e.name, sizeof e.name, " %s ", name);
    std::strcpy(e.downloadBatch, downloadBatch);
    std::strcpy(e.uploadBatch, uploadBatch);
  }
};

TEST_F(TransferTest, NamesThatReachOutsideOrHostFilesAreRefused) {
  writeFile("CORVELLA.CFG", "USER:SECRET\n");
  makeDirectory("FILES");
  // Covers parent directories, drive and root prefixes, the host's own files in either case,
  // redirection and wildcard characters, a blank, a name over the 12 characters of 8.3, and a path
  // into an existing directory. Some of these files do not exist, yet a download calls them
  // illegal and not missing: the name is judged before the disk is searched.
  const char* const names[] = {
      "..\\CORVELLA.CFG", "../CORVELLA.CFG", "C:CORVELLA.CFG", "\\CORVELLA.CFG", "CORVELLA.CFG",
      "corvella.log", "MAIL.CV", "ZMODEMU.BAT", "A|B", "A>B", "A<B", "*.*", "A?.TXT", "A B",
      "ABCDEFGH.TXTX",  // 13 characters
      "FILES\\X",
  };
  for (void (*command)(Call&, ActivityLog&) : {downloadCommand, uploadCommand}) {
    for (const char* name : names) {
      SCOPED_TRACE(std::string(command == downloadCommand ? "D " : "U ") + name);
      std::string line = std::string(command == downloadCommand ? "D " : "U ") + name;
      std::string out = run(command, line.c_str(), {{pressEnter, "\r"}});
      EXPECT_NE(out.find(illegal), std::string::npos) << out;
      EXPECT_EQ(out.find(menuHeading), std::string::npos);
    }
  }
  // The uploads in the loop named this file too; its contents must be what they were, and a
  // refusal leaves no line in the log.
  EXPECT_EQ(readFile("CORVELLA.CFG"), "USER:SECRET\n");
  EXPECT_EQ(logText(), "");
}

TEST_F(TransferTest, NameFromThePrompt) {
  writeFile("REPORT.TXT", "r");
  // The name is typed in lower case and still finds REPORT.TXT. Choice 9 leaves the menu, so no
  // further prompt needs an answer.
  std::string out = run(downloadCommand, "D", {{"\t\tEnter Filename to Download : ", "report.txt\r"},
                                               {menuPrompt, "9\r"}});
  EXPECT_NE(out.find(menuHeading), std::string::npos);
  // A time-out at the name prompt ends the command quietly.
  out = run(uploadCommand, "U", {});
  EXPECT_NE(out.find("\t\tEnter Filename to Upload : "), std::string::npos);
  EXPECT_EQ(out.find(menuHeading), std::string::npos);
  EXPECT_EQ(out.find(pressEnter), std::string::npos);
}

TEST_F(TransferTest, MissingFileNeverShowsTheMenu) {
  std::string out = run(downloadCommand, "D NOPE.TXT", {{pressEnter, "\r"}});
  EXPECT_NE(out.find("\r\n\r\n\t\tFile not found!\r\n\r\n"), std::string::npos);
  EXPECT_EQ(out.find(menuHeading), std::string::npos);
  // Expert mode drops the closing prompt, so the next run lists no answer for it.
  call.expertMode = 1;
  out = run(downloadCommand, "D NOPE.TXT", {});
  EXPECT_EQ(out.find(pressEnter), std::string::npos);
}

TEST_F(TransferTest, MenuLinesHaveTheirWidths) {
  writeFile("REPORT.TXT", "r");
  external("ZMODEM", "ZMODEMD", "ZMODEMU");
  std::string out = run(downloadCommand, "D REPORT.TXT", {{menuPrompt, "9\r"}});
  // Menu lines are filled to 56 columns: 22 blanks and 34 characters for the heading, 26 blanks
  // and 30 characters for the built-in choices. The external protocol's line is not filled, and
  // the prompt has no line end because the answer follows it.
  const std::string blank(56, ' ');
  std::string expected = blank + "\r\n" +
                         std::string(22, ' ') + "Select a File Transfer Protocol : \r\n" +
                         blank + "\r\n" +
                         std::string(26, ' ') + "1) XModem / XModem CRC        \r\n" +
                         std::string(26, ' ') + "2) 1K-XModem                  \r\n" +
                         std::string(26, ' ') + "3) ZMODEM \r\n" +
                         blank + "\r\n" +
                         std::string(26, ' ') + "9) Abort Transfer             \r\n" +
                         blank + "\r\n" +
                         std::string(22, ' ') + "Enter a number : ";
  EXPECT_NE(out.find(expected), std::string::npos) << out;
}

TEST_F(TransferTest, InvalidChoices) {
  writeFile("REPORT.TXT", "r");
  // 9 is the abort choice, 0 and X are not offered, and 3 would be the first external protocol, of
  // which none is configured here.
  for (const char* choice : {"9", "0", "X", "3"}) {
    SCOPED_TRACE(choice);
    std::string reply = std::string(choice) + "\r";
    // A download ends silently after the menu.
    std::string out = run(downloadCommand, "D REPORT.TXT", {{menuPrompt, reply}});
    std::string after = out.substr(out.find(menuPrompt) + menuPrompt.size());
    EXPECT_EQ(after.find(pressEnter), std::string::npos) << after;
    EXPECT_EQ(after.find("Ready"), std::string::npos);
    // An upload pauses a second and ends with the closing prompt.
    int64_t before = fake.now;
    out = run(uploadCommand, "U NEW.TXT", {{menuPrompt, reply}, {pressEnter, "\r"}});
    EXPECT_GE(fake.now - before, 1000);
    EXPECT_EQ(out.find("Ready"), std::string::npos);
    // The choice comes before the file is created, so an abandoned upload leaves no empty file
    // behind.
    EXPECT_FALSE(exists("NEW.TXT"));
  }
  EXPECT_EQ(logText(), "");
}

TEST_F(TransferTest, AnnouncedBlockCountsAndFailedDownload) {
  struct Case {
    const char* name;
    size_t size;
    const char* choice;
    std::string announcement;
  };
  // Counts are rounded up to whole blocks: 1000 / 128 is 7.8 and gives 8, while 1024 / 128 is
  // exactly 8 and adds none. In 1K blocks 1024 bytes take one and 1025 take two.
  const Case cases[] = {
      {"1000 bytes in 128", 1000, "1\r", "\n\n\tReady to send DATA.BIN : 1000 bytes; 8 XModem blocks\n"},
      {"1000 bytes in 1K", 1000, "2\r", "\n\n\tReady to send DATA.BIN : 1000 bytes; 1 1K-XModem blocks\n"},
      {"1024 bytes in 128", 1024, "1\r", "\n\n\tReady to send DATA.BIN : 1024 bytes; 8 XModem blocks\n"},
      {"1024 bytes in 1K", 1024, "2\r", "\n\n\tReady to send DATA.BIN : 1024 bytes; 1 1K-XModem blocks\n"},
      {"1025 bytes in 1K", 1025, "2\r", "\n\n\tReady to send DATA.BIN : 1025 bytes; 2 1K-XModem blocks\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile("DATA.BIN", std::string(c.size, 'd'));
    // The caller never starts its program: the sender gives up after its handshake time.
    std::string out = run(downloadCommand, "D data.bin", {{menuPrompt, c.choice}, {pressEnter, "\r"}});
    EXPECT_NE(out.find("\r\n\r\n" + c.announcement + "\r\n" + beginDownload), std::string::npos) << out;
    EXPECT_NE(out.find("\r\n\a\tDownload -- FAILED!! --\r\n"), std::string::npos);
    // The status window has to be closed on the failure path as well, or it would stay on the
    // operator's screen.
    EXPECT_EQ(windowDepth(screen), 0);
  }
  std::string failed = "\tDownload of DATA.BIN failed\n";
  // One line for each of the five cases, with the name in upper case although it was typed in
  // lower case.
  EXPECT_EQ(logText(), failed + failed + failed + failed + failed);
}

TEST_F(TransferTest, DownloadToAReceiver) {
  std::string content;
  // Multiples of 7 modulo 256 run through all byte values within the first 256 bytes, so the data
  // also holds the codes of SOH, EOT and ACK and must pass unchanged.
  for (int i = 0; i < 300; ++i) content += char(i * 7);
  writeFile("REPORT.TXT", content);
  // The caller's XMODEM-CRC receiver: asks for CRC once the host has begun, then takes blocks.
  size_t at = std::string::npos;
  // Position of the next byte from the host that the receiver has not taken; npos until the host
  // has announced the start.
  std::string received;
  bool ended = false;
  onLine = [&]() {
    if (at == std::string::npos) {
      size_t begin = transcript.find(beginDownload);
      if (begin == std::string::npos) return false;
      at = begin + beginDownload.size();
      line.deliverAt(fake.now + 1500, "C");
      // The status window as the engine starts: labels, zero counts after them, the caller.
      EXPECT_EQ(windowDepth(screen), 1);
      EXPECT_NE(screenText(screen, 5, 10, 69).find(" XModem / XModem CRC Download "), std::string::npos);
      EXPECT_EQ(screenText(screen, 7, 12, 68), "# Blks Sent  : 0");
      EXPECT_EQ(screenText(screen, 8, 12, 68), "# Bytes Sent : 0");
      EXPECT_EQ(screenText(screen, 10, 12, 68), "     Status  :");
      EXPECT_EQ(screenText(screen, 12, 12, 68), "        User : ADA LOVELACE");
      return false;
    }
    // Only the byte at a block boundary is tested for EOT. The data contains that code too, so a
    // search through the transcript would end the transfer early.
    if (!ended && transcript.size() > at && transcript[at] == char(xmodemEot)) {
      ended = true;
      line.deliver(std::string(1, char(xmodemAck)));
      return true;
    }
    // Waits for the whole block: 3 header bytes, 128 data bytes and 2 CRC bytes. The receiver
    // keeps the data and does not check the CRC.
    if (!ended && transcript.size() >= at + 133) {
      EXPECT_EQ(transcript[at], char(xmodemSoh));
      received += transcript.substr(at + 3, 128);
      at += 133;
      line.deliver(std::string(1, char(xmodemAck)));
      return true;
    }
    return false;
  };
  std::string out = run(downloadCommand, "D report.txt", {{menuPrompt, "1\r"}, {pressEnter, "\r"}});
  EXPECT_TRUE(ended);
  // 300 bytes need three blocks, or 384 bytes; the last block is filled up with 84 SUB characters.
  EXPECT_EQ(received, content + std::string(84, char(xmodemSub)));
  EXPECT_NE(out.find("\r\n\a\tDownload Complete.\r\n"), std::string::npos);
  EXPECT_EQ(logText(), "\tDownload of REPORT.TXT successful\n");
  EXPECT_EQ(windowDepth(screen), 0);
}

// The caller's receiver takes the one block and hangs up as the first EOT goes out; its modem,
// back in command mode with echo on, returns everything the host sends from then on.
TEST_F(TransferTest, CallerWhoHangsUpAtTheEndOfADownload) {
  struct Case {
    const char* what;
    int16_t carrierWatch;
    int eots;  // that the host sends
  };
  // An echoed EOT is not the ACK the sender waits for, so it sends another. Unwatched, that goes
  // on until eleven have gone out; watched, the lost carrier stops it after one.
  const Case cases[] = {
      {"carrier watched: the first EOT ends it", 1, 1},
      {"carrier not watched: the echoed EOTs are counted", 0, 11},
  };
  writeFile("REPORT.TXT", std::string(100, 'r'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config.carrierWatch = c.carrierWatch;
    // The previous case ended with the carrier dropped.
    line.carrier = true;
    size_t at = std::string::npos;
    bool hungUp = false;
    onLine = [&]() {
      if (hungUp) {
        // (While the engine runs: without the carrier watched, what follows it reads its own
        // echo as well, which is not this test's matter.)
        if (transcript.size() <= at || windowDepth(screen) == 0) return false;
        line.deliver(transcript.substr(at));
        // Moves past what was just returned, so that each byte is echoed once.
        at = transcript.size();
        return true;
      }
      if (at == std::string::npos) {
        // The search starts at promptSearchFrom because the transcript still holds the
        // announcement of the previous case.
        size_t begin = transcript.find(beginDownload, promptSearchFrom);
        if (begin == std::string::npos) return false;
        at = begin + beginDownload.size();
        line.deliverAt(fake.now + 1500, "C");
        return false;
      }
      if (transcript.size() >= at + 133) {
        // The file's 100 bytes fit one block, so after this step the next byte at the boundary is
        // the first EOT.
        at += 133;
        line.deliver(std::string(1, char(xmodemAck)));
        return true;
      }
      if (transcript.size() > at && transcript[at] == char(xmodemEot)) {
        hungUp = true;
        line.carrier = false;
      }
      return false;
    };
    size_t from = seen().size();
    commandLine("D report.txt");
    // There is no answer for the closing prompt: the caller is gone by then.
    answer({{menuPrompt, "1\r"}});
    downloadCommand(call, log);
    // The hook refers to variables of this pass of the loop, so it is removed before they go out
    // of scope.
    onLine = nullptr;
    std::string out = seen().substr(from);
    // The single 133-byte block ends here. Everything from this point to the line that reports the
    // outcome must be EOTs, so the comparison checks both their number and that nothing else was
    // sent.
    size_t blockEnd = out.find(beginDownload) + beginDownload.size() + 133;
    std::string eots = out.substr(blockEnd, out.find("\r\n\a") - blockEnd);
    EXPECT_EQ(eots, std::string(size_t(c.eots), char(xmodemEot)));
    EXPECT_NE(out.find("\tDownload -- FAILED!! --"), std::string::npos);
    EXPECT_EQ(windowDepth(screen), 0);
  }
  EXPECT_EQ(logText(), "\tDownload of REPORT.TXT failed\n\tDownload of REPORT.TXT failed\n");
}

// A stop signal while the engine waits ends the transfer, and the command, at once.
TEST_F(TransferTest, StopSignalEndsATransferAtOnce) {
  struct Case {
    const char* what;
    void (*command)(Call&, ActivityLog&);
    const char* line;
    const char* failed;
  };
  const Case cases[] = {
      {"download waiting for the start request", downloadCommand, "D report.txt",
       "\tDownload -- FAILED!! --"},
      {"upload waiting for the first block", uploadCommand, "U new.bin", "\tUpload -- FAILED!! --"},
  };
  writeFile("REPORT.TXT", std::string(100, 'r'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case left the stop signal set, which would end this one before its transfer
    // began.
    fake.stop = 0;
    int64_t stopAt = -1;
    onLine = [&]() {
      // The signal comes as the engine starts to wait.
      if (stopAt < 0 && transcript.find("(CTRL-X to Abort)", promptSearchFrom) != std::string::npos) {
        stopAt = fake.now;
        fake.stop = 1;
      }
      return false;
    };
    size_t from = seen().size();
    commandLine(c.line);
    answer({{menuPrompt, "1\r"}});
    c.command(call, log);
    onLine = nullptr;
    // Makes sure that the signal was really given; with stopAt still at -1 the time check below
    // would mean nothing.
    ASSERT_GE(stopAt, 0);
    EXPECT_LT(fake.now - stopAt, 1000);
    EXPECT_NE(seen().find(c.failed, from), std::string::npos);
    // After a stop the call counts as having no caller, so the code that follows does not go on
    // waiting for one.
    EXPECT_EQ(call.carrierPresent, 0);
  }
}

TEST_F(TransferTest, UploadFromASender) {
  std::string data;
  for (int i = 0; i < 128; ++i) data += char(255 - i);
  // A carriage return and a null byte, together with the values from 128 up, show that the data
  // reaches the file without line-end translation, cutting at the null or loss of the eighth bit.
  data[0] = '\r';
  data[1] = '\0';
  // The caller's sender: one block after the CRC request, then the end of the transfer.
  size_t at = std::string::npos;
  int stage = 0;
  onLine = [&]() {
    if (at == std::string::npos) {
      size_t begin = transcript.find(beginUpload);
      if (begin == std::string::npos) return false;
      at = begin + beginUpload.size();
      EXPECT_NE(screenText(screen, 5, 10, 69).find(" 1K-XModem Upload "), std::string::npos);
      EXPECT_EQ(screenText(screen, 7, 12, 68), "# Blks Rcvd  : 0");
      EXPECT_EQ(screenText(screen, 8, 12, 68), "# Bytes Rcvd : 0");
    }
    // The sender first waits for the C that requests CRC mode, then for the ACK of its block. The
    // search starts after the announcement, whose "CTRL-X" would otherwise pass for the request.
    size_t reply = transcript.find_first_of(stage == 0 ? std::string("C") : std::string(1, char(xmodemAck)), at);
    if (stage > 1 || reply == std::string::npos) return false;
    at = reply + 1;
    // The caller picked 1K-XModem but sends a 128-byte block; the receiver has to accept both
    // sizes.
    line.deliver(stage == 0 ? block128(1, data) : std::string(1, char(xmodemEot)));
    ++stage;
    return true;
  };
  std::string out = run(uploadCommand, "U new.bin", {{menuPrompt, "2\r"}, {pressEnter, "\r"}});
  EXPECT_EQ(stage, 2);
  EXPECT_EQ(readFile("NEW.BIN"), data);
  EXPECT_NE(out.find("\n\n\tReady to receive NEW.BIN using 1K-XModem\n\r\n" + beginUpload), std::string::npos);
  EXPECT_NE(out.find("\r\n\a\tUpload Complete\r\n"), std::string::npos);
  EXPECT_EQ(logText(), "\tUpload of NEW.BIN successful\n");
}

TEST_F(TransferTest, UploadOverAnExistingFile) {
  struct Case {
    const char* name;
    const char* file;
    int16_t callerLevel;
    std::vector<CallerStep> answers;
    bool menu;
    const char* backup;  // the old contents afterwards, "" for none
  };
  const std::string overwrite = "\t\tOverwrite existing file? (Y/N) : ";
  const std::string makeBackup = "\t\tMake a backup of the existing file? (Y/N) : ";
  // A caller at exactly the overwrite level may replace the file. Where menu is false the command
  // ends before the protocol choice and the old file must survive.
  const Case cases[] = {
      {"below the overwrite level", "DATA.TXT", 4, {{pressEnter, "\r"}}, false, ""},
      {"no overwrite", "DATA.TXT", 5, {{overwrite, "N\r"}}, false, ""},
      {"overwrite with backup", "DATA.TXT", 5,
       {{overwrite, "y\r"}, {makeBackup, "Y\r"}, {menuPrompt, "1\r"}, {pressEnter, "\r"}}, true, "DATA.BAK"},
      {"overwrite without backup", "DATA.TXT", 5,
       {{overwrite, "Y\r"}, {makeBackup, "N\r"}, {menuPrompt, "1\r"}, {pressEnter, "\r"}}, true, ""},
      // No DOS directory holds READMEBAK: the backup takes the extension instead.
      {"backup of a name without a dot", "README", 5,
       {{overwrite, "Y\r"}, {makeBackup, "y\r"}, {menuPrompt, "1\r"}, {pressEnter, "\r"}}, true, "README.BAK"},
      // Anything but Y at the backup question means no backup.
      {"empty answer to the backup question", "DATA.TXT", 5,
       {{overwrite, "Y\r"}, {makeBackup, "\r"}, {menuPrompt, "1\r"}, {pressEnter, "\r"}}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(c.file, "old contents");
    // An older backup is there in every case, so the test can tell one that was replaced from one
    // that was left alone.
    writeFile("DATA.BAK", "older backup");
    config.accounts[0].securityLevel = c.callerLevel;
    // What the disk holds when the transfer begins: the backup is made before it.
    std::string backupAtStart = "none", fileAtStart = "none";
    size_t from = seen().size();
    onLine = [&]() {
      if (fileAtStart == "none" && transcript.find(beginUpload, from) != std::string::npos) {
        // A missing file and a new empty one both count as "": what matters is that the old
        // contents are no longer under this name.
        fileAtStart = exists(c.file) ? readFile(c.file) : "";
        backupAtStart = *c.backup ? readFile(c.backup) : "";
      }
      return false;
    };
    std::string line = std::string("U ") + c.file;
    std::string out = run(uploadCommand, line.c_str(), c.answers);
    onLine = nullptr;
    EXPECT_NE(out.find("\r\n\t\tFile already exists!\r\n\r\n"), std::string::npos);
    EXPECT_EQ(out.find(menuHeading) != std::string::npos, c.menu);
    if (c.callerLevel < config.overwriteLevel) {
      EXPECT_NE(out.find("\tUnable to overwrite existing file.\r\n"), std::string::npos);
      EXPECT_EQ(out.find(overwrite), std::string::npos);
    }
    if (!c.menu) {
      EXPECT_EQ(readFile(c.file), "old contents");
      continue;
    }
    // The silent caller makes the transfer fail; the old file is gone or backed up all the same.
    EXPECT_NE(out.find("\tUpload -- FAILED!! --"), std::string::npos);
    EXPECT_EQ(fileAtStart, "");
    // A failed transfer does not bring the old contents back; after an agreed overwrite they exist
    // only in the backup, if one was made.
    EXPECT_EQ(readFile(c.file), "");
    if (*c.backup) {
      EXPECT_EQ(backupAtStart, "old contents");
      EXPECT_EQ(readFile(c.backup), "old contents");
    } else {
      EXPECT_EQ(readFile("DATA.BAK"), "older backup");
    }
  }
}

// Another node's caller takes the name between the existence test and the protocol choice (his
// upload began first): this caller is refused as an existing file is refused, and the other
// file stays as it is, never replaced or mixed with this one.
TEST_F(TransferTest, NameTakenOnAnotherNodeMeanwhileIsRefused) {
  const std::string overwrite = "\t\tOverwrite existing file? (Y/N) : ";
  const std::string makeBackup = "\t\tMake a backup of the existing file? (Y/N) : ";
  struct Case {
    const char* name;
    const char* before;  // the file at the existence test, nullptr for none
    std::vector<CallerStep> answers;
  };
  const Case cases[] = {
      {"a new name", nullptr, {{menuPrompt, "2\r"}, {pressEnter, "\r"}}},
      {"a name this caller agreed to replace", "old contents",
       {{overwrite, "Y\r"}, {makeBackup, "Y\r"}, {menuPrompt, "1\r"}, {pressEnter, "\r"}}},
  };
  // Equal to the overwrite level, so the refusal comes from the other node's file and not from
  // this caller's rights.
  config.accounts[0].securityLevel = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(hostPath("NEW.BIN"));
    fs::remove(hostPath("NEW.BAK"));
    if (c.before) writeFile("NEW.BIN", c.before);
    size_t from = seen().size();
    onLine = [&]() {
      // The menu prompt is the moment between the existence test and the start of the transfer.
      // Setting from to npos afterwards makes the hook act once only.
      if (transcript.find(menuPrompt, from) != std::string::npos && from != std::string::npos) {
        // The other node's upload: a new file under the name.
        fs::remove(hostPath("NEW.BIN"));
        writeFile("NEW.BIN", "the other caller's upload");
        from = std::string::npos;
      }
      return false;
    };
    std::string out = run(uploadCommand, "U NEW.BIN", c.answers);
    onLine = nullptr;
    EXPECT_NE(out.find("\r\n\t\tFile already exists!\r\n\r\n\tUnable to overwrite existing file.\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Ready to receive"), std::string::npos);
    EXPECT_EQ(readFile("NEW.BIN"), "the other caller's upload");
    // The second caller agreed to a backup, but it is made only once the transfer may go ahead;
    // otherwise the other caller's file would have been moved away.
    EXPECT_FALSE(exists("NEW.BAK"));
    EXPECT_EQ(logText(), "");
  }
}

TEST_F(TransferTest, UploadBelowTheUploadLevel) {
  config.uploadLevel = 6;
  std::string out = run(uploadCommand, "U NEW.TXT", {{pressEnter, "\r"}});
  EXPECT_NE(out.find("\r\n\a\tSorry! Insufficient security to upload a file.\r\n"), std::string::npos);
  EXPECT_EQ(out.find(menuHeading), std::string::npos);
}

TEST_F(TransferTest, NoLogLinesWhenTheLogIsOff) {
  // The log was already open when this is cleared, so the flag has to be respected for each line
  // and not just at opening. Both transfers fail for want of a caller and would otherwise log two
  // lines.
  config.logEnabled = 0;
  writeFile("DATA.BIN", "x");
  run(downloadCommand, "D DATA.BIN", {{menuPrompt, "1\r"}, {pressEnter, "\r"}});
  run(uploadCommand, "U NEW.BIN", {{menuPrompt, "1\r"}, {pressEnter, "\r"}});
  EXPECT_EQ(logText(), "");
}

TEST_F(TransferTest, BackupNames) {
  struct Case {
    const char* name;
    const char* backup;
  };
  // The name is cut at its first dot, so A.B.C gives A.BAK. Without a dot BAK is added directly:
  // 12 characters become 15, and the buffer needs room for the null as well. The upload test
  // expects README.BAK on the disk, so the command itself deals with names that have no dot.
  const Case cases[] = {
      {"REPORT.TXT", "REPORT.BAK"}, {"README", "READMEBAK"}, {"A.B.C", "A.BAK"}, {"X.", "X.BAK"},
      {"ABCDEFGHIJKL", "ABCDEFGHIJKLBAK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char backup[transferBackupBytes];
    transferBackupName(c.name, backup);
    EXPECT_STREQ(backup, c.backup);
  }
}

TEST_F(TransferTest, StatusFieldsFollowTheLabels) {
  openWindow(screen, 5, 10, 10, 60, config.textAttr, config.frameAttr, 0);
  transferStatus(screen, 12, 1536, "Timed out waiting for data - line 432");
  // Labels begin in column 12 and take 15 characters, which puts the values in column 27.
  EXPECT_EQ(screenText(screen, 7, 27, 40), "12");
  EXPECT_EQ(screenText(screen, 8, 27, 40), "1536");
  EXPECT_EQ(screenText(screen, 10, 27, 68), "Timed out waiting for data - line 432");
  // Negative counts stay as shown; a null text blanks the whole message field.
  transferStatus(screen, -1, -1, nullptr);
  EXPECT_EQ(screenText(screen, 7, 27, 40), "12");
  EXPECT_EQ(screenText(screen, 10, 27, 68), "");
  transferStatus(screen, 13, 1664, "CRC is incorrect");
  EXPECT_EQ(screenText(screen, 7, 27, 40), "13");
  EXPECT_EQ(screenText(screen, 10, 27, 68), "CRC is incorrect");
  closeWindow(screen);
}

TEST_F(TransferTest, ExternalProtocolGetsTheCheckedFileAsOneArgument) {
  // The batch files record their arguments and where they ran; the download's also what the
  // file it was given holds.
  writeFile("ZTESTD.BAT", "printf '%s\\n' \"$1\" \"$2\" \"${3##*/}\" > ARGS.OUT; pwd >> ARGS.OUT; cat \"$3\" > GOT.OUT\n");
  // Prints every argument on a line of its own, so a name split in two would show as an extra
  // line.
  writeFile("ZTESTU.BAT", "printf '%s\\n' \"$@\" > ARGS.OUT; pwd >> ARGS.OUT\n");
  external("ZTEST", "ZTESTD", "ZTESTU");
  makeDirectory("FILES");
  ASSERT_EQ(dosChdir("FILES"), 0);
  // The call keeps its own record of the directory, which has to agree with the change made just
  // above.
  std::strcpy(call.currentDirectory, "C:\\FILES");
  // A legal 8.3 name full of characters that a shell would act on: a substitution, a quote, an
  // ampersand and backquotes. It must arrive as the third argument, character for character.
  const std::string name = "$(ID)'&.`X`";
  // The operator's screen shows the command line before the batch file takes the line.
  bool shownFirst = false;
  fake.onShowScreen = [&] {
    // ARGS.OUT appears once the batch file runs, so its absence shows that the screen came first.
    // Each call overwrites the result, so the last showing counts.
    shownFirst = onScreen("C:\\ZTESTU.BAT 1 2400 " + name) && !fs::exists(hostPath("FILES/ARGS.OUT"));
  };
  std::string out = run(uploadCommand, ("U " + name).c_str(), {{menuPrompt, "3\r"}, {pressEnter, "\r"}});
  std::string filesDir = fs::canonical(hostPath("FILES")).string();
  EXPECT_EQ(readFile("FILES/ARGS.OUT"), "1\n2400\n" + name + "\n" + filesDir + "\n");
  EXPECT_NE(out.find("\t\tReady to receive " + name + " \r\n\t\t from COM1 at 2400 baud using ZTEST \r\n\r\n"
                     "\t\tStart your Upload\r\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(onScreen("C:\\ZTESTU.BAT 1 2400 " + name));
  EXPECT_TRUE(shownFirst);
  fake.onShowScreen = nullptr;
  EXPECT_FALSE(onScreen("DOS error!"));

  // The file found for "sneaky.txt" is Sneaky.txt; beside it SNEAKY.TXT leads out of the drive.
  writeFile("FILES/Sneaky.txt", "12345");
  // The process number keeps test programs running side by side from sharing this file outside the
  // drive.
  writeFile("../outside-" + std::to_string(getpid()), "secret");
  fs::create_symlink(hostPath("../outside-" + std::to_string(getpid())), hostPath("FILES/SNEAKY.TXT"));
  out = run(downloadCommand, "D sneaky.txt", {{menuPrompt, "3\r"}, {pressEnter, "\r"}});
  fs::remove(hostPath("../outside-" + std::to_string(getpid())));
  EXPECT_EQ(readFile("FILES/ARGS.OUT"), "1\n2400\nSneaky.txt\n" + filesDir + "\n");
  // The contents prove that the regular file was handed over and not the link, whose target holds
  // "secret".
  EXPECT_EQ(readFile("FILES/GOT.OUT"), "12345");
  EXPECT_NE(out.find("\n\n\t\tReady to send SNEAKY.TXT (5 bytes)\r\n\t\t out COM1 at 2400 baud via ZTEST \r\n\r\n"
                     "\t\tStart your Download\r\n"),
            std::string::npos)
      << out;
  // External transfers are logged without an outcome, under the name the file has on disk.
  EXPECT_EQ(logText(), "\tUpload of " + name + " using ZTEST \n\tDownload of Sneaky.txt using ZTEST \n");
}

TEST_F(TransferTest, MissingBatchFileIsReportedLocally) {
  // Neither batch file is ever written. The error goes to the operator's screen, while the caller
  // still gets the closing prompt.
  external("GONE", "GONED", "GONEU");
  run(uploadCommand, "U NEW.TXT", {{menuPrompt, "3\r"}, {pressEnter, "\r"}});
  EXPECT_TRUE(onScreen("DOS error! "));
  EXPECT_FALSE(exists("NEW.TXT"));
}

}  // namespace
