#include "serial/ssh_line.h"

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

#include "serial/line_device.h"
#include "serial/serial.h"
#include "support/net_line.h"

extern char** environ;

namespace {

using std::string;

struct TcpCaller : StreamPeer {
  explicit TcpCaller(int port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~TcpCaller() { close(fd); }
  bool connected = false;
};

// The OpenSSH client with its standard input and output on a socket pair (no tty, so every
// byte passes), a remote pty all the same, and no escape character.
struct SshClient : StreamPeer {
  SshClient(int port, const std::vector<string>& options = {}, const std::vector<string>& command = {}) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    fd = pair[0];
    std::vector<string> args = {"ssh", "-tt", "-e", "none", "-p", std::to_string(port),
                                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                "-o", "LogLevel=QUIET", "-o", "BatchMode=yes"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("caller@127.0.0.1");
    args.insert(args.end(), command.begin(), command.end());
    std::vector<char*> argv;
    for (string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, "ssh", &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(pair[1]);
  }
  ~SshClient() {
    close(fd);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // The client's exit status once it has ended, -1 when it is still running after the time.
  int exitStatus(int timeoutMs = 10000) {
    int64_t end = netLineNowMs() + timeoutMs;
    while (netLineNowMs() < end) {
      int status;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 256;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  pid_t pid = -1;
};

string randomBytes(size_t n, unsigned seed) {
  string s(n, '\0');
  std::mt19937 random(seed);
  for (char& c : s) c = char(random());
  return s;
}

// The SSH line on a free port with a fresh host key and short limits, played from the host.
class SshLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/corvella-ssh-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    directory = dir;
    openLine(120000);
  }
  void TearDown() override {
    closeLine();
    std::system(("rm -rf " + directory).c_str());
  }

  void openLine(int stallTimeoutMs) {
    closeLine();
    SshLineOptions o;
    o.keyPath = directory + "/SSHHOST.KEY";
    o.modem.port = 0;
    o.modem.ringIntervalMs = 400;
    o.modem.ringOnMs = 150;
    o.modem.stallTimeoutMs = stallTimeoutMs;
    o.handshakeLimitMs = 600;
    o.sessionCapacity = 2;
    SshLineFailure failure;
    int systemError;
    LineDevicePtr line = sshLineOpen(o, &failure, &systemError);
    ASSERT_NE(line, nullptr);
    tcpPort = sshLinePort(line.get());
    port = serialOpenDevice(std::move(line), true);
    serialSetLine(port, 2400, 'N', 8, 1);
  }
  void closeLine() {
    if (!port) return;
    serialClose(port);
    port = nullptr;
  }

  bool hostHears(const string& want, int timeoutMs = 10000) { return ::hostHears(port, &heard, want, timeoutMs); }
  std::unique_ptr<SshClient> callAndAnswer(const std::vector<string>& options = {},
                                           const std::vector<string>& command = {}) {
    auto caller = std::make_unique<SshClient>(tcpPort, options, command);
    EXPECT_TRUE(hostHears("RING"));
    hostSend(port, "ATA\r");
    EXPECT_TRUE(hostHears("CONNECT 2400\r\n"));
    heard.clear();
    return caller;
  }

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
  auto open = [&](SshLineFailure* failure) {
    SshLineOptions o;
    o.keyPath = key;
    o.modem.port = 0;
    int systemError;
    return sshLineOpen(o, failure, &systemError);
  };
  // The key the line makes: owner only, and taken again on the next start.
  SshLineFailure failure;
  ASSERT_NE(open(&failure), nullptr);
  struct stat st;
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_NE(open(&failure), nullptr);

  struct Case {
    const char* what;
    mode_t keyMode;  // 0: no key file, the other kind of entry instead
    const char* entry;
    SshLineFailure expected;
  };
  const Case cases[] = {
      {"readable by others", 0644, nullptr, SshLineFailure::keyTooOpen},
      {"readable by the group", 0640, nullptr, SshLineFailure::keyTooOpen},
      {"writable by the group", 0620, nullptr, SshLineFailure::keyTooOpen},
      {"a FIFO", 0, "fifo", SshLineFailure::keyNotRegular},
      {"a directory", 0, "directory", SshLineFailure::keyNotRegular},
      {"a device", 0, "device", SshLineFailure::keyNotRegular},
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
    failure = SshLineFailure::none;
    EXPECT_EQ(open(&failure), nullptr);
    EXPECT_EQ(failure, c.expected);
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

  auto caller = callAndAnswer();
  caller->send("JOHN\r");
  EXPECT_TRUE(hostHears("JOHN\r"));
}

TEST_F(SshLineTest, EveryByteValueCrossesBothWays) {
  auto caller = callAndAnswer();
  string toHost = randomBytes(200000, 7), toCaller = randomBytes(300000, 8);
  std::thread feeder([&] { caller->send(toHost); });
  string got;
  while (got.size() < toHost.size()) {
    int b = serialGetTimed(port, 5000);
    if (b < 0) break;
    got.push_back(char(b));
  }
  feeder.join();
  EXPECT_TRUE(got == toHost) << "host received " << got.size();
  std::thread sender([&] { hostSend(port, toCaller); });
  EXPECT_TRUE(caller->readCount(toCaller.size(), 20000));
  sender.join();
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

TEST_F(SshLineTest, ACallerWhoStopsReadingIsHungUpAndTheHostGoesOn) {
  openLine(1500);
  auto caller = callAndAnswer();
  hostSend(port, string(16 << 20, 'x'));  // returns only because the line gave up on the caller
  EXPECT_TRUE(hostHears("NO CARRIER", 10000));
  EXPECT_EQ(serialCarrier(port), 0);
}

}  // namespace
