#include "fronts/ssh_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "fronts/line_open.h"
#include "modem/virtual_modem.h"
#include "serial/line_device.h"
#include "serial/serial.h"
#include "support/fake_platform.h"
#include "support/net_line.h"

extern char** environ;

namespace {

using std::string;


std::vector<string> sshArgs(int port, const std::vector<string>& options, const std::vector<string>& command) {
  std::vector<string> args = {"ssh", "-tt", "-e", "none", "-p", std::to_string(port),
                              "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                              "-o", "LogLevel=QUIET", "-o", "BatchMode=yes"};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("caller@127.0.0.1");
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// The test's environment without a terminal type or locale, and then those of terminal.
std::vector<string> callerEnvironment(const std::vector<string>& terminal) {
  std::vector<string> environment;
  for (char** e = environ; *e; ++e) {
    string v = *e;
    if (v.rfind("TERM=", 0) != 0 && v.rfind("LANG=", 0) != 0 && v.rfind("LC_", 0) != 0) environment.push_back(v);
  }
  environment.insert(environment.end(), terminal.begin(), terminal.end());
  return environment;
}

// The OpenSSH client with its standard input and output on a socket pair (no tty, so every
// byte passes), a remote pty all the same, and no escape character. Its terminal type and
// locale are only what terminal gives (none: a terminal that gets the host's bytes untouched).
struct SshClient : ProgramPeer {
  SshClient(int port, const std::vector<string>& options = {}, const std::vector<string>& command = {},
            const std::vector<string>& terminal = {})
      : ProgramPeer(sshArgs(port, options, command), "/dev/null", callerEnvironment(terminal)) {}
};


// The SSH line on a free port with a fresh host key and short limits, played from the host.
class SshLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/corvella-ssh-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    directory = dir;
    openLine(120000);
  }
  string keyPath() const { return directory + "/SSHHOST.KEY"; }
  void TearDown() override {
    closeLine();
    std::system(("rm -rf " + directory).c_str());
  }

  void openLine(int stallTimeoutMs, int handshakeLimitMs = 600, FrontLimits limits = {2, 4}) {
    closeLine();
    SshLineOptions o;
    o.keyPath = keyPath();
    o.modem.port = 0;
    o.modem.ringIntervalMs = 400;
    o.modem.ringOnMs = 150;
    o.modem.stallTimeoutMs = stallTimeoutMs;
    o.handshakeLimitMs = handshakeLimitMs;
    o.limits = limits;
    Status failure;
    LineDevicePtr line = sshLineOpen(platform(), o, &failure);
    ASSERT_NE(line, nullptr);
    tcpPort = sshLinePort(line.get());
    port = serialOpenDevice(platform(), std::move(line), true);
    serialSetLine(port, 2400, 'N', 8, 1);
  }
  void closeLine() {
    if (!port) return;
    serialClose(port);
    port = nullptr;
  }

  bool hostHears(const string& want, int timeoutMs = 10000) { return ::hostHears(port, &heard, want, timeoutMs); }
  std::unique_ptr<SshClient> callAndAnswer(const std::vector<string>& options = {},
                                           const std::vector<string>& command = {},
                                           const std::vector<string>& terminal = {}) {
    auto caller = std::make_unique<SshClient>(tcpPort, options, command, terminal);
    EXPECT_TRUE(hostHears("RING"));
    hostSend(port, "ATA\r");
    EXPECT_TRUE(hostHears("CONNECT 2400\r\n"));
    heard.clear();
    return caller;
  }

  SystemLogRecorder log;  // before the line: the line's threads log through it
  string directory;
  SerialPort* port = nullptr;
  int tcpPort = 0;
  string heard;
};

// The host key is taken only from a regular file that nobody but its owner may use, and the
// look at it never waits: a FIFO once held the open for good, and its writer chose the key.
TEST(SshHostKey, KeyFilesAreOwnerOnlyRegularFiles) {
  char dir[] = "/tmp/corvella-sshkey-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const string key = string(dir) + "/SSHHOST.KEY";
  auto open = [&](Status* failure) {
    SshLineOptions o;
    o.keyPath = key;
    o.keyName = "SSHHOST.KEY";
    o.modem.port = 0;
    return sshLineOpen(platform(), o, failure);
  };
  // The key the line makes: owner only, and taken again on the next start.
  Status failure;
  ASSERT_NE(open(&failure), nullptr);
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_NE(open(&failure), nullptr);

  struct Case {
    const char* what;
    mode_t keyMode;  // 0: no key file, the other kind of entry instead
    const char* entry;
    StatusCode code;
    const char* text;  // what the operator is told
  };
  const char notRegular[] = "SSH host key SSHHOST.KEY is not a regular file";
  const Case cases[] = {
      {"readable by others", 0644, nullptr, StatusCode::denied, "Permissions 0644 for SSHHOST.KEY are too open: chmod 600 it"},
      {"readable by the group", 0640, nullptr, StatusCode::denied, "Permissions 0640 for SSHHOST.KEY are too open: chmod 600 it"},
      {"writable by the group", 0620, nullptr, StatusCode::denied, "Permissions 0620 for SSHHOST.KEY are too open: chmod 600 it"},
      {"a FIFO", 0, "fifo", StatusCode::invalid, notRegular},
      {"a directory", 0, "directory", StatusCode::invalid, notRegular},
      {"a device", 0, "device", StatusCode::invalid, notRegular},
  };
  string made = key + ".made";
  ASSERT_EQ(rename(key.c_str(), made.c_str()), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::system(("rm -rf " + key).c_str());
    if (c.keyMode) {
      ASSERT_EQ(link(made.c_str(), key.c_str()), 0);
      ASSERT_EQ(chmod(key.c_str(), c.keyMode), 0);
    } else if (string(c.entry) == "fifo") {
      ASSERT_EQ(mkfifo(key.c_str(), 0600), 0);
    } else if (string(c.entry) == "directory") {
      ASSERT_EQ(mkdir(key.c_str(), 0700), 0);
    } else {
      ASSERT_EQ(symlink("/dev/null", key.c_str()), 0);
    }
    failure = Status::okStatus();
    EXPECT_EQ(open(&failure), nullptr);
    EXPECT_EQ(failure.code(), c.code);
    EXPECT_EQ(failure.text(), c.text);
    if (c.keyMode) {
      ASSERT_EQ(chmod(made.c_str(), 0600), 0);  // (one file: the link shares the mode)
    }
  }
  std::system((string("rm -rf ") + dir).c_str());
}

TEST_F(SshLineTest, CallersWhoNeverFinishTheHandshakeAreDroppedAndTheNextIsServed) {
  TcpCaller silent(tcpPort), stuck(tcpPort);
  ASSERT_TRUE(silent.connected && stuck.connected);
  stuck.send("SSH-2.0-stuck\r\n");  // then nothing of the key exchange
  ASSERT_TRUE(stuck.readUntil("SSH-2.0-"));
  TcpCaller beyond(tcpPort);  // both places are taken: closed at once
  EXPECT_TRUE(beyond.closedWithin(2000));
  EXPECT_EQ(beyond.got, "");
  EXPECT_TRUE(silent.closedWithin(5000));
  EXPECT_TRUE(stuck.closedWithin(5000));
  EXPECT_EQ(heard, "");  // the modem never rang for them
  EXPECT_TRUE(log.lines.waitFor({"SSH connection from 127.0.0.1 port", ": refused (total limit)"}));
  EXPECT_TRUE(log.lines.waitFor({"SSH connection from 127.0.0.1 port", ": handshake time-out"}));

  auto caller = callAndAnswer();
  caller->send("JOHN\r");
  EXPECT_TRUE(hostHears("JOHN\r"));
}

TEST_F(SshLineTest, EveryByteValueCrossesBothWays) {
  auto caller = callAndAnswer();
  string toHost = randomBytes(200000, 7), toCaller = randomBytes(300000, 8);
  string got;
  EXPECT_TRUE(crossBothWays(port, *caller, toHost, toCaller, 20000, &got));
  EXPECT_TRUE(got == toHost) << "host received " << got.size();
  EXPECT_TRUE(caller->got == toCaller) << "caller received " << caller->got.size();
}

TEST_F(SshLineTest, HangUpEndsTheSessionWithItsStatusAfterTheLastBytes) {
  struct Case {
    const char* what;
    const char* hangUp;  // typed by the host; empty: DTR drop
  };
  const Case cases[] = {{"DTR drop", ""}, {"escape and ATH", "+++"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto caller = callAndAnswer();
    hostSend(port, "goodbye\r\n");
    if (*c.hangUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      hostSend(port, c.hangUp);
      ASSERT_TRUE(hostHears("OK"));
      hostSend(port, "ATH\r");
    } else {
      serialDrain(port);
      serialSetModemControl(port, modemControlNormal & ~modemControlDtr);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      serialSetModemControl(port, modemControlNormal);
    }
    EXPECT_EQ(caller->exitStatus(), 0);
    EXPECT_TRUE(caller->readUntil("goodbye\r\n", 1000));
    EXPECT_EQ(serialCarrier(port), 0);
    heard.clear();
  }
}

TEST_F(SshLineTest, CallerWhoClosesIsNoCarrierAndTheSecondCallerHearsBusy) {
  auto first = callAndAnswer();
  SshClient second(tcpPort);
  EXPECT_TRUE(second.readUntil("BUSY\r\n"));
  EXPECT_EQ(second.exitStatus(), 0);
  first->send("still here");
  EXPECT_TRUE(hostHears("still here"));
  shutdown(first->fd, SHUT_WR);  // the client's input ends: it closes the channel
  EXPECT_TRUE(hostHears("\r\nNO CARRIER\r\n"));
  EXPECT_EQ(serialCarrier(port), 0);
  EXPECT_EQ(serialCarrierExact(port), 1);
  for (const char* outcome : {": rang", ": answered", ": BUSY"}) {
    SCOPED_TRACE(outcome);
    EXPECT_TRUE(log.lines.waitFor({"SSH connection from 127.0.0.1 port ", outcome}));
  }
}

// One address that holds idle connections open keeps only its share of the handshakes; a
// caller from elsewhere still gets the banner while the total has room.
TEST_F(SshLineTest, OneAddressHoldsNoMoreThanItsShareOfTheHandshakes) {
  openLine(120000, 30000, FrontLimits{16, 4});
  std::vector<std::unique_ptr<TcpCaller>> idle;
  for (int i = 0; i < 16; ++i) {
    idle.push_back(std::make_unique<TcpCaller>(tcpPort, "127.0.0.1"));
    ASSERT_TRUE(idle.back()->connected);
  }
  int closed = 0;
  for (auto& c : idle) closed += c->closedWithin(300) ? 1 : 0;
  EXPECT_EQ(closed, 12) << "beyond its 4, every connection of the address is closed at once";
  TcpCaller other(tcpPort, "127.0.0.2");
  ASSERT_TRUE(other.connected);
  EXPECT_TRUE(other.readUntil("SSH-2.0-", 5000));
  EXPECT_TRUE(log.lines.waitFor({"SSH connection from 127.0.0.1 port", ": refused (per-address limit)"}));
  // The system log tells of the first few refusals of the address, not of every one.
  size_t refused = 0;
  for (const string& line : log.lines.lines()) refused += line.find("per-address") != string::npos;
  EXPECT_EQ(refused, size_t(RefusalTally::shownPerWindow));
}

// Every front of a DEVICE: list feeds the one modem: one caller at a time, the others told BUSY
// in their front's way, and the next call may come by any front.
TEST_F(SshLineTest, OneLineServesEveryFrontOfTheList) {
  closeLine();
  LineOptions options;
  ASSERT_TRUE(configParseFronts("TELNET:127.0.0.1:0,TCP:127.0.0.1:0,SSH:127.0.0.1:0", &options.fronts));
  options.sshKeyPath = keyPath();
  LineDevicePtr device = lineDeviceOpen(platform(), options);
  ASSERT_NE(device, nullptr);
  int telnetPort = virtualModemPort(device.get(), 0), rawPort = virtualModemPort(device.get(), 1);
  tcpPort = virtualModemPort(device.get(), 2);
  port = serialOpenDevice(platform(), std::move(device), true);
  serialSetLine(port, 2400, 'N', 8, 1);

  auto telnet = std::make_unique<TcpCaller>(telnetPort);
  ASSERT_TRUE(hostHears("RING"));
  hostSend(port, "ATA\r");
  ASSERT_TRUE(hostHears("CONNECT 2400\r\n"));
  SshClient ssh(tcpPort);
  EXPECT_TRUE(ssh.readUntil("BUSY\r\n"));
  EXPECT_EQ(ssh.exitStatus(), 0);
  TcpCaller raw(rawPort);
  EXPECT_TRUE(raw.closedWithin(5000));
  EXPECT_EQ(raw.got, "BUSY\r\n");
  telnet->send("on telnet|");
  EXPECT_TRUE(hostHears("on telnet|"));
  telnet.reset();
  EXPECT_TRUE(hostHears("NO CARRIER"));

  heard.clear();
  auto next = callAndAnswer();
  next->send("on ssh|");
  EXPECT_TRUE(hostHears("on ssh|"));
  const std::vector<std::vector<string>> lines = {
      {"TELNET connection from 127.0.0.1 port ", ": rang"},
      {"TELNET connection from 127.0.0.1 port ", ": answered"},
      {"SSH connection from 127.0.0.1 port ", ": BUSY"},
      {"TCP connection from 127.0.0.1 port ", ": BUSY"},
      {"SSH connection from 127.0.0.1 port ", ": answered"},
  };
  for (const auto& parts : lines) {
    SCOPED_TRACE(parts[0] + parts[1]);
    EXPECT_TRUE(log.lines.waitFor(parts));
  }
}

TEST_F(SshLineTest, RequestsBesideTheShellAreAnsweredAndTheLineWorks) {
  // An environment variable and a command: the command gets the line as a shell would.
  auto caller = callAndAnswer({"-o", "SetEnv=CORVELLA_TEST=1"}, {"any", "command"});
  hostSend(port, "hello\r\n");
  EXPECT_TRUE(caller->readUntil("hello\r\n"));
  // A subsystem (file transfer of another kind) is refused and never rings.
  SshClient subsystem(tcpPort, {"-s"}, {"sftp"});
  EXPECT_NE(subsystem.exitStatus(), 0);
  EXPECT_EQ(heard.find("RING"), string::npos);
}

// The caller's locale, when it sends one, else its pty's terminal type chooses its characters.
TEST_F(SshLineTest, TheLocaleOrTheTerminalTypeChoosesTheCallersCharacters) {
  struct Case {
    const char* what;
    std::vector<string> options;
    std::vector<string> terminal;
    bool utf8;
  };
  const Case cases[] = {
      {"xterm with a UTF-8 locale", {"-o", "SetEnv=LANG=C.UTF-8"}, {"TERM=xterm-256color"}, true},
      {"xterm, no locale", {}, {"TERM=xterm-256color"}, true},
      {"ansi-bbs, no locale", {}, {"TERM=ansi-bbs"}, false},
      {"LC_ALL rules over LANG", {"-o", "SetEnv=LANG=C.UTF-8 LC_ALL=C"}, {"TERM=xterm"}, false},
      {"ansi with a UTF-8 LC_CTYPE", {"-o", "SetEnv=LC_CTYPE=en_US.UTF-8"}, {"TERM=ansi"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.lines.clear();
    auto caller = callAndAnswer(c.options, {}, c.terminal);
    hostSend(port, "\xC9\x82|");
    ASSERT_TRUE(caller->readUntil("|"));
    EXPECT_EQ(caller->got, c.utf8 ? "\xE2\x95\x94\xC3\xA9|" : "\xC9\x82|");
    caller->send("\xC3\xA9|");
    ASSERT_TRUE(hostHears("|"));
    EXPECT_EQ(heard, c.utf8 ? "\x82|" : "\xC3\xA9|");
    EXPECT_TRUE(log.lines.waitFor({"SSH connection from 127.0.0.1 port ", c.utf8 ? ": answered, UTF-8" : ": answered, CP437"}));
    caller.reset();
    ASSERT_TRUE(hostHears("NO CARRIER"));
    heard.clear();
  }
}

TEST_F(SshLineTest, ACallerWhoStopsReadingIsHungUpAndTheHostGoesOn) {
  openLine(1500);
  auto caller = callAndAnswer();
  hostSend(port, string(16 << 20, 'x'));  // returns only because the line gave up on the caller
  EXPECT_TRUE(hostHears("NO CARRIER", 10000));
  EXPECT_EQ(serialCarrier(port), 0);
}

}  // namespace
