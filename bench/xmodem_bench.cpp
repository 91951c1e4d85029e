// Throughput and CPU cost of the XMODEM engines against lrzsz, run by hand (bench/run-all).
//   1. No speed limit, over a socket pair: our 1K sender -> rx -c against sx -k -> rx -c, and
//      sx -k -> our receiver against sx -k -> rx -c. Medians of several runs; CPU time per MiB
//      of each side (our engine's thread, the programs' rusage).
//   2. A line of 38400 bit/s (a relay that paces bytes at 3840 per second both ways): the
//      efficiency, file bytes / (elapsed x line bytes per second), of the same pairs.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "files/xmodem.h"
#include "support/xmodem_peer.h"

namespace {

constexpr double mebibyte = 1024.0 * 1024.0;

struct Sample {
  bool ok = false;
  double seconds = 0;
  double senderCpuMs = 0;
  double receiverCpuMs = 0;
};

double cpuMs(const rusage& r) {
  return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000.0 +
         (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1000.0;
}

double threadCpuMs() {
  rusage r{};
  getrusage(RUSAGE_THREAD, &r);
  return cpuMs(r);
}

std::string makeDir() {
  char pattern[] = "/tmp/xmodem-bench-XXXXXX";
  return mkdtemp(pattern) ? pattern : "";
}

void removeDir(const std::string& dir) { std::system(("rm -rf '" + dir + "'").c_str()); }

bool writeFile(const std::string& path, const XmodemBytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fwrite(data.data(), 1, data.size(), f);
  return std::fclose(f) == 0;
}

bool sameFile(const std::string& path, const XmodemBytes& data, size_t maxFill) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  XmodemBytes got(data.size() + maxFill + 1);
  got.resize(std::fread(got.data(), 1, got.size(), f));
  std::fclose(f);
  return xmodemPaddedCopyFault(got, data, maxFill).empty();
}

// Our sender with 1K blocks to rx -c.
Sample oursToRx(const XmodemBytes& data, int pace) {
  Sample s;
  const std::string dir = makeDir();
  FILE* f = std::tmpfile();
  std::fwrite(data.data(), 1, data.size(), f);
  std::rewind(f);
  {
    XmodemPeerLine line({"rx", "-c", "out.bin"}, dir, 1.0, LineNoise(), pace);
    const double cpuBefore = threadCpuMs();
    const int result = xmodemSend(1024, f, line.callbacks());
    s.senderCpuMs = threadCpuMs() - cpuBefore;
    const int status = line.finish(600000);
    s.seconds = double(xmodemMonotonicMs() - line.peerStartMs()) / 1000.0;
    s.receiverCpuMs = cpuMs(line.peerUsage());
    s.ok = result == xmodemSuccess && status == 0 && sameFile(dir + "/out.bin", data, 1024);
  }
  std::fclose(f);
  removeDir(dir);
  return s;
}

// sx -k to our receiver.
Sample sxToOurs(const XmodemBytes& data, int pace) {
  Sample s;
  const std::string dir = makeDir();
  writeFile(dir + "/in.bin", data);
  FILE* f = std::tmpfile();
  {
    XmodemPeerLine line({"sx", "-k", "in.bin"}, dir, 1.0, LineNoise(), pace);
    const double cpuBefore = threadCpuMs();
    const int result = xmodemReceive(f, line.callbacks());
    s.receiverCpuMs = threadCpuMs() - cpuBefore;
    const int status = line.finish(600000);
    s.seconds = double(xmodemMonotonicMs() - line.peerStartMs()) / 1000.0;
    s.senderCpuMs = cpuMs(line.peerUsage());
    std::fflush(f);
    s.ok = result == xmodemSuccess && status == 0;
  }
  std::fclose(f);
  removeDir(dir);
  return s;
}

// sx -k to rx -c, the two programs on one socket pair (or through the relay).
Sample sxToRx(const XmodemBytes& data, int pace) {
  Sample s;
  const std::string dir = makeDir();
  writeFile(dir + "/in.bin", data);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return s;
  int receiverEnd = pair[1];
  std::unique_ptr<XmodemPacedRelay> relay;
  if (pace > 0) {
    int far[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, far) != 0) return s;
    relay = std::make_unique<XmodemPacedRelay>(pair[1], far[0], pace);
    receiverEnd = far[1];
  }
  const int64_t start = xmodemMonotonicMs();
  const pid_t rx = xmodemPeerSpawn({"rx", "-c", "out.bin"}, dir, receiverEnd, "");
  const pid_t sx = xmodemPeerSpawn({"sx", "-k", "in.bin"}, dir, pair[0], "");
  close(pair[0]);
  close(receiverEnd);
  rusage rxUsage{}, sxUsage{};
  const int sxStatus = xmodemPeerReap(sx, 600000, &sxUsage);
  const int rxStatus = xmodemPeerReap(rx, 600000, &rxUsage);
  s.seconds = double(xmodemMonotonicMs() - start) / 1000.0;
  relay.reset();
  s.senderCpuMs = cpuMs(sxUsage);
  s.receiverCpuMs = cpuMs(rxUsage);
  s.ok = sxStatus == 0 && rxStatus == 0 && sameFile(dir + "/out.bin", data, 1024);
  removeDir(dir);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Summary {
  const char* what;
  double seconds, senderCpuPerMiB, receiverCpuPerMiB;
  int failures;
};

Summary summarize(const char* what, const std::vector<Sample>& samples, size_t bytes) {
  std::vector<double> t, sc, rc;
  int failures = 0;
  for (const auto& s : samples) {
    if (!s.ok) failures += 1;
    t.push_back(s.seconds);
    sc.push_back(s.senderCpuMs * mebibyte / double(bytes));
    rc.push_back(s.receiverCpuMs * mebibyte / double(bytes));
  }
  return {what, median(t), median(sc), median(rc), failures};
}

void printSummary(const Summary& s, size_t bytes, int pace) {
  std::printf("  %-18s %8.3f s %9.1f MiB/s  sender %6.2f ms/MiB  receiver %6.2f ms/MiB", s.what,
              s.seconds, double(bytes) / mebibyte / s.seconds, s.senderCpuPerMiB,
              s.receiverCpuPerMiB);
  // Both receivers wait a second after the EOT to see that it stands alone: shown apart.
  if (pace > 0) {
    std::printf("  efficiency %.4f (%.4f less the 1 s EOT check)", double(bytes) / (s.seconds * pace),
                double(bytes) / ((s.seconds - 1.0) * pace));
  }
  if (s.failures > 0) std::printf("  FAILED %d", s.failures);
  std::printf("\n");
}

using Runner = Sample (*)(const XmodemBytes&, int);

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  size_t bytes = 8u << 20;
  size_t pacedBytes = 256u << 10;
  int pace = 3840;  // bytes per second: 38400 bit/s with 10 bits a byte
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--runs") runs = std::atoi(argv[i + 1]);
    if (flag == "--bytes") bytes = size_t(std::atol(argv[i + 1]));
    if (flag == "--paced-bytes") pacedBytes = size_t(std::atol(argv[i + 1]));
    if (flag == "--pace") pace = std::atoi(argv[i + 1]);
  }
  const struct {
    const char* what;
    Runner run;
  } pairs[] = {{"ours 1K -> rx -c", oursToRx}, {"sx -k -> rx -c", sxToRx}, {"sx -k -> ours", sxToOurs}};

  const XmodemBytes data = xmodemRandomData(bytes, 42);
  std::printf("No speed limit: %zu bytes of random data, median of %d runs\n", bytes, runs);
  std::vector<Summary> fast;
  for (const auto& p : pairs) {
    std::vector<Sample> samples;
    for (int r = 0; r < runs; ++r) samples.push_back(p.run(data, 0));
    fast.push_back(summarize(p.what, samples, bytes));
    printSummary(fast.back(), bytes, 0);
  }
  std::printf("  speed ratio, lrzsz time / our time: sending %.2f, receiving %.2f\n",
              fast[1].seconds / fast[0].seconds, fast[1].seconds / fast[2].seconds);
  std::printf("  CPU per MiB, lrzsz / ours: sending %.2f, receiving %.2f\n",
              fast[1].senderCpuPerMiB / fast[0].senderCpuPerMiB,
              fast[1].receiverCpuPerMiB / fast[2].receiverCpuPerMiB);

  // The paced runs wait on the line, not on the CPU: all of them run side by side.
  const int pacedRuns = std::max(1, std::min(runs, 3));
  const XmodemBytes pacedData = xmodemRandomData(pacedBytes, 43);
  std::printf("Line of %d bytes/s: %zu bytes, median of %d runs, all side by side\n", pace,
              pacedBytes, pacedRuns);
  std::vector<std::vector<Sample>> paced(3, std::vector<Sample>(size_t(pacedRuns)));
  std::vector<std::thread> threads;
  for (size_t p = 0; p < 3; ++p) {
    for (int r = 0; r < pacedRuns; ++r) {
      threads.emplace_back([&, p, r] { paced[p][size_t(r)] = pairs[p].run(pacedData, pace); });
    }
  }
  for (auto& t : threads) t.join();
  for (size_t p = 0; p < 3; ++p) printSummary(summarize(pairs[p].what, paced[p], pacedBytes), pacedBytes, pace);
  std::printf("  1K-XMODEM limit: 1024/1029 = %.4f of the line, less one ACK turn-around a block"
              " (%.4f with 1 ACK byte)\n",
              1024.0 / 1029.0, 1024.0 / 1030.0);
  return 0;
}
