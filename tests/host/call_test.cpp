/*
 * Runs whole calls through the host against a fake platform and a fake line, then judges them by
 * the text sent, the log file, the operator's screen and the host's flags. A scripted caller hooks
 * into the platform's wait, so it reacts whenever the host waits, and time passes on the fake
 * clock. The fixture builds a fresh boot directory and two accounts. A test adjusts the settings,
 * loads the script or queues local keys, and only then makes the call. The number of script steps
 * done shows how far the call got.
 */
#include "host/call.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "host/run.h"
#include "platform/generation.h"
#include "line/call.h"
#include "log/log.h"
#include "platform/dosfs.h"
#include "screen/console.h"
#include "screen/window.h"
#include "support/fake_line.h"
#include "support/fake_platform.h"

namespace {

namespace fs = std::filesystem;

// The caller's side of a call on the fake line: answers each expected text, in order, as soon
// as the host has sent it; pauses and the modem's "AT" are answered whenever they come.
class Conversation {
 public:
  struct Step {
    // Sought only behind the previous step's match, so the same text can stand in several steps
    // and is matched once for each.
    std::string expect;
    // An empty answer sends nothing: the step then only records that the prompt was reached.
    std::string answer;
    bool dropCarrier = false;
  };

  // Chains itself behind the wait hook already in place, which is called without a check, so one
  // must be installed first. The hook keeps a pointer to this object, which therefore must not
  // move or die while the platform can still wait.
  Conversation(FakePlatform& p, FakeLine& line) : line_(line) {
    auto inner = p.onWait;
    p.onWait = [this, inner](int64_t untilMs) {
      bool changed = inner(untilMs);
      return react() || changed;
    };
  }

  // Starts a new call: the script, and nothing seen yet.
  void script(std::vector<Step> steps) {
    steps_ = std::move(steps);
    next_ = scriptFrom_ = pauseFrom_ = modemFrom_ = 0;
    transcript_.clear();
    // Set back to true with each new script, so a test that wants a dead modem must clear it after
    // calling script().
    modemAnswersOk = true;
  }
  bool modemAnswersOk = true;
  const std::string& transcript() const { return transcript_; }
  size_t stepsDone() const { return next_; }

 private:
  // Picks up what the host has sent since the last wait and answers it. The result tells the
  // platform whether anything changed.
  bool react() {
    transcript_ += line_.takeSent();
    bool acted = false;
    while (next_ < steps_.size()) {
      // The search runs over the whole collected text, so a prompt that arrives in two pieces is
      // still found once its end is there.
      size_t at = transcript_.find(steps_[next_].expect, scriptFrom_);
      if (at == std::string::npos) break;
      scriptFrom_ = at + steps_[next_].expect.size();
      // The carrier goes before the answer is delivered, so that answer is a line arriving after
      // the loss.
      if (steps_[next_].dropCarrier) line_.carrier = false;
      if (!steps_[next_].answer.empty()) line_.deliver(steps_[next_].answer);
      ++next_;
      acted = true;
    }
    // answerEach stands on the left of || so that it runs even when a step has already acted. A
    // carrier dropped by a step above stops the answers to pauses in this same pass.
    if (line_.carrier) acted = answerEach("Press <ENTER> to Continue...", "\r", &pauseFrom_) || acted;
    // The modem answers the host whether a caller is on the line or not.
    if (modemAnswersOk) acted = answerEach("AT\r", "\r\nOK\r\n", &modemFrom_) || acted;
    return acted;
  }

  // Answers each occurrence of the prompt once. The caller keeps the offset between passes, and
  // moving it past the match is what ends the loop.
  bool answerEach(const std::string& prompt, const std::string& answer, size_t* from) {
    bool acted = false;
    for (size_t at; (at = transcript_.find(prompt, *from)) != std::string::npos;) {
      *from = at + prompt.size();
      line_.deliver(answer);
      acted = true;
    }
    return acted;
  }

  FakeLine& line_;
  std::vector<Step> steps_;
  size_t next_ = 0;
  size_t scriptFrom_ = 0;
  size_t pauseFrom_ = 0;
  size_t modemFrom_ = 0;
  std::string transcript_;
};

// This prompt and menuPrompt both contain "Select", which scripts expect where either one may
// come.
const char* const shortPrompt = "Select One (? for Help) : ";
const char* const menuPrompt = "                Select : ";
const char* const dialoguePrompt = "[R]eturn to Corvella?  ";

class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/corvella-call-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    write("CORVELLA.WEL", "Welcome text\n");
    write("CORVELLA.BUL", "Bulletin text\n");
    write("CORVELLA.BYE", "Goodbye text\n");

    host = std::make_unique<HostRun>();
    ASSERT_EQ(prepareTables(host->config, 0, host->errorText), 0);
    consoleReset(host->screen);
    videoInit(host->screen);
    ASSERT_EQ(dosInit(dir_.c_str()), 0);
    std::strcpy(host->config.bootDirectory, "C:\\");
    std::strcpy(host->config.startDirectory, "C:\\");
    // Drive 2 goes with the C: directories above, counting A: as 0.
    host->config.bootDrive = host->config.startDrive = 2;
    host->port = line_.port;
    line_.carrier = true;
    // Throws away what was sent during the setup, so that the transcript starts with the call.
    line_.takeSent();
    host->config.comPort = 1;
    host->config.baudRate = host->connectSpeed = 2400;
    host->config.logEnabled = 1;
    // Sam, at level 10, just reaches the boot level and Guest, at 0, does not. The levels of 11
    // below are above both accounts.
    host->config.bootLevel = 10;
    host->config.sysopLevel = 10;
    host->config.shellLevel = 11;
    host->config.chdirLevel = 11;
    host->config.overwriteLevel = 11;
    host->config.eventHour = -1;
    host->config.lastExternal = -1;
    host->config.lastAccessPath = -1;
    host->config.defaultAccessLevel = -1;
    host->chatMode = 1;
    addAccount("Guest", "Caller", "guest", 0);
    addAccount("Sam", "Sysop", "sysop", 10);
  }

  // Also called by nextCase between table rows, so it must leave the fixture ready for another
  // SetUp.
  void TearDown() override {
    logReset(host->log);
    fs::remove_all(dir_);
  }

  void addAccount(const char* first, const char* last, const char* password, int16_t level) {
    UserAccount& a = host->config.accounts[host->config.userCount++];
    std::strcpy(a.firstName, first);
    std::strcpy(a.lastName, last);
    std::strcpy(a.password, password);
    // The mail name is at most the first eight characters of the first name, so "Guest" is taken
    // whole.
    std::snprintf(a.mailName, sizeof a.mailName, "%.8s", first);
    a.securityLevel = level;
  }

  void write(const std::string& name, const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the host opens it.
    std::ofstream(fs::path(dir_) / name) << text;
  }

  // A file that cannot be opened gives an empty string.
  std::string read(const std::string& name) {
    std::ifstream in(fs::path(dir_) / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The next row of a table test: a fresh boot directory and run (the clock runs on).
  void nextCase(bool first) {
    // The test framework has already run SetUp for the first row. For later rows the platform,
    // line and caller objects stay, so times must be measured from a start taken in the row
    // itself.
    if (first) return;
    TearDown();
    SetUp();
  }

  // Looks at one row at a time, so text that wraps onto the next row is not found.
  bool screenShows(const std::string& text) {
    for (int row = 0; row < screenRows; ++row) {
      std::string line;
      for (int column = 0; column < screenColumns; ++column) line += char(host->screen.video.cells[row][column].character);
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Counts without overlap. The text sought must not be empty, or the position would never
  // advance. In the log, counting "\n\t" gives the lines that begin with a tab, the form of the
  // log-off entries.
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }

  // The call the test runs, made as the waiting loop makes it.
  void runCall() {
    // The call is kept in the fixture so that a test can look at it afterwards. The :: on the next
    // line is needed because this member hides the host's function of the same name.
    call = hostNewCall(*host);
    ::runCall(*host, call);
  }

  std::string dir_;
  std::unique_ptr<HostRun> host;
  Call call{};
  // The order of these three matters: the line is built on the platform, and the caller on both.
  FakePlatform platform_;
  FakeLine line_{platform_};
  Conversation caller_{platform_, line_};
};

TEST_F(CallTest, CommandPromptTimeOutAndLostCarrier) {
  struct Case {
    const char* name;
    int16_t carrierWatch;
    bool dropCarrier;
    const char* logoff;
  };
  // The second row has the watch on but the carrier held: watching alone must not turn a time-out
  // into an abnormal end.
  const Case cases[] = {
      {"silent caller", 0, false, "\tFell asleep on "},
      {"silent caller, carrier watched", 1, false, "\tFell asleep on "},
      {"carrier lost, watched", 1, true, "\tOff abnormally on "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nextCase(&c == cases);
    host->config.carrierWatch = c.carrierWatch;
    // The second step has no answer, so the caller falls silent at the menu prompt, with or
    // without the carrier.
    caller_.script({{"Enter First Name : ", "Guest Caller guest\r"},
                    {menuPrompt, "", c.dropCarrier}});
    int64_t start = platform_.now;
    runCall();
    EXPECT_EQ(caller_.stepsDone(), 2u);
    std::string sent = caller_.transcript();
    size_t prompt = sent.find(menuPrompt);
    size_t dialogue = sent.find("Leave a comment to the SysOp", prompt);
    ASSERT_NE(dialogue, std::string::npos);
    // After a time-out the line input's own line end, then one with the bell.
    std::string bell = c.dropCarrier ? "\r\n\a" : "\r\n\r\n\a";
    EXPECT_EQ(sent.substr(prompt + std::strlen(menuPrompt), bell.size()), bell);
    if (!c.dropCarrier) {
      // The silence at the prompt and the one at the dialogue add up to at least 180000 ms on the
      // fake clock.
      EXPECT_GE(platform_.now - start, 120000 + 60000);
    }
    EXPECT_NE(sent.find("Goodbye text", dialogue), std::string::npos);
    std::string log = read("CORVELLA.LOG");
    EXPECT_EQ(count(log, "\n\t"), 1u) << log;
    EXPECT_NE(log.find(c.logoff), std::string::npos) << log;
    // Neither way of losing a caller is a failure or a reason to stop the program.
    EXPECT_EQ(host->failureFlag, 0);
    EXPECT_EQ(host->stopFlag, 0);
  }
}

// After the carrier drops the modem echoes the host's own text back; a line that arrives then
// must not run a command or answer the log-off dialogue.
TEST_F(CallTest, LineReadAfterTheCarrierDroppedIsNoCommand) {
  host->config.carrierWatch = 1;
  // Sam may use W, so a missing warm boot can only come from the lost carrier and not from his
  // level.
  caller_.script({{"Enter First Name : ", "Sam Sysop sysop\r"},
                  {menuPrompt, "W\r", true},
                  {dialoguePrompt, "R\r"}});
  runCall();
  EXPECT_EQ(caller_.stepsDone(), 3u);
  std::string log = read("CORVELLA.LOG");
  EXPECT_EQ(log.find("Warm Boot"), std::string::npos) << log;
  EXPECT_EQ(count(log, "\n\t"), 1u) << log;
  EXPECT_NE(log.find("\tOff abnormally on "), std::string::npos) << log;
  // Had the R been obeyed, the call would have gone back to the menu and come to this prompt a
  // second time.
  EXPECT_EQ(count(caller_.transcript(), dialoguePrompt), 1u);
}

TEST_F(CallTest, ReturnFromTheLogoffDialogueAfterTheTimeOut) {
  // After the logon no step fits the menu prompt, so the caller stays silent until the time-out
  // brings the dialogue. The lower-case r returns to the menu, and G then leaves in the usual way.
  caller_.script({{"Enter First Name : ", "Guest Caller guest\r"},
                  {dialoguePrompt, "r\r"},
                  {menuPrompt, "G\r"},
                  {dialoguePrompt, "N\r"}});
  runCall();
  EXPECT_EQ(caller_.stepsDone(), 4u);
  std::string log = read("CORVELLA.LOG");
  EXPECT_EQ(count(log, "\n\t"), 1u) << log;
  // The log names the way the call finally ended, not the time-out that the caller came back from.
  EXPECT_NE(log.find("\tOff normally on "), std::string::npos) << log;
  EXPECT_EQ(count(caller_.transcript(), "Goodbye text"), 1u);
}

TEST_F(CallTest, CommandTable) {
  struct Case {
    const char* line;
    const char* shows;      // nullptr: nothing in particular
    const char* neverShows;
  };
  // TIMER shows that a longer word is not taken for TIME: the error quotes MER, the line without
  // its first two letters. TIME X shows that an argument is refused.
  const Case cases[] = {
      {"TIME", "Current system time is : ", "ERROR!!"},
      {"time", "Current system time is : ", "ERROR!!"},
      {"TIMER", "ERROR!! MER not found!!", "Current system time"},
      {"TIME X", "Illegal path/filename!", "Current system time"},
      {"W", nullptr, "Leave a comment"},  // Guest is below the boot level
      {"x", shortPrompt, nullptr},
      {"Z", nullptr, "not available"},
      {"?", "Corvella Help", nullptr},
      {"i", "Corvella V3.00", "Corvella Help"},
      {"b", "Bulletin text", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    nextCase(&c == cases);
    // "Select" fits both prompts, which the x row needs because it changes the prompt before G is
    // typed.
    caller_.script({{"Enter First Name : ", "Guest Caller guest\r"},
                    {"Select", std::string(c.line) + "\r"},
                    {"Select", "G\r"},
                    {dialoguePrompt, "N\r"}});
    runCall();
    EXPECT_EQ(caller_.stepsDone(), 4u);
    std::string sent = caller_.transcript();
    // The answer is cut out between the echo of the command and the echo of G. For b this leaves
    // out a bulletin shown at the logon, so only the one the command displays can satisfy the row.
    size_t from = sent.find(std::string(c.line) + "\r\n");
    ASSERT_NE(from, std::string::npos);
    size_t logoff = sent.find("G\r\n", from + std::strlen(c.line));
    ASSERT_NE(logoff, std::string::npos);
    std::string answer = sent.substr(from, logoff - from);
    if (c.shows) {
      EXPECT_NE(answer.find(c.shows), std::string::npos) << answer;
    }
    if (c.neverShows) {
      EXPECT_EQ(answer.find(c.neverShows), std::string::npos) << answer;
    }
    EXPECT_EQ(count(read("CORVELLA.LOG"), "\tOff normally on "), 1u);
  }
}

TEST_F(CallTest, LocalLogonSkipsTheModemAndTheLineCommands) {
  host->localLogon = 1;
  int controlBefore = line_.modemControl();
  // The keys are all queued beforehand and read in order with no check of the prompts, so one
  // prompt more or less in the call shifts every key after it.
  platform_.typeKeys("Guest Caller guest\r\rW\rD\rU\rG\rN\r");
  runCall();
  EXPECT_TRUE(platform_.keys.empty());
  // Both checks are needed: during waits the caller moves sent bytes into its transcript, and
  // takeSent returns only what came after the last wait.
  EXPECT_EQ(line_.takeSent(), "");
  EXPECT_EQ(caller_.transcript(), "");
  EXPECT_EQ(line_.modemControl(), controlBefore);
  std::string log = read("CORVELLA.LOG");
  EXPECT_NE(log.find("GUEST CALLER on locally on "), std::string::npos) << log;
  EXPECT_EQ(count(log, "\n\t"), 1u) << log;
  EXPECT_NE(log.find("\tOff normally on "), std::string::npos) << log;
  EXPECT_EQ(host->stopFlag, 0);
}

TEST_F(CallTest, EmptyFirstNameAtALocalLogonStopsTheProgram) {
  host->localLogon = 1;
  platform_.typeKeys("\r");
  runCall();
  // An empty name leaves -2 as the user and stops the program without marking a failure.
  EXPECT_EQ(call.currentUser, -2);
  EXPECT_EQ(host->stopFlag, 1);
  EXPECT_EQ(host->failureFlag, 0);
  EXPECT_EQ(line_.takeSent(), "");
}

TEST_F(CallTest, WarmBootReloadsTheAccounts) {
  struct Case {
    const char* name;
    const char* cfg;  // nullptr: the file is gone
    int16_t failure;
    int16_t users;
  };
  const Case cases[] = {
      {"reload", "USER:Nora,Newcomer,fresh,3\nLOG:Y\n", 0, 1},
      {"file gone", nullptr, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nextCase(&c == cases);
    // SetUp writes no configuration file, so skipping this is enough to make the reload fail.
    if (c.cfg) write("CORVELLA.CFG", c.cfg);
    call.expertMode = 0;
    caller_.script({{"Enter First Name : ", "Sam Sysop sysop\r"},
                    {"Select", "X\r"},
                    {shortPrompt, "W\r"},
                    {dialoguePrompt, "N\r"}});
    runCall();
    EXPECT_EQ(caller_.stepsDone(), 4u);
    std::string log = read("CORVELLA.LOG");
    // The warm boot entry is the only line beginning with a tab: it takes the place of the usual
    // log-off line, even when the reload fails.
    EXPECT_EQ(count(log, "\n\t"), 1u) << log;
    EXPECT_NE(log.find("\tWarm Boot executed on "), std::string::npos) << log;
    EXPECT_EQ(host->failureFlag, c.failure);
    // A failed reload shows why on the operator's screen.
    EXPECT_EQ(screenShows("Config file error occurred"), c.failure == 1);
    EXPECT_EQ(screenShows("Unable to find CORVELLA.CFG"), c.failure == 1);
    // The new configuration waits for the end of the call to take over.
    ASSERT_NE(host->reloaded, nullptr);
    // A failed reload also leaves a configuration waiting, one with no users.
    EXPECT_EQ(host->reloaded->userCount, c.users);
    if (c.users) {
      EXPECT_STREQ(host->reloaded->accounts[0].firstName, "Nora");
    }
    // X had switched to the short prompt; by the end of the call that mode is back at 0.
    EXPECT_EQ(call.expertMode, 0);
  }
}

// W on one node: the other nodes, which read the file at their own start, read it again
// between their calls; the node that did it does not read it twice.
TEST_F(CallTest, WarmBootReachesTheOtherNodes) {
  // The second node is another HostRun on the same boot directory. Both start from the same
  // counter value, so only a reload made after this point can look new to either.
  auto other = std::make_unique<HostRun>();
  other->config = host->config;
  other->reloadSeen = generationRead(reloadCounterName);
  host->reloadSeen = other->reloadSeen;
  consoleReset(other->screen);
  videoInit(other->screen);
  EXPECT_EQ(takeOtherNodesReload(*other), 0);

  write("CORVELLA.CFG", "USER:Nora,Newcomer,fresh,3\nLOG:Y\n");
  caller_.script({{"Enter First Name : ", "Sam Sysop sysop\r"},
                  {"Select", "X\r"},
                  {shortPrompt, "W\r"},
                  {dialoguePrompt, "N\r"}});
  runCall();
  ASSERT_EQ(caller_.stepsDone(), 4u);
  ASSERT_EQ(host->failureFlag, 0);
  EXPECT_EQ(takeOtherNodesReload(*host), 0);

  EXPECT_EQ(takeOtherNodesReload(*other), 1);
  EXPECT_EQ(other->failureFlag, 0);
  // The count falls from two to one: the accounts are replaced, not added to.
  EXPECT_EQ(other->config.userCount, 1);
  EXPECT_STREQ(other->config.accounts[0].firstName, "Nora");
  // What only the first read sets stays.
  EXPECT_EQ(other->config.comPort, 1);
  // Taking the reload also records it as seen, so the same one is not taken twice.
  EXPECT_EQ(takeOtherNodesReload(*other), 0);
}

TEST_F(CallTest, ModemThatWillNotRestartEndsTheProgram) {
  // A bare Enter at the dialogue ends the call just as N does.
  caller_.script({{"Enter First Name : ", "Guest Caller guest\r"},
                  {"Select", "G\r"},
                  {dialoguePrompt, "\r"}});
  caller_.modemAnswersOk = false;
  runCall();
  // Three tries without an OK, then the host gives up.
  EXPECT_EQ(count(caller_.transcript(), "AT\r"), 3u);
  EXPECT_STREQ(host->errorText, "Modem would not restart\n");
  EXPECT_EQ(host->failureFlag, 1);
  EXPECT_EQ(host->stopFlag, 1);
  // The log-off line still comes after the failed restart.
  EXPECT_NE(read("CORVELLA.LOG").find("\tOff normally on "), std::string::npos);
}

TEST_F(CallTest, RefusedLogonEndsTheCallAtOnce) {
  caller_.script({{"Enter First Name : ", "Nobody Here x\r"}});
  runCall();
  std::string sent = caller_.transcript();
  EXPECT_NE(sent.find("Sorry - you are not registered here!"), std::string::npos);
  EXPECT_EQ(sent.find("Bulletin text"), std::string::npos);
  EXPECT_EQ(sent.find("Select"), std::string::npos);
  EXPECT_EQ(count(sent, "AT\r"), 1u);  // the modem restarted at the first try
  std::string log = read("CORVELLA.LOG");
  EXPECT_NE(log.find("\tNo such user account!\n"), std::string::npos) << log;
  // There was no logon, so there is no log-off line either; the refusal is logged instead.
  EXPECT_EQ(log.find("\tOff"), std::string::npos) << log;
}

}  // namespace
