/*
 * Feeds typed text from the caller's line and the operator's keyboard into the line editor and
 * checks the stored lines, the caller's terminal and the local screen. Message mode numbers its
 * lines and keeps them in call.lines; chat mode alternates between two of these buffers. Typing
 * ends by an empty line, the last line, F1, a time-out or a lost carrier, and the result is the
 * index of the last line with text, or -1 in the cases where nothing was typed. Input is queued
 * before typeLines is called, since the call returns only when typing has ended.
 */
#include "line/typing.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "screen/console.h"
#include "support/call_setup.h"
#include "support/caller_screen.h"
#include "support/fake_line.h"
#include "support/fake_platform.h"

namespace {

constexpr int f1 = 59;

class TypingTest : public ::testing::Test, public CallSetup {
 protected:
  TypingTest() {
    call.carrierPresent = 1;
    call.port = line.port;
    consoleReset(screen);
  }

  std::string text(int index) const { return call.lines[index]; }
  // What the caller's terminal shows after everything sent so far.
  CallerScreen callerSees() {
    // The terminal keeps its state between calls and gets only the bytes sent since the last one,
    // so a test that wants a blank terminal must replace caller.
    caller.feed(line.takeSent());
    return caller;
  }

  // The operator's F1 comes once, when the line has nothing more and the input waits.
  void pressF1WhenIdle() {
    f1Pressed = false;
    // Builds on the hook saved at construction and not on the current one, so calling this again
    // replaces the old hook instead of nesting it.
    fake.onWait = [this](int64_t until) {
      bool changed = lineWait(until);
      // All three conditions matter: an F1 pressed while bytes are still pending would end the
      // typing before they are read. Returning true then wakes the wait so that the key is seen.
      if (!changed && !f1Pressed && line.pendingInput() == 0) {
        fake.pressExtended(f1);
        f1Pressed = changed = true;
      }
      return changed;
    };
  }

  FakePlatform fake;
  FakeLine line{fake};
  // Has to stay below line, so that it holds the hook as it stands once the line has been
  // constructed.
  std::function<bool(int64_t)> lineWait = fake.onWait;
  CallerScreen caller;
  bool f1Pressed = false;
};

// 75 characters whose last blank is at position 64 (0-based).
const std::string sentence =
    std::string(63, 'a') + "b " + "wrapd" + "tail!";

TEST_F(TypingTest, MessageLinesWrapTheirLastWord) {
  ASSERT_EQ(sentence.size(), 75u);
  ASSERT_EQ(sentence.rfind(' '), 64u);
  line.deliver(sentence + "\r\r");
  EXPECT_EQ(typeLines(call, 70, typeModeMessage, 60000), 1);
  EXPECT_EQ(text(0), sentence.substr(0, 65));  // ends with the blank
  EXPECT_EQ(text(1), "wrapdtail!");
  CallerScreen seen = callerSees();
  EXPECT_EQ(seen.row(0), " 1[" + sentence.substr(0, 64));  // the moved word erased
  EXPECT_EQ(seen.row(1), " 2[wrapdtail!");
  EXPECT_EQ(seen.row(2), " 3[");
  EXPECT_EQ(screenRow(screen, 1), " 1[" + sentence.substr(0, 64));
  EXPECT_EQ(screenRow(screen, 2), " 2[wrapdtail!");
}

TEST_F(TypingTest, FullLinesThatKeepTheirWords) {
  struct Case {
    const char* what;
    std::string typed;  // 70 characters, then one more
  };
  // In the first row the last word has 24 letters, too long to move. In the third, the apostrophe
  // joins 10 and 13 letters into a word of 24 characters; taken as a break, it would let the 13
  // letters move.
  const Case cases[] = {
      {"no break in the last 20 characters", std::string(45, 'x') + " " + std::string(24, 'y')},
      {"full right after a blank", std::string(69, 'x') + " "},
      {"the apostrophe is part of a word", std::string(45, 'x') + " " + std::string(10, 'y') + "'" +
                                               std::string(13, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.typed.size(), 70u);
    std::memset(call.lines, 0, sizeof call.lines);
    line.deliver(c.typed + "q\r\r");
    EXPECT_EQ(typeLines(call, 70, typeModeMessage, 60000), 1);
    EXPECT_EQ(text(0), c.typed);
    EXPECT_EQ(text(1), "q");  // line 2 started empty
  }
}

TEST_F(TypingTest, WrapLastWord) {
  struct Case {
    const char* what;
    std::string line;
    int moved;
    std::string kept;
    std::string carry;
  };
  // The line is cut after its last break and the rest goes to carry; the result is the number of
  // characters moved. A word of 19 characters still moves, but at 20 no break lies within the last
  // 20 characters and the line stays whole.
  const Case cases[] = {
      {"after the last blank", "one two three", 5, "one two ", "three"},
      {"punctuation stays on the line", "well-known", 5, "well-", "known"},
      {"apostrophes belong to the word", "it's don't", 5, "it's ", "don't"},
      {"break is the last character", "ends with a blank ", 0, "ends with a blank ", ""},
      {"a word of 20 characters stays", "a " + std::string(20, 'w'), 0, "a " + std::string(20, 'w'), ""},
      {"a word of 19 characters moves", "a " + std::string(19, 'w'), 19, "a ", std::string(19, 'w')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // carry starts empty, so the rows that move nothing also show that no text was put there.
    char full[85], carry[85] = "";
    std::strcpy(full, c.line.c_str());
    EXPECT_EQ(wrapLastWord(full, carry), c.moved);
    EXPECT_EQ(std::string(full), c.kept);
    EXPECT_EQ(std::string(carry), c.carry);
  }
}

TEST_F(TypingTest, AnEmptyLineEndsTheMessage) {
  struct Case {
    const char* what;
    std::string typed;
    int result;
  };
  const Case cases[] = {
      {"three lines, Enter on line 4", "one\rtwo\rthree\r\r", 2},
      {"Enter on line 1", "\r", -1},
      {"a line erased back to empty", "one\rx\b\r", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(call.lines, 0, sizeof call.lines);
    line.deliver(c.typed);
    EXPECT_EQ(typeLines(call, 70, typeModeMessage, 60000), c.result);
  }
}

TEST_F(TypingTest, TheTwentiethLineEndsTheTypingAndOverwritesItsLastCharacter) {
  std::string typed;
  for (int i = 0; i < 19; ++i) typed += "l\r";
  line.deliver(typed + std::string(69, 'a') + "bcd\r");
  EXPECT_EQ(typeLines(call, 70, typeModeMessage, 60000), 19);
  EXPECT_EQ(text(19), std::string(69, 'a') + "d");
  CallerScreen seen = callerSees();
  EXPECT_EQ(seen.row(19), "20[" + std::string(69, 'a') + "d");
  EXPECT_EQ(seen.rows.size(), 21u);  // no line 21
}

TEST_F(TypingTest, OnlyPrintableCharactersAreTyped) {
  // The length 7 is given because the text holds a zero byte. The literals are split so that the
  // hex escapes do not take in the letters after them. NUL, ESC and the two bytes above 127 are
  // dropped, while 0x7f erases the "c", which leaves "abd".
  line.deliver(std::string("a\0b\x1b\xff\xe9" "c", 7) + "\x7f" "d\r\r");
  EXPECT_EQ(typeLines(call, 70, typeModeMessage, 60000), 0);
  EXPECT_EQ(text(0), "abd");
}

TEST_F(TypingTest, TheOperatorTypesAndEndsWithF1) {
  // Keys and the caller's bytes go into the same line; F1 ends at once, in both modes.
  for (int16_t mode : {typeModeMessage, typeModeChat}) {
    SCOPED_TRACE(mode);
    std::memset(call.lines, 0, sizeof call.lines);
    line.deliver("ab");
    fake.typeKeys("c");  // a waiting key comes first
    pressF1WhenIdle();
    EXPECT_EQ(typeLines(call, 70, mode, 60000), 0);
    EXPECT_EQ(text(0), "cab");
    EXPECT_EQ(callerSees().row(0), mode == typeModeMessage ? " 1[cab" : "cab");
    // The next mode starts on a blank terminal; otherwise its first row would follow the text of
    // this one.
    caller = CallerScreen();
  }
}

TEST_F(TypingTest, EndsWithoutALineEndOnTimeOutOrLostCarrier) {
  struct Case {
    const char* what;
    int16_t mode;
    int32_t timeoutMs;
    int64_t carrierDropMs;
    int64_t endsAtMs;
  };
  // A carrierDropMs of -1 means that the carrier stays up. The row with a drop comes last because
  // its hook stays installed and would lower the carrier in later rows too.
  const Case cases[] = {
      {"message, nothing typed", typeModeMessage, 60000, -1, 60000},
      {"chat after an hour", typeModeChat, 3600000, -1, 3600000},
      {"carrier lost", typeModeMessage, 60000, 5000, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.now = 0;
    line.carrier = true;
    config.carrierWatch = 1;
    call.carrierPresent = 1;
    if (c.carrierDropMs >= 0) {
      line.deliverAt(c.carrierDropMs, "");
      fake.onWait = [this, inner = fake.onWait, drop = c.carrierDropMs](int64_t until) {
        bool changed = inner(until);
        if (fake.now >= drop) line.carrier = false;
        return changed;
      };
    }
    // Throws away what earlier rows sent, so the search for a line end covers this row alone.
    line.takeSent();
    EXPECT_EQ(typeLines(call, 70, c.mode, c.timeoutMs), -1);
    EXPECT_GE(fake.now, c.endsAtMs);
    EXPECT_LT(fake.now, c.endsAtMs + 1100);
    std::string sent = line.takeSent();
    EXPECT_EQ(sent.find('\n'), std::string::npos) << sent;
    // The editor itself must clear the flag when the carrier goes, and leave it set after a mere
    // time-out.
    EXPECT_EQ(call.carrierPresent, c.carrierDropMs >= 0 ? 0 : 1);
  }
}

TEST_F(TypingTest, ChatTypesOnTwoBuffersInTurn) {
  // Enter starts a new screen line on the same, emptied buffer; a wrap carries the last word
  // to the other buffer, shown at the start of the next screen line.
  const std::string first = std::string(70, 'a') + " word";  // 75: full, wraps "word"
  // "hello" is typed on buffer 0, which Enter empties for reuse. The next 75 characters fill it up
  // to the "d" of "word"; the word moves to buffer 1 and the "s" is added there.
  line.deliver("hello\r" + first + "s");
  pressF1WhenIdle();
  EXPECT_EQ(typeLines(call, 75, typeModeChat, 3600000), 0);
  EXPECT_EQ(text(0), std::string(70, 'a') + " ");
  EXPECT_EQ(text(1), "words");
  CallerScreen seen = callerSees();
  EXPECT_EQ(seen.row(0), "hello");
  EXPECT_EQ(seen.row(1), std::string(70, 'a'));
  EXPECT_EQ(seen.row(2), "words");
}

TEST_F(TypingTest, LocalLogonSendsNothingToTheLine) {
  call.localLogon = 1;
  // The same text as in the wrapping test, now from the keyboard, must wrap the same way on the
  // local screen.
  fake.typeKeys((sentence + "\r\r").c_str());
  EXPECT_EQ(typeLines(call, 70, typeModeMessage, 60000), 1);
  EXPECT_EQ(text(1), "wrapdtail!");
  EXPECT_EQ(line.takeSent(), "");
  EXPECT_EQ(screenRow(screen, 2), " 2[wrapdtail!");
}

}  // namespace
