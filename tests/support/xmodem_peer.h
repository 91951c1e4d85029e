// A real line for the XMODEM engines: one end of a socket pair with a transfer program (lrzsz's
// sx or rx) on the other end as its standard input and output. Optional noise damages bytes in
// both directions. Used by the interoperability tests and by the benchmarks in bench/.
#pragma once
#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "files/xmodem.h"

using XmodemBytes = std::vector<uint8_t>;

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

// Carries bytes both ways between two descriptors at a line rate, as a serial line does: each
// byte takes 1/bytesPerSecond seconds and arrives once it is sent. A direction ends when its
// source closes; the relay owns both descriptors.
class XmodemPacedRelay {
 public:
  XmodemPacedRelay(int a, int b, int bytesPerSecond);
  ~XmodemPacedRelay();  // waits until both directions have ended
  XmodemPacedRelay(const XmodemPacedRelay&) = delete;
  XmodemPacedRelay& operator=(const XmodemPacedRelay&) = delete;

 private:
  int a_, b_;
  std::thread toB_, toA_;
};

class XmodemPeerLine {
 public:
  // The program is started when the engine first waits for the far end beyond its start-up
  // drain (as a caller starts a download program only after the host has said to), so the
  // one-second drain does not swallow the program's first request. The engine's time-outs
  // are multiplied by timeScale in real time. A paced relay at paceBytesPerSecond stands between
  // the two ends when it is not 0.
  XmodemPeerLine(const std::vector<std::string>& argv, const std::string& workDir,
                 double timeScale = 1.0, LineNoise noise = LineNoise(), int paceBytesPerSecond = 0);
  ~XmodemPeerLine();
  XmodemPeerLine(const XmodemPeerLine&) = delete;
  XmodemPeerLine& operator=(const XmodemPeerLine&) = delete;

  // Callbacks bound to this line; one line may be in use at a time on each thread. Unless
  // byteByByte, with the run operations too, as the host hands them: a block's bytes in one go,
  // and what has already been read from the program taken at once.
  XmodemCallbacks callbacks(bool byteByByte = false) const;
  // Flushes, closes our end and waits for the program: its exit status, -1 after timeoutMs.
  int finish(int timeoutMs);

  const rusage& peerUsage() const { return usage_; }
  const LineNoiseCounts& noiseCounts() const { return counts_; }
  const std::string& stderrPath() const { return stderrPath_; }
  long bytesSent() const { return sentBytes_; }
  long bytesReceived() const { return receivedBytes_; }
  // Monotonic milliseconds when the program was started (0 before).
  int64_t peerStartMs() const { return peerStartMs_; }

 private:
  static thread_local XmodemPeerLine* current;
  static int onTransmit(uint8_t byte);
  static int onTransmitBytes(const uint8_t* bytes, int count);
  static int onReceive(int32_t waitMs, int* lineError);
  static int onReceiveWaiting(uint8_t* bytes, int most);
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
  int64_t peerStartMs_ = 0;
  int64_t socketTimeoutMs_ = -1;  // the receive time-out last set on fd_
  std::unique_ptr<XmodemPacedRelay> relay_;
};

// Milliseconds on the monotonic clock.
int64_t xmodemMonotonicMs();

// One transfer between our engine and an lrzsz program, in a fresh temporary directory.
struct XmodemTransfer {
  std::string what;
  bool weSend;     // our sender to rx, else sx to our receiver
  int blockSize;   // our sender's block size
  std::vector<std::string> peer;  // program and options; the file name is added
  size_t fileBytes;
  LineNoise noise;
  double timeScale;  // of the engine's time-outs
  bool byteByByte = false;  // the engine gets no run operations: transmit and receive alone
};

struct XmodemOutcome {
  int result = -1;      // our engine's
  int peerStatus = -1;  // the program's exit status
  XmodemBytes data;     // what was sent
  XmodemBytes got;      // what arrived
  LineNoiseCounts noise;
  double seconds = 0;
  rusage peerUsage{};
};

XmodemBytes xmodemRandomData(size_t length, uint32_t seed);
XmodemOutcome xmodemRunTransfer(const XmodemTransfer& t, int peerExitWaitMs);
// Runs the transfers side by side, one thread each.
std::vector<XmodemOutcome> xmodemRunAll(const std::vector<XmodemTransfer>& transfers,
                                        int peerExitWaitMs);
// Empty when got is data followed by SUB fill up to whole 128-byte blocks with less than
// maxFill bytes of fill (how a file arrives through XMODEM); else what is wrong.
std::string xmodemPaddedCopyFault(const XmodemBytes& got, const XmodemBytes& data, size_t maxFill);
