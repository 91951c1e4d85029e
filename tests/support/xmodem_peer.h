// A real line for the XMODEM engines: one end of a socket pair with a transfer program (lrzsz's
// sx or rx) on the other end as its standard input and output. Optional noise damages bytes in
// both directions. Used by the interoperability tests and by the benchmarks in bench/.
#pragma once
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "files/xmodem.h"

// Damage to each byte that crosses the line, drawn from a seeded generator per direction.
struct LineNoise {
  double flipRate = 0;       // one random bit of the byte is inverted
  double dropRate = 0;       // the byte is lost
  double duplicateRate = 0;  // the byte arrives twice
  uint32_t seed = 1;
};

struct LineNoiseCounts {
  long flipped = 0;
  long dropped = 0;
  long duplicated = 0;
};

// Starts argv in workDir with lineFd as standard input and output (stderr to stderrPath, or
// discarded when it is empty). Returns the child's pid, or -1.
pid_t xmodemPeerSpawn(const std::vector<std::string>& argv, const std::string& workDir, int lineFd,
                      const std::string& stderrPath);
// Waits for the child; its exit status (or 128 + signal), -1 after timeoutMs. usage may be null.
int xmodemPeerReap(pid_t pid, int timeoutMs, rusage* usage);

class XmodemPeerLine {
 public:
  // The program is started when the engine first waits for the far end beyond its start-up
  // drain (as a caller starts a download program only after the host has said to), so the
  // one-second drain does not swallow the program's first request. The engine's time-outs
  // are multiplied by timeScale in real time.
  XmodemPeerLine(const std::vector<std::string>& argv, const std::string& workDir,
                 double timeScale = 1.0, LineNoise noise = LineNoise());
  ~XmodemPeerLine();
  XmodemPeerLine(const XmodemPeerLine&) = delete;
  XmodemPeerLine& operator=(const XmodemPeerLine&) = delete;

  // Callbacks bound to this line; one line may be in use at a time on each thread.
  XmodemCallbacks callbacks() const;
  // Flushes, closes our end and waits for the program: its exit status, -1 after timeoutMs.
  int finish(int timeoutMs);

  const rusage& peerUsage() const { return usage_; }
  const LineNoiseCounts& noiseCounts() const { return counts_; }
  const std::string& stderrPath() const { return stderrPath_; }
  long bytesSent() const { return sentBytes_; }
  long bytesReceived() const { return receivedBytes_; }

 private:
  static thread_local XmodemPeerLine* current;
  static int onTransmit(uint8_t byte);
  static int onReceive(int32_t waitMs, int* lineError);
  static void onDrain();

  void startPeer();
  int flush();
  // Applies the noise to n bytes in place; returns the bytes that remain.
  size_t damage(uint8_t* bytes, size_t n, size_t capacity, std::mt19937& rng);

  std::vector<std::string> argv_;
  std::string workDir_;
  std::string stderrPath_;
  double timeScale_;
  LineNoise noise_;
  LineNoiseCounts counts_;
  std::mt19937 outRng_;
  std::mt19937 inRng_;
  int fd_ = -1;
  int peerFd_ = -1;
  pid_t pid_ = -1;
  bool broken_ = false;
  bool peerClosed_ = false;
  rusage usage_{};
  std::vector<uint8_t> out_;
  std::vector<uint8_t> in_;
  size_t inAt_ = 0;
  long sentBytes_ = 0;
  long receivedBytes_ = 0;
};
