/*
 * Drives both ends of a real stream in real time. On the caller's side every read goes through
 * readSome, which appends to got; TcpCaller and ProgramPeer supply the descriptor, from a loopback
 * connection or from a spawned program's standard streams. On the host's side hostSend and
 * hostHears work through the port's serial functions. crossBothWays joins the two sides, one
 * direction after the other.
 */
#include "support/net_line.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "serial/serial.h"

int64_t netLineNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void StreamPeer::send(const std::string& bytes) const {
  for (size_t off = 0; off < bytes.size();) {
    // The kernel may accept only part of the bytes, so the loop continues from off. MSG_NOSIGNAL
    // turns a write to a closed peer into an error return, where SIGPIPE would end the test
    // process.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += size_t(n);
  }
}

bool StreamPeer::readUntil(const std::string& want, int timeoutMs) {
  // The deadline is fixed once, so bytes that trickle in do not extend it. The search covers all
  // of got, and text that arrived earlier satisfies it at once.
  int64_t end = netLineNowMs() + timeoutMs;
  while (got.find(want) == std::string::npos) {
    if (!readSome(end)) return false;
  }
  return true;
}

bool StreamPeer::readCount(size_t count, int timeoutMs) {
  int64_t end = netLineNowMs() + timeoutMs;
  while (got.size() < count) {
    if (!readSome(end)) return false;
  }
  return true;
}

bool StreamPeer::closedWithin(int timeoutMs) {
  int64_t end = netLineNowMs() + timeoutMs;
  while (readSome(end)) {
  }
  // readSome fails both at the end of the stream and on time-out, and the clock tells them apart:
  // a close after 200 of 1000 ms gives true, silence for the full 1000 ms gives false.
  return netLineNowMs() < end;
}

bool StreamPeer::readSome(int64_t endMs) {
  int64_t left = endMs - netLineNowMs();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, int(left)) <= 0) return false;
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  got.append(buf, size_t(n));
  return true;
}

void hostSend(SerialPort* port, const std::string& text) {
  for (char c : text) serialSendWatched(port, uint8_t(c), nullptr);
  serialPush(port);
}

bool hostHears(SerialPort* port, std::string* heard, const std::string& want, int timeoutMs) {
  int64_t end = netLineNowMs() + timeoutMs;
  while (heard->find(want) == std::string::npos) {
    int64_t left = end - netLineNowMs();
    if (left <= 0) return false;
    // A negative result only means that no byte came in this slice of at most 500 ms; the loop
    // goes on until the deadline.
    int b = serialGetTimed(port, int32_t(std::min<int64_t>(left, 500)));
    if (b >= 0) heard->push_back(char(b));
  }
  return true;
}

ProgramPeer::ProgramPeer(std::vector<std::string> args, const std::string& errorPath,
                         std::vector<std::string> environment) {
  int pair[2];
  // Close-on-exec leaves the program with just the copies made at 0 and 1. If it inherited the
  // test's end too, it would not see end of file when the test closes fd.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  fd = pair[0];
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& v : environment) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child;
  if (posix_spawnp(&child, args[0].c_str(), &actions, nullptr, argv.data(),
                   environment.empty() ? environ : envp.data()) == 0)
    pid = child;
  posix_spawn_file_actions_destroy(&actions);
  // A copy of the program's end kept here would hold the stream open, and the test would not see
  // it close when the program exits.
  close(pair[1]);
}

ProgramPeer::~ProgramPeer() {
  if (fd >= 0) close(fd);
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

int ProgramPeer::exitStatus(int timeoutMs) {
  int64_t end = netLineNowMs() + timeoutMs;
  while (netLineNowMs() < end) {
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // Once the child is reaped its number may be reused, so it is forgotten here and the
      // destructor does not kill an unrelated process.
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 256;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 random(seed);
  // The conversion keeps the low 8 bits of each number. The C++ standard fixes the mt19937
  // sequence, so a seed gives the same bytes everywhere.
  for (char& c : s) c = char(random());
  return s;
}

bool crossBothWays(SerialPort* port, StreamPeer& caller, const std::string& toHost, const std::string& toCaller,
                   int callerTimeoutMs, std::string* hostGot) {
  // Sending needs its own thread: a large text fills the socket buffers and blocks the sender
  // until this thread reads from the port.
  std::thread feeder([&] { caller.send(toHost); });
  while (hostGot->size() < toHost.size()) {
    int b = serialGetTimed(port, 5000);
    if (b < 0) break;
    hostGot->push_back(char(b));
  }
  feeder.join();
  std::thread sender([&] { hostSend(port, toCaller); });
  // The count covers the whole of got, so bytes it held before this call count towards the size as
  // well.
  bool all = caller.readCount(toCaller.size(), callerTimeoutMs);
  sender.join();
  return all;
}

TcpCaller::TcpCaller(int port, const char* from) {
  fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    // Binding before the connect sets the source address; the port stays 0, so the system picks a
    // free one.
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

TcpCaller::~TcpCaller() { close(fd); }
