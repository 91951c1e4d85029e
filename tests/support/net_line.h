// Both ends of a real network line in tests: the caller's stream (a TCP connection or a client
// program's standard input and output), and the host's side on its port with its I/O
// thread running. Every wait is bounded by its time-out.
#pragma once
#include <cstdint>
#include <string>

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

// The host queues text on port, byte by byte as the engines do, and hands it to the
// line as the host does when it then waits.
void hostSend(SerialPort* port, const std::string& text);
// The host reads port into *heard until want is in it or the time is up.
bool hostHears(SerialPort* port, std::string* heard, const std::string& want, int timeoutMs = 10000);
