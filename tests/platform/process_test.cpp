#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/process_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Symbolic links are resolved here because the shell test compares this path, as text, with
    // what `pwd` prints.
    dir = fs::canonical(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Writes a batch file (no execute bit: the interpreter reads it).
  std::string batch(const char* name, const std::string& body) {
    fs::path p = dir / name;
    // The temporary stream is destroyed at the end of this statement, so the text is flushed and
    // the file closed before the caller gets the path to run.
    std::ofstream(p) << body;
    return p.string();
  }

  fs::path dir;
};

TEST_F(Process, ArgumentsReachTheScriptLiterally) {
  const std::vector<std::string> args = {
      "plain",       "two words", "it's",     "\"quoted\"", "a;touch semi", "a|touch pipe",
      "$(touch cs)", "`touch bq`", "$HOME",   "*",          "",             "-n",
      ">redirect",   "a\\b",       "&& touch and",
  };
  // The quoted "$@" keeps one loop turn for each argument, even the empty one, and printf is used
  // because echo may treat "-n" or a backslash specially. The relative name "out" also proves that
  // the script runs in the requested directory.
  std::string script = batch("ECHOARGS.BAT", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > out\n");
  // These pointers borrow from the strings in `args`, which must stay alive and unchanged during
  // the call. The null at the end marks the length of the list.
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  fs::path work = dir / "work";
  fs::create_directory(work);
  ASSERT_EQ(processRunBatch(script.c_str(), argv.data(), -1, work.c_str()), 0);

  std::ifstream out(work / "out");
  std::vector<std::string> lines;
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  // This must stop the test on a mismatch, since the loop below indexes `lines` by the positions
  // of `args`. The 15 arguments give 15 lines, with an empty line for "".
  ASSERT_EQ(lines.size(), args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    SCOPED_TRACE(args[i]);
    EXPECT_EQ(lines[i], args[i]);
  }
  // Each name is a file that would appear if a shell evaluated the matching argument, as "semi"
  // would from "a;touch semi". Both directories are searched because the evaluation could happen
  // before or after the change to `work`.
  for (const char* made : {"semi", "pipe", "cs", "bq", "and", "redirect"}) {
    SCOPED_TRACE(made);
    EXPECT_FALSE(fs::exists(work / made));
    EXPECT_FALSE(fs::exists(dir / made));
  }
}

TEST_F(Process, LineIsStandardInputAndOutput) {
  int sv[2];
  // Close-on-exec on both ends means the script holds the line only through the standard streams
  // set up for it, not through stray copies of the test's descriptors.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  std::string script = batch("LINE.BAT",
                             "read line\n"
                             "printf 'got:%s:%s\\n' \"$line\" \"$1\"\n"
                             "echo noise >&2\n");
  const char* args[] = {"2", nullptr};
  // The input waits in the socket buffer before the script starts, so no second thread is needed
  // to feed it.
  ASSERT_EQ(write(sv[1], "hello\n", 6), 6);
  EXPECT_EQ(processRunBatch(script.c_str(), args, sv[0], dir.c_str()), 0);
  // The test's own copy has to go before reading, or the loop below would never see the end of the
  // stream and would block.
  close(sv[0]);
  std::string seen;
  char buf[64];
  ssize_t n;
  while ((n = read(sv[1], buf, sizeof buf)) > 0) seen.append(buf, size_t(n));
  close(sv[1]);
  EXPECT_EQ(seen, "got:hello:2\n");  // standard error does not reach the line
}

// A line that goes away (or a program asked to end) ends the script and what it started.
std::atomic<int> goneAfterChecks{0};
// fetch_sub returns the value before the subtraction. Starting from 3, the first three calls see
// 3, 2 and 1 and answer 0; the fourth sees 0 and answers 1, as do the later ones.
int goneAfterSomeChecks() { return goneAfterChecks.fetch_sub(1) <= 0 ? 1 : 0; }

TEST_F(Process, GoneLineEndsTheScript) {
  struct Case {
    const char* what;
    const char* body;
    int status;
  };
  // A script ended by a signal is reported as 128 plus the signal number, here 143 and 137. The
  // empty trap makes the shell ignore SIGTERM, and `sleep` inherits that, so the second case can
  // end early only by SIGKILL.
  const Case cases[] = {
      {"ended by SIGTERM", "sleep 60; echo late\n", 128 + SIGTERM},
      {"one that ignores it by SIGKILL", "trap '' TERM\nsleep 60; echo late\n", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::string script = batch("LONG.BAT", c.body);
    // Set again for each case, because the previous run leaves the counter below zero.
    goneAfterChecks = 3;
    EXPECT_EQ(processRunBatch(script.c_str(), nullptr, sv[0], nullptr, goneAfterSomeChecks), c.status);
    close(sv[0]);
    // Nothing of the group is left to write: the line reads its end at once.
    char buf[16];
    // Zero needs both silence and no open copy of the script's end: a surviving `sleep` would
    // block this read, and "late" would return bytes.
    EXPECT_EQ(read(sv[1], buf, sizeof buf), 0);
    close(sv[1]);
  }
}

TEST_F(Process, NonBlockingLineBlocksForTheScript) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // The flag belongs to the open socket, not to one descriptor, so a script sharing it would get
  // an error from an early read instead of waiting.
  ASSERT_EQ(fcntl(sv[0], F_SETFL, fcntl(sv[0], F_GETFL) | O_NONBLOCK), 0);
  // The script reads only after it has said so, so its read finds the line empty.
  std::string script = batch("WAIT.BAT", "echo ready\nread line\necho \"got:$line\"\n");
  // processRunBatch returns after the script has ended, so the answer must come from another
  // thread. Reading one byte at a time stops it exactly after "ready\n".
  std::thread peer([&] {
    char c;
    std::string got;
    while (got != "ready\n" && read(sv[1], &c, 1) == 1) got += c;
    ASSERT_EQ(write(sv[1], "late\n", 5), 5);
  });
  EXPECT_EQ(processRunBatch(script.c_str(), nullptr, sv[0], nullptr), 0);
  peer.join();
  EXPECT_NE(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);  // the host's setting is back
  close(sv[0]);
  // The peer thread has already consumed "ready\n", so just the final answer is left to collect.
  std::string seen;
  char buf[64];
  ssize_t n;
  while ((n = read(sv[1], buf, sizeof buf)) > 0) seen.append(buf, size_t(n));
  close(sv[1]);
  EXPECT_EQ(seen, "got:late\n");
}

TEST_F(Process, StatusAndFailuresToStart) {
  struct StatusCase {
    const char* what;
    const char* body;
    int status;
  };
  // In the last case the shell sends SIGTERM to itself, which gives 143.
  const StatusCase cases[] = {
      {"exit code", "exit 3\n", 3},
      {"success", "true\n", 0},
      {"ended by a signal", "kill -TERM $$\n", 128 + 15},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::string script = batch("STATUS.BAT", c.body);
    errno = 0;
    EXPECT_EQ(processRunBatch(script.c_str(), nullptr, -1, nullptr), c.status);
    EXPECT_EQ(errno, 0);  // a script that ran leaves the error number alone
  }

  errno = 0;
  // -1 means the script never started and errno holds the reason, unlike the statuses above, which
  // come from a script that ran.
  EXPECT_EQ(processRunBatch((dir / "MISSING.BAT").c_str(), nullptr, -1, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(processRunBatch(dir.c_str(), nullptr, -1, nullptr), -1);  // a directory
  EXPECT_NE(errno, 0);
  std::string script = batch("OK.BAT", "true\n");
  errno = 0;
  // The script itself exists here, so ENOENT comes from the working directory.
  EXPECT_EQ(processRunBatch(script.c_str(), nullptr, -1, (dir / "gone").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  // A null value removes the variable. The old value is copied into a string because the pointer
  // from getenv may not survive the setenv that follows.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Kept as a pointer, not copied, so the name must outlive the object; the tests pass string
  // literals.
  const char* name_;
  // Tells a variable that was unset from one that was empty, so the destructor can restore either
  // state.
  bool had_;
  std::string old_;
};

// The shell gets the host's prompt, its directory and the interactive flag, and nothing that
// would set another prompt at its start: no ENV file, no PROMPT_COMMAND, no bash or zsh rc files.
TEST_F(Process, ShellGetsPromptDirectoryAndInteractiveFlag) {
  struct ShellCase {
    const char* name;
    const char* arguments;
  };
  // "bashful" checks that a name merely beginning with "bash" does not get the bash options.
  const ShellCase cases[] = {
      {"fakeshell", "-i"},
      {"bash", "--norc --noprofile -i"},
      {"zsh", "-f -o promptsubst -i"},
      {"bashful", "-i"},
  };
  ScopedEnv oldPrompt("PROMPT", "$p$g");
  ScopedEnv envFile("ENV", "/home/operator/.shrc");
  ScopedEnv promptCommand("PROMPT_COMMAND", "PS1=mine");
  fs::path work = dir / "work";
  fs::create_directory(work);
  for (const ShellCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path fake = dir / c.name;
    std::ofstream(fake) << "#!/bin/sh\nprintf '%s|%s|%s|%s|%s|%s' \"$PROMPT\" \"$PS1\" \"$(pwd)\" "
                           "\"${ENV-unset}\" \"${PROMPT_COMMAND-unset}\" \"$*\" > "
                        << (dir / "seen").string() << "\nexit 4\n";
    fs::permissions(fake, fs::perms::owner_all);
    ScopedEnv shell("SHELL", fake.c_str());
    EXPECT_EQ(processRunShell(work.c_str(), "$P$$"), 4);
    EXPECT_EQ(readAll(dir / "seen"), "$P$$|${PWD}$|" + work.string() + "|unset|unset|" + c.arguments);
  }
  // The host's own environment is untouched.
  EXPECT_STREQ(std::getenv("PROMPT"), "$p$g");
  EXPECT_STREQ(std::getenv("ENV"), "/home/operator/.shrc");
}

TEST_F(Process, ShellFallsBackToBinSh) {
  ScopedEnv shell("SHELL", nullptr);
  int in[2];
  // The commands are queued in the pipe before the shell starts, and closing the write end gives
  // the shell an end of input after them.
  ASSERT_EQ(pipe(in), 0);
  std::string commands = "printf '%s' \"$PS1\" > " + (dir / "ps1").string() + "\nexit 5\n";
  ASSERT_EQ(write(in[1], commands.data(), commands.size()), ssize_t(commands.size()));
  close(in[1]);
  // The shell inherits descriptors 0 and 2 from the test process, so they are replaced for the
  // call and put back afterwards. Nothing between may return early, or later tests would run with
  // the replaced streams.
  int savedIn = dup(0), savedErr = dup(2);
  int null = open("/dev/null", O_WRONLY);
  dup2(in[0], 0);
  dup2(null, 2);  // the interactive shell's prompts
  int status = processRunShell(dir.c_str(), "$P$G");
  dup2(savedIn, 0);
  dup2(savedErr, 2);
  close(savedIn);
  close(savedErr);
  close(null);
  close(in[0]);
  EXPECT_EQ(status, 5);
  // printf shows PS1 as stored, so the `${PWD}` stays unexpanded; the shell would expand it when
  // it displays a prompt.
  EXPECT_EQ(readAll(dir / "ps1"), "${PWD}>");
}

struct PromptCase {
  const char* dos;
  const char* ps1;
};

TEST(ProcessShellPrompt, DosCodes) {
  // Codes work in either case, as $P and $p both give ${PWD}. "$Q$B$L" becomes "=|<", $_ a newline
  // and $E the escape character, while $T, $D and $V yield nothing and a lone $ at the end is
  // dropped.
  const PromptCase cases[] = {
      {"$P$$", "${PWD}$"},    {"$p$g", "${PWD}>"}, {"$Q$B$L", "=|<"}, {"A$_B", "A\nB"},
      {"$E[1m", "\x1b[1m"},   {"$T$D$V", ""},      {"plain", "plain"}, {"end$", "end"},
      {"", ""},
  };
  for (const PromptCase& c : cases) {
    SCOPED_TRACE(c.dos);
    EXPECT_EQ(processShellPrompt(c.dos), c.ps1);
  }
}

}  // namespace
