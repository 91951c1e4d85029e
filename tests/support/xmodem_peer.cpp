/*
 * Runs a transfer program on one end of a socket pair and serves the XMODEM engine's callbacks
 * from the other. A transfer writes its input into a fresh directory, lets the engine run, waits
 * for the program to exit and only then collects what arrived. Outgoing bytes gather in one buffer
 * and leave when it fills, when the engine waits or drains, or at the finish; incoming bytes are
 * read in batches and handed out from a second buffer. Noise is applied on our side of the socket
 * in both directions. The callbacks find their line through a thread-local pointer, so transfers
 * can run side by side on separate threads.
 */
#include "support/xmodem_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Both the fill level that forces a flush and the most that is read at once. Buffers passed to
// damage() hold twice this, so a chunk still fits if each byte is duplicated: 16384 becomes 32768.
constexpr size_t chunkBytes = 16384;
constexpr int32_t engineDrainMs = 1000;  // the engines' start-up drain waits this long

int64_t monotonicMs() { return xmodemMonotonicMs(); }

bool writeAll(int fd, const uint8_t* bytes, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a closed far end into an error return; a plain write would raise SIGPIPE
    // and could end the whole process.
    const ssize_t w = send(fd, bytes, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += w;
    n -= size_t(w);
  }
  return true;
}

// One direction of the paced relay: small chunks, each leaving when the line is free and the
// time of its bytes has passed.
void paceOneWay(int from, int to, int bytesPerSecond) {
  constexpr size_t paceChunkBytes = 16;
  // Whole nanoseconds: at 960 bytes per second a byte takes 1041666 ns and a full chunk of 16
  // takes 16666656 ns. The rate must not be 0.
  const int64_t nsPerByte = 1000000000LL / bytesPerSecond;
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t freeAtNs = 0;
  for (;;) {
    // Bytes already waiting kept the line busy: they follow the last ones without a gap, however
    // late this thread woke up.
    pollfd p{from, POLLIN, 0};
    const bool queued = poll(&p, 1, 0) > 0;
    uint8_t chunk[paceChunkBytes];
    const ssize_t n = read(from, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t nowNs = int64_t(now.tv_sec) * 1000000000LL + now.tv_nsec;
    // If the last chunk left at 100 ms and this thread wakes at 103 ms with bytes already queued,
    // they start at 100 ms, so late wake-ups do not add up. After an idle spell the start is the
    // present time.
    const int64_t startNs = queued && freeAtNs > 0 ? freeAtNs : std::max(nowNs, freeAtNs);
    const int64_t departNs = startNs + n * nsPerByte;
    timespec at{time_t(departNs / 1000000000LL), long(departNs % 1000000000LL)};
    // The deadline is absolute, so a sleep cut short by a signal resumes towards the same moment.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    freeAtNs = departNs;
    if (!writeAll(to, chunk, size_t(n))) break;
  }
  // Closes only the writing half: the far end sees end of input while the opposite direction can
  // still carry bytes.
  shutdown(to, SHUT_WR);
}


// The program's path along PATH, found before fork so that the child only has to exec.
std::string resolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t at = 0;
  // For "/usr/bin:/bin" the entries start at 0 and 9; the last one ends at 13, which moves the
  // position to 14 and ends the loop.
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return name;
}

}  // namespace

pid_t xmodemPeerSpawn(const std::vector<std::string>& argv, const std::string& workDir, int lineFd,
                      const std::string& stderrPath) {
  if (argv.empty()) return -1;
  const std::string program = resolveProgram(argv[0]);
  // Built before fork because other threads may hold the allocator's lock at that moment, and the
  // child would then hang on its first allocation. The pointers refer to argv's own strings, which
  // outlive the exec.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  // _exit skips the exit handlers and stdio buffers copied from the parent, which would otherwise
  // be run or written twice. Status 126 marks a failed set-up, 127 a failed exec.
  if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
  const int err = open(stderrPath.empty() ? "/dev/null" : stderrPath.c_str(),
                       O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The copies made by dup2 lack the close-on-exec flag, so the line survives the exec as
  // descriptors 0 and 1 even though the socket itself was opened with that flag.
  if (dup2(lineFd, 0) < 0 || dup2(lineFd, 1) < 0 || err < 0 || dup2(err, 2) < 0) _exit(126);
  // Drops the originals of lineFd and err along with whatever else was inherited, such as files
  // that other threads have open.
  closefrom(3);
  // An ignored signal stays ignored across exec, so the default is restored for the program.
  signal(SIGPIPE, SIG_DFL);
  execv(program.c_str(), args.data());
  _exit(127);
}

int xmodemPeerReap(pid_t pid, int timeoutMs, rusage* usage) {
  // Waits on a descriptor of the process rather than polling waitpid.
  const int pidFd = int(syscall(SYS_pidfd_open, pid, 0));
  if (pidFd >= 0) {
    pollfd p{pidFd, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    close(pidFd);
    // The child is left unreaped on a time-out, so its pid stays valid and the caller can still
    // kill it and reap it later.
    if (r == 0) return -1;
  }
  int status = 0;
  rusage ru{};
  pid_t got;
  do {
    got = wait4(pid, &status, 0, &ru);
  } while (got < 0 && errno == EINTR);
  if (got != pid) return -1;
  if (usage != nullptr) *usage = ru;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A program killed by SIGKILL, signal 9, gives 137.
  return 128 + WTERMSIG(status);
}

int64_t xmodemMonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

XmodemPacedRelay::XmodemPacedRelay(int a, int b, int bytesPerSecond)
    : a_(a),
      b_(b),
      toB_(paceOneWay, a, b, bytesPerSecond),
      toA_(paceOneWay, b, a, bytesPerSecond) {}

// The threads still use both descriptors, so they are joined before the close. Each runs until its
// source ends or its write fails, hence the outer ends must be closed before this is destroyed.
XmodemPacedRelay::~XmodemPacedRelay() {
  toB_.join();
  toA_.join();
  close(a_);
  close(b_);
}

// The callbacks are static functions whose arguments carry no context, so this is how they reach
// their line. The line constructed last on a thread is the one served.
thread_local XmodemPeerLine* XmodemPeerLine::current = nullptr;

XmodemPeerLine::XmodemPeerLine(const std::vector<std::string>& argv, const std::string& workDir,
                               double timeScale, LineNoise noise, int paceBytesPerSecond)
    : argv_(argv),
      workDir_(workDir),
      stderrPath_(workDir + "/peer-stderr.txt"),
      timeScale_(timeScale),
      noise_(noise),
      outRng_(noise.seed * 2 + 1),
      inRng_(noise.seed * 2 + 2) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
    fd_ = fds[0];
    peerFd_ = fds[1];
  }
  int far[2];
  if (paceBytesPerSecond > 0 && peerFd_ >= 0 &&
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, far) == 0) {
    // The relay takes over the old peer end and one end of the second pair; the program will get
    // the remaining end, so bytes pass from fd_ through the relay to far[1].
    relay_ = std::make_unique<XmodemPacedRelay>(peerFd_, far[0], paceBytesPerSecond);
    peerFd_ = far[1];
  }
  out_.reserve(chunkBytes * 2);
  in_.reserve(chunkBytes * 2);
  current = this;
}

// Order matters: closing our ends and killing the program ends both relay sources, and only then
// can resetting the relay join its threads without hanging. A positive pid_ means finish() has not
// reaped the program.
XmodemPeerLine::~XmodemPeerLine() {
  if (fd_ >= 0) close(fd_);
  if (peerFd_ >= 0) close(peerFd_);
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    xmodemPeerReap(pid_, 5000, nullptr);
  }
  relay_.reset();
  if (current == this) current = nullptr;
}

XmodemCallbacks XmodemPeerLine::callbacks(bool byteByByte) const {
  if (byteByByte) return XmodemCallbacks{onTransmit, onReceive, nullptr, nullptr, onDrain, nullptr, nullptr};
  return XmodemCallbacks{onTransmit, onReceive, nullptr, nullptr, onDrain, onTransmitBytes, onReceiveWaiting};
}

void XmodemPeerLine::startPeer() {
  // Starts the program at most once. peerFd_ is given up below, so even after finish() has reset
  // pid_ a later call does nothing.
  if (pid_ >= 0 || peerFd_ < 0) return;
  peerStartMs_ = monotonicMs();
  pid_ = xmodemPeerSpawn(argv_, workDir_, peerFd_, stderrPath_);
  // Our copy of the program's end must go, or its exit would never show up as end of file on our
  // side.
  close(peerFd_);
  peerFd_ = -1;
}

int XmodemPeerLine::finish(int timeoutMs) {
  flush();
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  // Covers an engine that ended before it ever needed the program: it still runs, reads what the
  // socket holds and then meets end of input.
  startPeer();
  if (pid_ < 0) return -1;
  const int status = xmodemPeerReap(pid_, timeoutMs, &usage_);
  // After a time-out pid_ is kept, so that the destructor kills and reaps the program.
  if (status >= 0) pid_ = -1;
  return status;
}

size_t XmodemPeerLine::damage(uint8_t* bytes, size_t n, size_t capacity, std::mt19937& rng) {
  if (noise_.flipRate <= 0 && noise_.dropRate <= 0 && noise_.duplicateRate <= 0) return n;
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  // Duplicates can push the write position past the read position, so the source is a copy. n must
  // not exceed chunkBytes.
  uint8_t copy[chunkBytes];
  std::memcpy(copy, bytes, n);
  size_t kept = 0;
  for (size_t i = 0; i < n && kept < capacity; ++i) {
    // One draw picks at most one kind of damage, from adjoining bands. With all three rates at
    // 0.1, 0.05 flips a bit, 0.15 drops the byte, 0.25 duplicates it and 0.3 or more passes it
    // unchanged.
    const double u = chance(rng);
    uint8_t b = copy[i];
    if (u < noise_.flipRate) {
      b = uint8_t(b ^ (1u << (rng() % 8)));
      counts_.flipped += 1;
    } else if (u < noise_.flipRate + noise_.dropRate) {
      counts_.dropped += 1;
      continue;
    } else if (u < noise_.flipRate + noise_.dropRate + noise_.duplicateRate && kept + 1 < capacity) {
      bytes[kept++] = b;
      counts_.duplicated += 1;
    }
    bytes[kept++] = b;
  }
  return kept;
}

int XmodemPeerLine::flush() {
  if (out_.empty()) return broken_ ? -1 : 0;
  size_t at = 0;
  while (at < out_.size() && !broken_) {
    uint8_t chunk[chunkBytes * 2];
    const size_t n = std::min(chunkBytes, out_.size() - at);
    std::memcpy(chunk, out_.data() + at, n);
    at += n;
    const size_t kept = damage(chunk, n, sizeof chunk, outRng_);
    // A failure is lasting: once broken_ is set, the rest of the buffer is discarded and later
    // transmits return -1.
    if (fd_ < 0 || !writeAll(fd_, chunk, kept)) broken_ = true;
    sentBytes_ += long(kept);
  }
  out_.clear();
  return broken_ ? -1 : 0;
}

int XmodemPeerLine::onTransmit(uint8_t byte) {
  XmodemPeerLine& line = *current;
  // Sending also starts the program, whether or not the engine has waited for it first.
  line.startPeer();
  if (line.broken_) return -1;
  line.out_.push_back(byte);
  if (line.out_.size() >= chunkBytes && line.flush() != 0) return -1;
  return 0;
}

int XmodemPeerLine::onTransmitBytes(const uint8_t* bytes, int count) {
  XmodemPeerLine& line = *current;
  line.startPeer();
  if (line.broken_) return -1;
  line.out_.insert(line.out_.end(), bytes, bytes + count);
  if (line.out_.size() >= chunkBytes && line.flush() != 0) return -1;
  return 0;
}

int XmodemPeerLine::onReceiveWaiting(uint8_t* bytes, int most) {
  XmodemPeerLine& line = *current;
  // Hands out only what an earlier onReceive() left in the buffer and never touches the socket, so
  // it cannot block; 0 means nothing is left.
  const size_t taken = std::min(size_t(most), line.in_.size() - line.inAt_);
  std::memcpy(bytes, line.in_.data() + line.inAt_, taken);
  line.inAt_ += taken;
  return int(taken);
}

int XmodemPeerLine::onReceive(int32_t waitMs, int* lineError) {
  XmodemPeerLine& line = *current;
  if (lineError != nullptr) *lineError = 0;
  if (line.inAt_ < line.in_.size()) return line.in_[line.inAt_++];
  // A wait of exactly 1000 ms still counts as the drain and leaves the program unstarted; 1001 ms
  // starts it.
  if (waitMs > engineDrainMs) line.startPeer();
  // After sending, the reply is not there yet: block at once. Otherwise the rest of what the
  // program wrote is usually waiting already, and a non-blocking read saves changing the
  // socket's time-out.
  const bool replyAwaited = !line.out_.empty();
  line.flush();
  if (line.peerClosed_ || line.fd_ < 0) return -1;
  // With a scale of 0.1, a wait of 10000 ms lasts 1000 ms.
  const int64_t waitRealMs = int64_t(waitMs * line.timeScale_);
  const int64_t until = monotonicMs() + waitRealMs;
  int64_t left = waitRealMs;
  for (bool tryAtOnce = !replyAwaited;; tryAtOnce = false) {
    // Also keeps 0 from being set as the socket's time-out below, where it would mean waiting
    // without limit.
    if (left <= 0) return -1;
    // A blocking read with the socket's receive time-out: one system call per wait.
    if (!tryAtOnce && left != line.socketTimeoutMs_) {
      timeval tv{time_t(left / 1000), suseconds_t((left % 1000) * 1000)};
      setsockopt(line.fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      line.socketTimeoutMs_ = left;
    }
    uint8_t chunk[chunkBytes * 2];
    const ssize_t n = recv(line.fd_, chunk, chunkBytes, tryAtOnce ? MSG_DONTWAIT : 0);
    // Nothing was waiting: the loop step clears tryAtOnce, so the next pass blocks for the time
    // left.
    if (n < 0 && tryAtOnce && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0 && errno == EINTR) {
      left = until - monotonicMs();
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    if (n <= 0) {
      // The program has gone: nothing more will come, so every later wait ends at once.
      line.peerClosed_ = true;
      return -1;
    }
    line.receivedBytes_ += n;
    const size_t kept = line.damage(chunk, size_t(n), sizeof chunk, line.inRng_);
    if (kept > 0) {
      line.in_.assign(chunk, chunk + kept);
      // The first byte is returned now; the others are served by later calls without a system
      // call.
      line.inAt_ = 1;
      return line.in_[0];
    }
    // Noise dropped the whole batch, so to the engine nothing has arrived and the wait goes on for
    // what remains of it.
    left = until - monotonicMs();
  }
}

void XmodemPeerLine::onDrain() { current->flush(); }

namespace {

bool writeFile(const std::string& path, const XmodemBytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // The close is checked too, since buffered bytes may only fail when they are flushed there.
  return std::fclose(f) == 0 && ok;
}

XmodemBytes readStream(FILE* f) {
  // The engine may have just written to this stream; C requires a flush or a reposition before
  // switching to reading.
  std::fflush(f);
  std::rewind(f);
  XmodemBytes out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  return out;
}

XmodemBytes readFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  XmodemBytes out = readStream(f);
  std::fclose(f);
  return out;
}

struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/xmodem-peer-XXXXXX";
    // mkdtemp replaces the X's in place. An empty path records failure, which callers must check.
    if (mkdtemp(pattern) != nullptr) path = pattern;
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string path;
};

}  // namespace

XmodemBytes xmodemRandomData(size_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  XmodemBytes data(length);
  for (auto& b : data) b = uint8_t(rng());
  return data;
}

XmodemOutcome xmodemRunTransfer(const XmodemTransfer& t, int peerExitWaitMs) {
  XmodemOutcome out;
  TempDir dir;
  if (dir.path.empty()) return out;
  // Size and noise seed fix the contents, so a transfer can be repeated with the same data: 1000
  // bytes with seed 1 use seed 31001.
  out.data = xmodemRandomData(t.fileBytes, uint32_t(t.fileBytes * 31 + t.noise.seed));
  const int64_t start = monotonicMs();
  std::vector<std::string> argv = t.peer;
  FILE* f = std::tmpfile();
  if (f == nullptr) return out;
  if (t.weSend) {
    argv.push_back("out.bin");
    if (!out.data.empty()) std::fwrite(out.data.data(), 1, out.data.size(), f);
    std::rewind(f);
  } else {
    argv.push_back("in.bin");
    if (!writeFile(dir.path + "/in.bin", out.data)) {
      std::fclose(f);
      return out;
    }
  }
  {
    XmodemPeerLine line(argv, dir.path, t.timeScale, t.noise);
    out.result = t.weSend ? xmodemSend(t.blockSize, f, line.callbacks(t.byteByByte))
                          : xmodemReceive(f, line.callbacks(t.byteByByte));
    out.peerStatus = line.finish(peerExitWaitMs);
    out.noise = line.noiseCounts();
    out.peerUsage = line.peerUsage();
  }
  out.got = t.weSend ? readFile(dir.path + "/out.bin") : readStream(f);
  std::fclose(f);
  out.seconds = double(monotonicMs() - start) / 1000.0;
  return out;
}

std::vector<XmodemOutcome> xmodemRunAll(const std::vector<XmodemTransfer>& transfers,
                                        int peerExitWaitMs) {
  // Sized in full before the threads start, so elements never move and each thread writes only its
  // own.
  std::vector<XmodemOutcome> outcomes(transfers.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < transfers.size(); ++i) {
    threads.emplace_back(
        [&, i] { outcomes[i] = xmodemRunTransfer(transfers[i], peerExitWaitMs); });
  }
  for (auto& th : threads) th.join();
  return outcomes;
}

std::string xmodemPaddedCopyFault(const XmodemBytes& got, const XmodemBytes& data,
                                  size_t maxFill) {
  // The size test comes first because std::equal would read past the end of a shorter copy.
  if (got.size() < data.size() || !std::equal(data.begin(), data.end(), got.begin())) {
    return "data differs (" + std::to_string(got.size()) + " bytes for " +
           std::to_string(data.size()) + ")";
  }
  if (got.size() % 128 != 0) return "not whole blocks";
  // The limit is exclusive: 1000 bytes arriving as 1024 carry 24 of fill, and with maxFill 128 up
  // to 127 pass, so a needless extra block is reported.
  if (got.size() - data.size() >= maxFill) return "too much fill";
  if (!std::all_of(got.begin() + long(data.size()), got.end(),
                   [](uint8_t b) { return b == xmodemSub; })) {
    return "fill is not SUB";
  }
  return "";
}
