// Both ends of a real network line in tests: the caller's stream (a TCP connection or a client
// program's standard input and output), and the host's side on its port with its I/O
// thread running. Every wait is bounded by its time-out.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct SerialPort;

int64_t netLineNowMs();

// The caller's end of a stream; the test owns fd.
struct StreamPeer {
  int fd = -1;
  std::string got;  // everything read so far

  void send(const std::string& bytes) const;
  // Reads until want has arrived (anywhere in got) or the time is up.
  bool readUntil(const std::string& want, int timeoutMs = 10000);
  // Reads until got holds count bytes or the time is up.
  bool readCount(size_t count, int timeoutMs);
  // True when the other side closed within the time (what came before is in got).
  bool closedWithin(int timeoutMs);

 private:
  bool readSome(int64_t endMs);
};

// A TCP connection to a loopback port, from the loopback address from when one is given.
struct TcpCaller : StreamPeer {
  explicit TcpCaller(int port, const char* from = nullptr);
  ~TcpCaller();
  TcpCaller(const TcpCaller&) = delete;
  TcpCaller& operator=(const TcpCaller&) = delete;
  bool connected = false;
};

// A program whose standard input and output are a socket pair (the test has the other end, fd)
// and whose standard error goes to errorPath; args[0] is looked up on PATH. It runs with the
// given environment (empty: the test's own), and is killed when the object goes.
struct ProgramPeer : StreamPeer {
  ProgramPeer(std::vector<std::string> args, const std::string& errorPath,
              std::vector<std::string> environment = {});
  ~ProgramPeer();
  ProgramPeer(const ProgramPeer&) = delete;
  ProgramPeer& operator=(const ProgramPeer&) = delete;
  // Its exit status once it has ended (256 when a signal ended it), -1 when it still runs after
  // the time.
  int exitStatus(int timeoutMs = 10000);
  int pid = -1;
};

// n bytes of every value, the same for the same seed.
std::string randomBytes(size_t n, unsigned seed);

// The host queues text on port, byte by byte as the engines do, and hands it to the
// line as the host does when it then waits.
void hostSend(SerialPort* port, const std::string& text);
// The host reads port into *heard until want is in it or the time is up.
bool hostHears(SerialPort* port, std::string* heard, const std::string& want, int timeoutMs = 10000);
// The caller sends toHost while the host reads it into *hostGot (until a byte takes 5 s), then
// the host sends toCaller while the caller reads it into caller.got: false when the caller did
// not get all of it within callerTimeoutMs.
bool crossBothWays(SerialPort* port, StreamPeer& caller, const std::string& toHost, const std::string& toCaller,
                   int callerTimeoutMs, std::string* hostGot);
