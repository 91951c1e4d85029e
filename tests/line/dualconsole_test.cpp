/*
 * Tests the input and output shared by the caller's line and the operator's console: line editing
 * with echo on both sides, time-outs, lost carriers, text sent with line breaks, keyboard-only
 * input and the splitting of words. A test queues bytes on the fake line and keys on the fake
 * platform, calls the function, and compares the buffer, the operator's screen and the bytes sent.
 * CallerScreen replays the sent bytes, so what the caller sees can be checked apart from how it
 * was sent. The fixture's wait hook can drop the carrier or ask for a stop in the middle of an
 * input.
 */
#include "line/dualconsole.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "line/call.h"
#include "screen/console.h"
#include "serial/serial.h"
#include "support/call_setup.h"
#include "support/caller_screen.h"
#include "support/fake_line.h"
#include "support/fake_platform.h"

namespace {

struct CallReset : CallSetup {
  CallReset() {
    call.chatMode = 1;
    call.carrierPresent = 1;
    consoleReset(screen);
  }
};

class DualConsoleTest : public ::testing::Test, public CallReset {
 protected:
  DualConsoleTest() {
    // The port is set here and not in CallReset, because base classes are built before the member
    // line exists.
    call.port = line.port;
    // The hook that was in place is kept and called first; without it the line would neither take
    // nor bring bytes during a wait.
    auto inner = fake.onWait;
    fake.onWait = [this, inner](int64_t untilMs) {
      bool changed = inner(untilMs);
      // A change of the line's state or a signal wakes the wait, as on the real platform.
      if (carrierDropAtMs >= 0 && fake.now >= carrierDropAtMs && line.carrier) {
        line.carrier = false;
        changed = true;
      }
      if (stopAtMs >= 0 && fake.now >= stopAtMs && !fake.stop) {
        fake.stop = 1;
        changed = true;
      }
      return changed;
    };
  }

  FakePlatform fake;
  FakeLine line{fake};
  // Moments on the fake clock at which the hook acts; a negative value turns the action off.
  int64_t carrierDropAtMs = -1;
  int64_t stopAtMs = -1;
  // Tests fill it with 'Z' first where a missing terminator has to show up.
  char buffer[128];
};

struct ReadCase {
  const char* what;
  int16_t maxLength;
  int16_t echoMode;
  std::string fromLine;
  std::string keys;
  std::string buffer;
  std::string callerSees;  // after the prompt
  // What the operator's screen shows after the prompt, which is drawn separately from the
  // caller's.
  std::string localSees;
  const char* sent;        // exact bytes after the prompt, nullptr: not checked
};

TEST_F(DualConsoleTest, ReadLineEditing) {
  // 26 small letters and 19 capitals, 45 characters.
  const std::string typed45 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS";
  // A full field goes on taking characters, each replacing the last one. Of 45 characters in a
  // field of 40, the first 39 stay and the final S ends up in place 40.
  const std::string kept40 = typed45.substr(0, 39) + typed45[44];
  // The exact bytes show the method: a full field sends a backspace and then the new character,
  // and erasing sends "\b \b". A backspace at the start sends a blank and a step back, which
  // leaves the cursor and the prompt as they were. Echo mode 0 still sends the erasing bytes.
  const ReadCase cases[] = {
      {"N = 1: each character replaces the one before", 1, echoPlain, "abc\r", "", "c", "c", "c",
       "a\bb\bc\r\n"},
      {"N = 40 and 45 characters typed", 40, echoPlain, typed45 + "\r", "", kept40, kept40, kept40,
       nullptr},
      {"backspace at the start", 10, echoPlain, "\b\r", "", "", "", "", " \b\r\n"},
      {"DEL from the line is a backspace", 10, echoPlain, "ab\x7f" "c\r", "", "ac", "ac", "ac",
       "ab\b \bc\r\n"},
      {"erasing a full field", 3, echoPlain, "abc\b\bx\r", "", "ax", "ax", "ax", nullptr},
      {"echo mode 2 shows stars, keeps the characters", 10, echoStars, "pw\r", "", "pw", "**", "**",
       "**\r\n"},
      {"echo mode 0 shows nothing but still erases", 10, echoNone, "ab\b\r", "", "a", "", "",
       "\b \b\r\n"},
      {"control characters ignored, tilde kept", 10, echoPlain, "a\x1b\x01~\r", "", "a~", "a~", "a~",
       nullptr},
      {"the operator types for the caller", 10, echoPlain, "", "hi\b!\r", "h!", "h!", "h!", nullptr},
      {"DEL from the keyboard", 10, echoPlain, "", "ab\x7f\r", "a", "a", "a", nullptr},
      {"a waiting key comes before the line's byte", 10, echoPlain, "b\r", "a", "ab", "ab", "ab",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    consoleReset(screen);
    // Drops the bytes of the row before, so that sent starts with this row's prompt.
    line.takeSent();
    showText(call, "Name: ");
    line.deliver(c.fromLine);
    fake.typeKeys(c.keys.c_str());
    // The reading must write its own terminator, or the comparison of the buffer would run into
    // the Z's.
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(readLine(call, c.maxLength, buffer, c.echoMode, 60000), 0);
    EXPECT_EQ(std::string(buffer), c.buffer);
    std::string sent = line.takeSent();
    CallerScreen caller;
    caller.feed(sent);
    EXPECT_EQ(caller.row(0), trimmed("Name: " + c.callerSees));
    EXPECT_EQ(caller.rows.size(), 2u);  // one line end after Enter
    EXPECT_EQ(screenRow(screen, 1), trimmed("Name: " + c.localSees));
    // The operator's cursor has to move to the second row as well, just as the caller's does.
    EXPECT_EQ(consoleWhereY(screen), 2);
    if (c.sent) {
      EXPECT_EQ(sent, "Name: " + std::string(c.sent));
    }
  }
}

TEST_F(DualConsoleTest, ReadLineTimeOutKeepsWhatWasTyped) {
  // The clock does not start at 0, so a time-out taken as an absolute moment instead of a duration
  // would be noticed.
  fake.now = 10000;
  line.deliver("abc");
  EXPECT_EQ(readLine(call, 10, buffer, echoPlain, 60000), -1);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(line.takeSent(), "abc\r\n");
  EXPECT_EQ(consoleWhereY(screen), 2);
  // A time-out also returns -1; this field is what tells it from a lost carrier.
  EXPECT_EQ(call.carrierPresent, 1);
  EXPECT_GE(fake.now - 10000, 60000);
  EXPECT_LE(fake.now - 10000, 61100);
}

TEST_F(DualConsoleTest, ReadLineTimeOutCountsFromTheLastCharacter) {
  // One character every 50 seconds for ten minutes with a 60-second time-out.
  for (int i = 1; i <= 12; ++i) line.deliverAt(i * 50000, "x");
  EXPECT_EQ(readLine(call, 20, buffer, echoPlain, 60000), -1);
  EXPECT_STREQ(buffer, "xxxxxxxxxxxx");
  EXPECT_GE(fake.now, 600000 + 60000);
  EXPECT_LE(fake.now, 600000 + 61100);
}

// One way for an unfinished input to end. A limit of 6000 ms means within a second of the event at
// 5000 ms, while 70000 ms leaves room for the time-out of 60 s.
struct EndCase {
  const char* what;
  int16_t carrierWatch;
  bool carrierExact;  // the line says so (a network line): watched whatever CARRIER: says
  int16_t localLogon;
  int64_t carrierDropAtMs;
  int64_t stopAtMs;
  int16_t carrierPresent;
  const char* sent;
  int64_t endsBeforeMs;
};

TEST_F(DualConsoleTest, ReadLineEndsOnCarrierLossOrStop) {
  // A lost carrier or a stop clears carrierPresent and sends no line end, but a time-out sends
  // one. A local logon ignores the carrier even where the line reports it exactly, while a stop
  // request ends the input there too.
  const EndCase cases[] = {
      {"carrier watched: lost at once, no line end", 1, false, 0, 5000, -1, 0, "ab", 6000},
      {"carrier not watched: only the time-out ends it", 0, false, 0, 5000, -1, 1, "ab\r\n", 70000},
      {"exact carrier, not watched by CARRIER:: lost at once", 0, true, 0, 5000, -1, 0, "ab", 6000},
      {"local logon: carrier not watched", 1, false, 1, 5000, -1, 1, "", 70000},
      {"local logon on a line with an exact carrier", 0, true, 1, 5000, -1, 1, "", 70000},
      {"stop request ends it like a lost carrier", 0, false, 0, -1, 5000, 0, "ab", 6000},
      {"stop request at a local logon", 0, false, 1, -1, 5000, 0, "", 6000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The clock goes back to 0 so that the 5000 ms of the table hold for this row, and the stop
    // flag and carrier changed by the row before are restored.
    fake.now = 0;
    fake.stop = 0;
    line.carrier = true;
    line.carrierExact = c.carrierExact;
    line.takeSent();
    config.carrierWatch = c.carrierWatch;
    call.localLogon = c.localLogon;
    // An earlier row may have cleared this, and the input under test does not set it back.
    call.carrierPresent = 1;
    carrierDropAtMs = c.carrierDropAtMs;
    stopAtMs = c.stopAtMs;
    // The I/O thread wakes the wait when the line's state changes.
    line.deliverAt(c.carrierDropAtMs >= 0 ? c.carrierDropAtMs : c.stopAtMs, "");
    // These bytes are typing in a local logon too; there they are merely not echoed to the line.
    line.deliver("ab");
    EXPECT_EQ(readLine(call, 10, buffer, echoPlain, 60000), -1);
    EXPECT_STREQ(buffer, "ab");
    EXPECT_EQ(call.carrierPresent, c.carrierPresent);
    EXPECT_EQ(line.takeSent(), c.sent);
    EXPECT_LT(fake.now, c.endsBeforeMs);
  }
}

TEST_F(DualConsoleTest, ReadLineFullFieldStaysTerminatedWhenTheCarrierGoes) {
  config.carrierWatch = 1;
  // Four characters for a field of three: the d replaces the c and must leave the terminator
  // behind it. The carrier then goes before Enter is typed.
  line.deliver("abcd");
  line.deliverAt(3000, "");
  carrierDropAtMs = 3000;
  std::memset(buffer, 'Z', sizeof buffer);
  EXPECT_EQ(readLine(call, 3, buffer, echoPlain, 60000), -1);
  EXPECT_STREQ(buffer, "abd");
}

TEST_F(DualConsoleTest, ReadLineTakesNothingFromALineWhoseCarrierIsGone) {
  // After a hang-up the modem says NO CARRIER and echoes the host's text: none of it is typing.
  config.carrierWatch = 1;
  line.deliver("ab");
  // The modem's message arrives at the very moment the carrier goes, so the state of the line has
  // to count before its bytes do.
  line.deliverAt(3000, "\r\nNO CARRIER\r\n");
  carrierDropAtMs = 3000;
  EXPECT_EQ(readLine(call, 10, buffer, echoPlain, 60000), -1);
  EXPECT_STREQ(buffer, "ab");
  EXPECT_EQ(call.carrierPresent, 0);
  EXPECT_EQ(line.takeSent(), "ab");
}

TEST_F(DualConsoleTest, LocalLogonSendsNothingAndF1TogglesChatMode) {
  call.localLogon = 1;
  // The prompt is written to the screen directly; the check of the sent bytes then concerns the
  // input alone.
  consoleWrite(screen, "Name: ");
  fake.typeKeys("ab");
  fake.pressExtended(59);
  // The keys are read first and give ab; then c is added, the backspace removes c, DEL removes b,
  // and d makes it "ad". The literal is split because d is a hex digit and would otherwise become
  // part of \x7f.
  line.deliver("c\b\x7f" "d\r");  // the modem's bytes are still input
  EXPECT_EQ(readLine(call, 10, buffer, echoPlain, 60000), 0);
  EXPECT_STREQ(buffer, "ad");
  // F1 switches the mode from 1 to 0 here and puts no character into the buffer.
  EXPECT_EQ(call.chatMode, 0);
  EXPECT_EQ(line.takeSent(), "");
  EXPECT_EQ(screenRow(screen, 1), "Name: ad");
}

// Counts the runs of countChat. It stands outside the fixture because call.operatorChat takes a
// plain function; the test sets it to 0 before use.
int chatsRun = 0;
int countChat(Call& call) {
  showText(call, "[chat]");
  return ++chatsRun;
}

TEST_F(DualConsoleTest, F1DuringARemoteCallRunsTheChat) {
  chatsRun = 0;
  // Without a chat registered, F1 gives no character.
  fake.pressExtended(59);
  line.deliver("\r");
  EXPECT_EQ(readLine(call, 10, buffer, echoPlain, 60000), 0);
  EXPECT_EQ(line.takeSent(), "\r\n");

  call.operatorChat = countChat;
  fake.typeKeys("ab");
  fake.pressExtended(59);
  line.deliver("x");
  EXPECT_EQ(readLine(call, 10, buffer, echoPlain, 60000), 0);
  call.operatorChat = nullptr;
  // The chat ends the input with an empty line: the ab typed before F1 is dropped, but the
  // caller's x stays on the line.
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(call.chatMode, 1);
  EXPECT_EQ(chatsRun, 1);
  // The bell goes out before the chat's own text, and no line end comes between the typed letters
  // and the chat.
  EXPECT_EQ(line.takeSent(), "ab\a[chat]");
  // Other extended keys give no character; the caller's byte waits for the next prompt.
  fake.pressExtended(46);
  line.deliver("\r");
  EXPECT_EQ(readLine(call, 10, buffer, echoPlain, 60000), 0);
  // The x that was waiting during the chat is now read, and the extended key has added nothing to
  // it.
  EXPECT_STREQ(buffer, "x");
}

// From column 70 a row has room for 11 characters. Of the 15 typed, two are erased on the second
// row, leaving a to k on the first and lm on the next. From row 25 the screen scrolls once for the
// second row and once for the line end, so the first part ends up on row 23.
TEST_F(DualConsoleTest, WideFieldContinuesOnTheNextRowAndFollowsScrolling) {
  struct Case {
    const char* what;
    int row;          // where the field starts (column 70)
    int firstRow;     // where its first part stands after the line end
  } cases[] = {{"middle of the screen", 5, 5}, {"bottom row: the field and the line end scroll", 25, 23}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    consoleReset(screen);
    consoleGotoXY(screen, 70, c.row);
    line.deliver("abcdefghijklmno\b\b\r");
    EXPECT_EQ(readLine(call, 20, buffer, echoPlain, 60000), 0);
    EXPECT_STREQ(buffer, "abcdefghijklm");
    // Column 70 is position 69 in the string.
    EXPECT_EQ(screenRow(screen, c.firstRow).substr(69), "abcdefghijk");
    EXPECT_EQ(screenRow(screen, c.firstRow + 1), "lm");
  }
}

struct SendCase {
  const char* what;
  std::string text;
  std::string sent;
};

// A line end is added after 83 characters, at once and not when the next one comes, so a text of
// exactly 83 also gets one. Control characters count: after 82 x's the \r is the 83rd, so the
// added \r\n lands between it and the text's own \n.
TEST_F(DualConsoleTest, SendTextBreaksEvery83Characters) {
  const std::string a(83, 'a'), b(83, 'b'), c(34, 'c');
  const SendCase cases[] = {
      {"200 characters", a + b + c, a + "\r\n" + b + "\r\n" + c},
      {"exactly 83", a, a + "\r\n"},
      {"line ends count", std::string(82, 'x') + "\r\n", std::string(82, 'x') + "\r\r\n\n"},
      {"empty", "", ""},
  };
  for (const auto& s : cases) {
    SCOPED_TRACE(s.what);
    sendText(call.port, s.text.c_str(), 1000);
    EXPECT_EQ(line.takeSent(), s.sent);
  }
}

TEST_F(DualConsoleTest, SendTextWaitsForRoomAndDropsNothing) {
  std::string text, expected;
  // Builds the expected bytes by the same counting: 3000 characters hold 36 full groups of 83,
  // which makes 3072 bytes with the line ends.
  for (int i = 0; i < 3000; ++i) {
    text.push_back(char('a' + i % 26));
    expected.push_back(text.back());
    if ((i + 1) % sendTextBreakChars == 0) expected += "\r\n";
  }
  sendText(call.port, text.c_str(), 1000);
  EXPECT_EQ(line.takeSent(), expected);
}

TEST_F(DualConsoleTest, PutWithWaitGivesUpOnARingThatStaysFull) {
  // Fills the send ring until serialPut refuses a byte.
  while (serialPut('f', line.port) == 0) {
  }
  auto draining = fake.onWait;
  fake.onWait = nullptr;  // the line takes nothing
  fake.now = 1000;
  // The put gives up after its 1000 ms and returns 0; the x is not kept for later.
  EXPECT_EQ(putWithWait('x', line.port, 1000), 0);
  EXPECT_GE(fake.now, 2000);
  // A line that never drains holds the text only until the program is asked to end.
  fake.stop = 1;
  sendText(call.port, "abc", 1000);
  fake.stop = 0;
  fake.onWait = draining;
  EXPECT_EQ(putWithWait('x', line.port, 1000), 1);
  std::string sent = line.takeSent();
  // The filling and the last x add up to the size of the ring. More bytes would mean that the
  // refused x or part of "abc" had got in.
  EXPECT_EQ(sent.size(), size_t(serialRingBytes));
  EXPECT_EQ(sent.back(), 'x');
}

struct OutputCase {
  const char* what;
  int16_t localLogon;
  // A plain function pointer, which the lambdas of the table fit because they capture nothing.
  void (*write)(Call& call);
  const char* sent;
  int bells;
  int cursorRow;
};

// The caller gets the tab as a byte, while the operator's screen moves on to the next multiple of
// 8, so "Hi" is followed by six blanks. newLine(call, 2, 1) gives two line ends and one bell.
TEST_F(DualConsoleTest, ShowTextAndNewLineReachBothSides) {
  const OutputCase cases[] = {
      {"text to both", 0, [](Call& call) { showText(call, "Hi\tthere"); }, "Hi\tthere", 0, 1},
      {"local logon: screen only", 1, [](Call& call) { showText(call, "Hi\tthere"); }, "", 0, 1},
      {"line ends and the bell", 0, [](Call& call) { newLine(call, 2, 1); }, "\r\n\r\n\a", 1, 3},
      {"local logon: line ends and the bell on the screen", 1, [](Call& call) { newLine(call, 2, 1); }, "", 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    consoleReset(screen);
    call.localLogon = c.localLogon;
    // The bells are compared as a difference, so those of earlier rows do not matter.
    int bellsBefore = screen.video.bellCount;
    c.write(call);
    EXPECT_EQ(line.takeSent(), c.sent);
    EXPECT_EQ(screen.video.bellCount - bellsBefore, c.bells);
    EXPECT_EQ(consoleWhereY(screen), c.cursorRow);
    if (c.cursorRow == 1) {
      EXPECT_EQ(screenRow(screen, 1), "Hi      there");
    }
  }
}

struct LocalCase {
  const char* what;
  int16_t maxLength;
  int16_t echoFlag;
  std::string keys;
  std::string buffer;
  std::string shown;
};

TEST_F(DualConsoleTest, ReadLocalLineEditsFromTheKeyboardOnly) {
  // An extended key arrives as a 0 and then its code. The 0 is built as a string of length 1,
  // since a literal would end at it. 59 is also the character ';', which would show up in the
  // buffer if the pair were read as two keys.
  const std::string f1 = std::string(1, '\0') + char(59);
  const LocalCase cases[] = {
      {"echo, tilde refused, F1 ignored", 10, 1, "ab~c" + f1 + "\bd\r", "abd", "abd"},
      {"stars", 10, 0, "abc\r", "abc", "***"},
      {"full field keeps N characters", 3, 1, "abcd\r", "abd", "abd"},
      {"backspace at the start", 3, 1, "\b\x7fq\r", "q", "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    consoleReset(screen);
    line.deliver("zz\r");  // the line is not read
    // The keys are queued one by one because the 0 in front of F1 would end a C string.
    for (char k : c.keys) fake.keys.push_back((unsigned char)k);
    char local[16] = {};
    readLocalLine(screen, c.maxLength, local, c.echoFlag);
    EXPECT_EQ(std::string(local), c.buffer);
    EXPECT_EQ(screenRow(screen, 1), c.shown);
    EXPECT_EQ(consoleWhereY(screen), 1);  // no line end
    EXPECT_EQ(line.takeSent(), "");
    // The first byte of the line is still there, which proves that it was not read; the rest is
    // purged so that the next row finds an empty line.
    EXPECT_EQ(serialGet(line.port), 'z');
    serialPurgeInput(line.port);
  }
}

// start is where the search begins, and next is where the following word begins or 0 if there is
// none, so the result can be passed in again as start.
struct WordCase {
  const char* text;
  int16_t start;
  const char* word;
  int next;
};

TEST(DualConsoleWords, NextWordSplitsOnNonAlphanumerics) {
  // In "  ab-cd ef" the words begin at 2, 5 and 8. The call from 0 gives ab and returns 5, already
  // past the hyphen; from 8 it gives ef and returns 0. Separators after the last word also lead to
  // 0, and digits belong to a word.
  const WordCase cases[] = {
      {"  ab-cd ef", 0, "ab", 5}, {"  ab-cd ef", 5, "cd", 8}, {"  ab-cd ef", 8, "ef", 0},
      {"", 0, "", 0},             {"   ", 0, "", 0},          {"Jo3 ", 0, "Jo3", 0},
      {"ab, ", 0, "ab", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" from " + std::to_string(c.start));
    char word[16];
    // Where no word is found, an empty string has to be written over the Z's.
    std::memset(word, 'Z', sizeof word);
    EXPECT_EQ(nextWord(word, c.text, c.start), c.next);
    EXPECT_STREQ(word, c.word);
  }
}

}  // namespace
