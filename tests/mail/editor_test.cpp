/*
 * Plays whole editing sessions and single line operations against a fake phone line, a fake clock
 * and a temporary drive. Each test queues the caller's keys with arrival times, runs the operation
 * until it returns, then checks the text sent, the lines in call.lines and the mail files left on
 * the drive. Input that runs out stands for a silent caller, so the time-out paths need no
 * separate device. The fixture sets up the configuration, screen, line and accounts first, because
 * every session reads them through call and config.
 */
#include "mail/editor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "screen/console.h"
#include "screen/window.h"
#include "support/call_setup.h"
#include "support/fake_line.h"
#include "support/fake_platform.h"
#include "support/temp_drive.h"

namespace {

// The bracket stands in the third column, as it does in the " 1[" line prompts, so the marks count
// typed characters.
const char* const ruler = "  [....+....|....+....|....+....|....+....|....+....|....+....|....+....|]";
const char* const editorPrompt = "    [S]ave, [A]bort, [L]ist, [I]nsert / [E]dit / [D]elete line? : ";
// Date and hour are fixed, but minutes and seconds stay open because the fake clock moves on while
// the keys arrive. The three newlines belong to the header, so whatever follows a match is the
// message text.
const std::regex header("^FROM: Guest Caller on Thu Jan 02 14:\\d\\d:\\d\\d 1992\n\n\n");

class EditorTest : public ::testing::Test, public CallSetup {
 protected:
  // A failed ASSERT here keeps the test body from running. The accounts get their numbers from the
  // order of the calls: Guest Caller is 0, John Smith 1, Sam Sysop 2. User 0 is then the sender
  // whose name the header pattern expects.
  void SetUp() override {
    ASSERT_TRUE(drive_.ok());
    callOnBootDrive();
    ASSERT_EQ(prepareTables(config, 0, errorText), 0);
    consoleReset(screen);
    videoInit(screen);
    call.port = line_.port;
    call.carrierPresent = 1;
    addAccount("Guest", "Caller", "GuestCal");
    addAccount("John", "Smith", "JohnSmit");
    addAccount("Sam", "Sysop", "SamSysop");
    call.currentUser = 0;
  }

  // Takes the next free slot and raises userCount in the same step. The copies are not bounded, so
  // the names given must fit the account's fields.
  void addAccount(const char* first, const char* last, const char* mailName) {
    UserAccount& a = config.accounts[config.userCount++];
    std::strcpy(a.firstName, first);
    std::strcpy(a.lastName, last);
    std::strcpy(a.mailName, mailName);
  }

  // Runs an operation with the command line given; the input arrives a character at a time,
  // each line well after the one before (after a pause's purge of type-ahead).
  std::string run(const std::function<void()>& operation, const char* commandLine,
                  const std::string& input) {
    std::strcpy(call.response, commandLine);
    // Throws away what an earlier run sent, so that the returned text belongs to this operation
    // alone.
    line_.takeSent();
    int64_t at = platform_.now + 1500;
    // The step after a carriage return is the long one. For "1\rteh\r" the keys arrive at 1500 and
    // 1510 ms, then at 3010, 3020, 3030 and 3040 ms after the start.
    for (char c : input) {
      line_.deliverAt(at, std::string(1, c));
      at += c == '\r' ? 1500 : 10;
    }
    // All input is already scheduled at this point. The operation gives no result here; callers
    // that need one store it through a captured reference.
    operation();
    return line_.takeSent();
  }
  std::string enter(const char* commandLine, const std::string& input, int16_t flag = 0) {
    return run([this, flag] { enterMessage(call, flag); }, commandLine, input);
  }

  // The message of the mail file without its header line, which names the time of saving.
  std::string body(const std::string& name) {
    // A file without the header comes back whole behind "no header: ", so a failed comparison
    // shows what was really written. The suffix points into the local text and is copied into the
    // returned string before that text goes away.
    std::string text = drive_.read(name);
    std::smatch m;
    if (!std::regex_search(text, m, header)) return "no header: " + text;
    return m.suffix();
  }

  // Clearing the whole array first matters: an empty line marks the end of the message, so
  // leftovers of a previous case would count as further lines. The texts must fit a line, as the
  // copy is unbounded.
  void setLines(std::initializer_list<const char*> texts) {
    std::memset(call.lines, 0, sizeof call.lines);
    int i = 0;
    for (const char* t : texts) std::strcpy(call.lines[i++], t);
  }

  // The order of these members counts: line_ is built with a reference to platform_, so platform_
  // must come before it.
  TempDrive drive_{"corvella-editor"};
  FakePlatform platform_;
  FakeLine line_{platform_};
  // Work space handed to the line operations; after an insertion it holds the line just typed.
  char scratch_[messageScratchBytes];
};

// Walks one full session: two lines, a blank line to finish, L to list, S to save. Mail already in
// the file must stay in front of the new message, byte for byte.
TEST_F(EditorTest, PublicMessageIsTypedListedAndAppended) {
  const char* earlier = "FROM: Sam Sysop on Thu Jan 02 14:00:00 1992\n\n\nearlier\n.\n";
  drive_.write("PUBLIC.CV", earlier);
  std::string sent = enter("E U", "first line\rsecond\r\rL\rS\r");
  // Everything the caller sees from the start up to the echo of L. It is compared from the first
  // byte, so any extra output before the editor fails the test too. The empty third line shows its
  // prompt because that is where typing ends.
  std::string typing = std::string("\r\n\r\n") + "\r\n\r\n" +
                       "      Enter the text of your message (20 lines maximum). Your input\r\n" +
                       "      will automatically wrap to the next line. Enter a blank line\r\n" +
                       "      when finished. DO NOT enter a period in the first column.\r\n" +
                       "\r\n\r\n" + ruler + "\r\n" + " 1[first line\r\n 2[second\r\n 3[\r\n" +
                       "\r\n\r\n" + editorPrompt + "L\r\n\r\n";
  EXPECT_EQ(sent.substr(0, typing.size()), typing);
  EXPECT_NE(sent.find("\r\n\r\nYour Public message :\r\n\n 1[first line\r\n 2[second\r\n\r\n"),
            std::string::npos);
  std::string file = drive_.read("PUBLIC.CV");
  // This has to be an ASSERT: with a file shorter than the earlier text, the substr below would
  // throw.
  ASSERT_EQ(file.substr(0, std::strlen(earlier)), earlier);
  std::string added = file.substr(std::strlen(earlier));
  EXPECT_TRUE(std::regex_search(added, header)) << added;
  EXPECT_EQ(added.substr(added.find("\n\n\n") + 3), "first line\nsecond\n.\n");
  // Saving works through this second file, and it must be gone once the mail is in place.
  EXPECT_FALSE(drive_.exists("CORVELLA.MSG"));
}

// The kind of mail comes from the command line, the menu or the log-off flag, and decides which
// file is written. The file column also tells whether the editor prompt is expected, since only
// the sessions that save get that far.
TEST_F(EditorTest, KindAndRecipient) {
  struct Case {
    const char* what;
    const char* commandLine;
    int16_t flag;
    std::string input;
    const char* file;   // nullptr: no mail written
    const char* shows;  // nullptr: no editor, nothing more than the menu or the question
  };
  // In the first case "JOHN smith" finds the account John Smith, and its mail name JohnSmit gives
  // the file JOHNSMIT.CV. With flag 1 the message is a comment although the command line says only
  // "G". A second carriage return after an unknown name answers the pause. An empty first line
  // opens the editor but leaves it before its menu.
  const Case cases[] = {
      {"personal, name in any case", "E P", 0, "JOHN smith\rhi John\r\rS\r", "JOHNSMIT.CV", nullptr},
      {"menu, u", "E", 0, "u\rhi all\r\rS\r", "PUBLIC.CV", "                Select a mail message type :"},
      {"comment from the command line", "E C", 0, "note\r\rs\r", "COMMENTS.CV", nullptr},
      {"comment from the log-off dialogue", "G", 1, "bye\r\rS\r", "COMMENTS.CV", nullptr},
      {"nobody of that name", "E P", 0, "John Smithers\r\r", nullptr,
       "\r\n\r\n\a\tSorry! Could not find John Smithers\r\n\r\n\t\tPress <ENTER> to Continue..."},
      {"a word too long for any account", "E P", 0, "John SmithSmithSmithSmithSmithSmith\r\r", nullptr,
       "\tSorry! Could not find John SmithSmithSmithSmithSmithSmith"},
      {"no name", "E P", 0, "\r", nullptr, nullptr},
      {"no kind", "E X", 0, "", nullptr, nullptr},
      {"empty first line", "E U", 0, "\r", nullptr, "1["},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Mail is appended and files outlive a case, so a file left from the case before would pass
    // for one just written.
    for (const char* name : {"JOHNSMIT.CV", "PUBLIC.CV", "COMMENTS.CV"})
      std::filesystem::remove(drive_.hostPath(name));
    std::string sent = enter(c.commandLine, c.input, c.flag);
    // A null text only skips this search; the prompt and the files are checked for every case.
    if (c.shows) {
      EXPECT_NE(sent.find(c.shows), std::string::npos) << sent;
    }
    EXPECT_EQ(sent.find(editorPrompt) != std::string::npos, c.file != nullptr) << sent;
    // All three files are looked at each time, so mail that also lands in a wrong file is noticed.
    for (const char* name : {"JOHNSMIT.CV", "PUBLIC.CV", "COMMENTS.CV"}) {
      bool expected = c.file && std::strcmp(name, c.file) == 0;
      EXPECT_EQ(drive_.exists(name), expected) << name;
      if (expected) {
        EXPECT_NE(body(name).find(".\n"), std::string::npos);
      }
    }
  }
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(EditorTest, EditReplacesTheFirstOccurrence) {
  const std::string sixtyFive = std::string(30, 'a') + "XYZ" + std::string(32, 'b');
  struct Case {
    const char* what;
    std::string line;
    std::string input;
    std::string after;
    size_t shown;        // times the line is shown: before, and after a replacement
    const char* shows;
  };
  // The cuts at 69 work out like this. Replacing XYZ by ten digits makes 30 + 10 + 32 = 72
  // characters, so three b's fall off the end. Replacing the first b by forty c's starts at
  // position 33, so only 36 of them fit and nothing of the old tail remains.
  const Case cases[] = {
      {"first occurrence only", "teh cat saw teh dog", "1\rteh\rthe\r", "the cat saw teh dog", 2,
       "\r\n 1[the cat saw teh dog\r\n\r\n"},
      {"case counts", "teh cat saw teh dog", "1\rCat\rdog\r", "teh cat saw teh dog", 1,
       "\tSource string not found!\r\n\a"},
      {"65 characters, 3 replaced by 10: cut to 69", sixtyFive, "1\rXYZ\r0123456789\r",
       std::string(30, 'a') + "0123456789" + std::string(29, 'b'), 2, nullptr},
      {"text before and replacement reach 69: stored cut, not shown", sixtyFive,
       "1\rb\r" + std::string(40, 'c') + "\r", std::string(30, 'a') + "XYZ" + std::string(36, 'c'), 1,
       nullptr},
      {"line 3 of 2", "x", "3\r", "x", 0, nullptr},
      {"line 0", "x", "0\r", "x", 0, nullptr},
      {"a letter", "x", "q\r", "x", 0, nullptr},
      {"no string", "x", "1\r\r", "x", 1, nullptr},
      {"no replacement", "x", "1\rx\r\r", "x", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setLines({c.line.c_str(), "second"});
    // Starts at a value other than the expected 0, so an edit that returned nothing useful could
    // not pass.
    int16_t result = 1;
    std::string sent = run([&] { result = editMessageLine(call, 2, scratch_); }, "", c.input);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(std::string(call.lines[0]), c.after);
    EXPECT_STREQ(call.lines[1], "second");
    EXPECT_EQ(count(sent, " 1["), c.shown) << sent;
    if (c.shows) {
      EXPECT_NE(sent.find(c.shows), std::string::npos) << sent;
    }
  }
  // A time-out at any of the three questions ends the edit.
  for (const char* input : {"", "1\r", "1\rteh\r"}) {
    SCOPED_TRACE(input);
    setLines({"teh cat"});
    int16_t result = 0;
    run([&] { result = editMessageLine(call, 1, scratch_); }, "", input);
    EXPECT_LT(result, 0);
    EXPECT_STREQ(call.lines[0], "teh cat");
  }
}

// The result tells the caller what happened: 1 after a deletion, 0 after an insertion or when
// nothing changed, and negative after a time-out. An insertion goes behind the line named, so the
// last number appends and 0 is refused.
TEST_F(EditorTest, InsertAndDeleteLines) {
  struct Case {
    const char* what;
    bool insert;
    std::string input;
    int16_t result;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"insert after the last line appends", true, "2\rnew\r", 0, {"one", "two", "new"}},
      {"insert after line 1", true, "1\rnew\r", 0, {"one", "new", "two"}},
      {"insert after 0 is refused", true, "0\r", 0, {"one", "two"}},
      {"insert an empty line: nothing", true, "1\r\r", 0, {"one", "two"}},
      {"delete line 1, yes", false, "1\ry\r", 1, {"two"}},
      {"delete line 2, no", false, "2\rN\r", 0, {"one", "two"}},
      {"delete line 3 of 2", false, "3\r", 0, {"one", "two"}},
      {"insert: time-out", true, "", -1, {"one", "two"}},
      {"delete: time-out at the question", false, "2\r", -1, {"one", "two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setLines({"one", "two"});
    // No case expects 9, so a result that was never set shows up.
    int16_t result = 9;
    std::string sent = run([&] { result = c.insert ? insertMessageLine(call, 2, scratch_) : deleteMessageLine(call, 2, scratch_); },
                           "", c.input);
    EXPECT_EQ(result, c.result);
    // The message ends at its first empty line, at most 20 lines on. After "one" is deleted, "two"
    // must have moved up to the front, or this would count no lines at all.
    int count = 0;
    while (count < 20 && call.lines[count][0]) ++count;
    EXPECT_EQ(std::vector<std::string>(call.lines, call.lines + count), c.after);
    // Three lines afterwards mean that the insertion took place; only then were the ruler and the
    // typed line needed.
    if (c.insert && c.after.size() == 3) {
      EXPECT_NE(sent.find(std::string(ruler) + "\r\n"), std::string::npos);
      EXPECT_STREQ(scratch_, "new");
    }
    // Input longer than two characters goes past the line number and answers the question, so the
    // question must have been sent.
    if (!c.insert && c.input.size() > 2) {
      EXPECT_NE(sent.find(" Delete line #"), std::string::npos);
    }
  }
}

// Once no line is left there is nothing to save, so the session ends by itself. The first and last
// place of the prompt being the same shows that it was sent only once.
TEST_F(EditorTest, DeletingTheOnlyLineEndsWithoutSaving) {
  std::string sent = enter("E U", "only\r\rD\r1\rY\r");
  EXPECT_NE(sent.find(" Delete line #1? ([Y]/{N}) "), std::string::npos);
  EXPECT_EQ(sent.rfind(editorPrompt), sent.find(editorPrompt));  // not asked again
  EXPECT_FALSE(drive_.exists("PUBLIC.CV"));
}

TEST_F(EditorTest, TwentyLinesFillTheMessage) {
  std::string input;
  for (int i = 1; i <= 20; ++i) input += "line " + std::to_string(i) + "\r";
  std::string sent = enter("E U", input + "I\rS\r");
  EXPECT_NE(sent.find("20[line 20\r\n\r\n\r\n" + std::string(editorPrompt)), std::string::npos);
  EXPECT_NE(sent.find("\r\n\a\t\tMessage at maximum line count!\r\n\r\n"), std::string::npos);
  std::string saved = body("PUBLIC.CV");
  // Two lines of 8 characters each and the closing ".\n" make up these last 18.
  EXPECT_EQ(saved.substr(saved.size() - 18), "line 19\nline 20\n.\n");
}

// A directory in the place of a file makes opening it fail. The editor must report the failure and
// ask again, with the message still there, and A then leaves it.
TEST_F(EditorTest, AFailedSaveLeavesTheFileAndTheEditor) {
  struct Case {
    const char* what;
    const char* directory;  // made where a file should go
  };
  const Case cases[] = {
      {"the mail file cannot be read", "COMMENTS.CV"},
      {"the new file cannot be written", "CORVELLA.MSG"},
  };
  const std::string earlier = "FROM: Sam Sysop on Thu Jan 02 14:00:00 1992\n\n\nearlier\n.\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears away whatever the last case left under this name, file or directory, before the mail
    // is written afresh.
    std::filesystem::remove_all(drive_.hostPath("COMMENTS.CV"));
    drive_.write("COMMENTS.CV", earlier);
    // The mail just written has to make way here, because a directory cannot be created over a
    // file.
    if (std::strcmp(c.directory, "COMMENTS.CV") == 0) std::filesystem::remove(drive_.hostPath(c.directory));
    std::filesystem::create_directory(drive_.hostPath(c.directory));
    std::string sent = enter("E C", "text\r\rS\rA\r");
    EXPECT_NE(sent.find("S\r\n\r\n\r\n\r\n\a\t\t >>> Error opening mailfile! <<<\r\n\r\n" + std::string(editorPrompt)),
              std::string::npos)
        << sent;
    // Only in this case is COMMENTS.CV still a file; its old mail must have survived the failed
    // save.
    if (std::strcmp(c.directory, "CORVELLA.MSG") == 0) {
      EXPECT_EQ(drive_.read("COMMENTS.CV"), earlier);
    }
    std::filesystem::remove_all(drive_.hostPath(c.directory));
  }
}

TEST_F(EditorTest, TimeOutsEndTheEntryWithoutSaving) {
  // The caller falls silent in turn at the first line, at the second line, at the menu and at the
  // question for the line to edit.
  for (const char* input : {"", "text\r", "text\r\r", "text\r\rE\r"}) {
    SCOPED_TRACE(input);
    enter("E U", input);
    EXPECT_FALSE(drive_.exists("PUBLIC.CV"));
  }
}

}  // namespace
