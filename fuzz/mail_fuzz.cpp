// The mail file reader: the R command on a public mail file of the input's bytes (after the
// first), a caller who answers every question with the first byte: 'N' stops at the first
// message end, anything else reads on. Whatever the file holds, the reading ends, and a caller
// who reads on sees every short printable line of the file that is no message end.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/settings.h"
#include "fuzz_check.h"
#include "mail/mail.h"
#include "platform/dosfs.h"
#include "screen/console.h"
#include "support/fake_line.h"
#include "support/call_setup.h"
#include "support/fake_platform.h"
#include "support/temp_drive.h"

namespace {

constexpr size_t shownWholeChars = 70;  // shorter lines are never broken by the line's sender
constexpr int waitLimit = 100000;       // far more than a reader asks for any file it reads
const std::string question = "\t\tContinue? ({Y}/[N]) ";

// The lines a reader who reads on must see: printable, short, no message end. Lines end with
// LF (a CR before it, and whatever follows a CR, is no text of the line).
std::vector<std::string> plainLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    line = line.substr(0, line.find('\r'));  // a line's text ends at its first CR
    bool plain = !line.empty() && line.size() <= shownWholeChars && line[0] != '.';
    for (char c : line) plain = plain && c >= ' ' && c <= '~';
    if (plain) lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static TempDrive drive("corvella-mail-fuzz");
  FUZZ_CHECK(drive.ok());
  static CallSetup setup;
  setup.callOnBootDrive();
  Config& config = setup.config;
  Call& call = setup.call;
  config.lastAccessPath = -1;
  config.defaultAccessLevel = -1;
  call.carrierPresent = 1;
  call.expertMode = 1;
  consoleReset(setup.screen);
  std::string answer = data[0] == 'N' ? "N\r" : "\r";
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  drive.write("PUBLIC.CV", text);

  FakePlatform platform;
  FakeLine line(platform);
  call.port = line.port;
  std::string seen;
  int waits = 0;
  size_t answeredUpTo = 0;
  auto lineWait = platform.onWait;
  platform.onWait = [&](int64_t untilMs) {
    bool changed = lineWait(untilMs);
    seen += line.takeSent();
    FUZZ_CHECK(++waits < waitLimit);
    size_t asked = seen.find(question, answeredUpTo);
    if (asked != std::string::npos) {
      answeredUpTo = asked + question.size();
      line.deliver(answer);  // the caller answers each question once
      changed = true;
    }
    return changed;
  };
  std::strcpy(call.response, "R U");
  readMail(call);
  seen += line.takeSent();

  if (answer == "\r") {
    size_t at = 0;
    for (const std::string& l : plainLines(text)) {
      size_t found = seen.find(l + "\r\n", at);
      FUZZ_CHECK(found != std::string::npos);
      at = found + l.size();
    }
  }
  return 0;
}
