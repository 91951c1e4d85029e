#include "line/escapes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "line/dualconsole.h"
#include "line/typing.h"
#include "screen/console.h"
#include "support/call_setup.h"
#include "support/fake_line.h"
#include "support/fake_platform.h"

namespace {

struct Sequence {
  const char* terminal;
  const char* key;
  const char* bytes;
};

// What desktop terminals send for their cursor, editing and function keys.
const Sequence sequences[] = {
    {"xterm", "Left", "\x1b[D"},
    {"xterm", "Up", "\x1b[A"},
    {"xterm", "Home", "\x1b[H"},
    {"xterm", "End", "\x1b[F"},
    {"xterm", "Page Up", "\x1b[5~"},
    {"xterm", "Delete", "\x1b[3~"},
    {"xterm", "F1", "\x1bOP"},
    {"xterm", "F5", "\x1b[15~"},
    {"xterm", "F12", "\x1b[24~"},
    {"xterm", "Ctrl-Right", "\x1b[1;5C"},
    {"xterm", "Shift-Tab", "\x1b[Z"},
    {"xterm", "paste start", "\x1b[200~"},
    {"VT100", "Left in application mode", "\x1bOD"},
    {"VT100", "PF1", "\x1bOP"},
    {"VT100", "keypad 5 in application mode", "\x1bOu"},
    {"Linux console", "F1", "\x1b[[A"},
    {"Linux console", "F5", "\x1b[[E"},
    {"Linux console", "Home", "\x1b[1~"},
    {"Linux console", "End", "\x1b[4~"},
    {"Linux console", "F6", "\x1b[17~"},
};

// Every byte through the filter, with what it hands on right after.
std::string filtered(const std::string& bytes) {
  LineEscapes escapes;
  std::string out;
  for (unsigned char byte : bytes) {
    int c = escapes.take(byte);
    if (c >= 0) out.push_back(char(c));
    for (int held = escapes.next(); held >= 0; held = escapes.next()) out.push_back(char(held));
  }
  return out;
}

TEST(LineEscapes, SequencesAreDroppedWholeAndTheRestIsKept) {
  for (const Sequence& s : sequences) {
    SCOPED_TRACE(std::string(s.terminal) + " " + s.key);
    EXPECT_EQ(filtered(std::string("ab") + s.bytes + "cd" + s.bytes + s.bytes + "\r"), "abcd\r");
  }
  struct Case {
    const char* what;
    std::string bytes;
    std::string handedOn;
  };
  const Case cases[] = {
      {"a lone ESC goes on, with the byte after it", "a\x1bx", "a\x1bx"},
      {"ESC ESC: the first is alone, the second starts a sequence", "\x1b\x1b[Db", "\x1b" "b"},
      {"a lone ESC before Enter", "\x1b\r", "\x1b\r"},
      {"a line end breaks a sequence and counts as itself", "\x1b[12\rz", "\rz"},
      {"an ESC inside a sequence starts a new one", "\x1b[1\x1b[Dq", "q"},
      {"a DEL inside a sequence counts as itself", "\x1bO\x7f", "\x7f"},
      {"CP437 bytes pass", "\x82\xe1\xff", "\x82\xe1\xff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(filtered(c.bytes), c.handedOn);
  }
}

class EscapesAtInputs : public ::testing::Test, public CallSetup {
 protected:
  EscapesAtInputs() {
    call.carrierPresent = 1;
    call.port = line.port;
    consoleReset(screen);
  }

  // The bytes from the line, each one in a read of its own 5 ms after the one before, so that
  // every sequence is split over reads.
  void deliverSplit(const std::string& bytes) {
    int64_t at = fake.now;
    for (char c : bytes) line.deliverAt(at += 5, std::string(1, c));
  }

  FakePlatform fake;
  FakeLine line{fake};
};

// An arrow or function key pressed in the middle of what the caller types leaves nothing: the
// field and the echo are those of the text alone.
TEST_F(EscapesAtInputs, KeysLeaveNothingInAField) {
  struct Field {
    const char* input;
    int16_t length;
    const char* before;
    const char* after;
    const char* field;
  };
  const Field fields[] = {
      {"command line", 70, "T", "REPORT.TXT", "TREPORT.TXT"},
      {"file name prompt", 12, "REPORT", ".TXT", "REPORT.TXT"},
  };
  for (const Field& f : fields) {
    for (const Sequence& s : sequences) {
      for (bool split : {false, true}) {
        SCOPED_TRACE(std::string(f.input) + ": " + s.terminal + " " + s.key + (split ? ", split" : ""));
        consoleReset(screen);
        line.takeSent();
        std::string typed = std::string(f.before) + s.bytes + s.bytes + s.bytes + s.bytes + f.after + "\r";
        if (split) deliverSplit(typed);
        else line.deliver(typed);
        char buffer[80];
        ASSERT_EQ(readLine(call, f.length, buffer, echoPlain, 60000), 0);
        EXPECT_STREQ(buffer, f.field);
        EXPECT_EQ(line.takeSent(), std::string(f.field) + "\r\n");
        EXPECT_EQ(line.pendingInput(), 0u);
      }
    }
  }
}

TEST_F(EscapesAtInputs, KeysLeaveNothingInTheEditor) {
  // What the caller sees of the text alone.
  consoleReset(screen);
  std::memset(call.lines, 0, sizeof call.lines);
  line.deliver("Dear Sam,\rBye\r\r");
  ASSERT_EQ(typeLines(call, 72, typeModeMessage, 60000), 1);
  const std::string plain = line.takeSent();
  for (const Sequence& s : sequences) {
    for (bool split : {false, true}) {
      SCOPED_TRACE(std::string(s.terminal) + " " + s.key + (split ? ", split" : ""));
      consoleReset(screen);
      line.takeSent();
      std::memset(call.lines, 0, sizeof call.lines);
      std::string typed = std::string("Dear ") + s.bytes + "Sam," + s.bytes + "\r" + s.bytes + "Bye\r\r";
      if (split) deliverSplit(typed);
      else line.deliver(typed);
      ASSERT_EQ(typeLines(call, 72, typeModeMessage, 60000), 1);
      EXPECT_STREQ(call.lines[0], "Dear Sam,");
      EXPECT_STREQ(call.lines[1], "Bye");
      EXPECT_EQ(line.takeSent(), plain);
    }
  }
}

// A sequence that the end of one input cuts in two is still dropped at the next.
TEST_F(EscapesAtInputs, ASequenceMaySpanTwoInputs) {
  line.deliver("G\r\x1b[");
  char buffer[80];
  ASSERT_EQ(readLine(call, 70, buffer, echoPlain, 60000), 0);
  EXPECT_STREQ(buffer, "G");
  line.deliver("DY\r");
  ASSERT_EQ(readLine(call, 70, buffer, echoPlain, 60000), 0);
  EXPECT_STREQ(buffer, "Y");
}

}  // namespace
