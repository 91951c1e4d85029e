// The XMODEM engines against lrzsz (rx and sx) over a socket pair, on a clean and on a noisy
// line. Transfers of one table run side by side: each waits mostly on the other program.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "files/xmodem.h"
#include "support/xmodem_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The engines' time-outs run ten times faster than written: none is met on a clean line, and a
// noisy line recovers in a fraction of the time.
constexpr double timeScale = 0.1;
constexpr int peerExitWaitMs = 20000;

Bytes randomData(size_t length, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes data(length);
  for (auto& b : data) b = uint8_t(rng());
  return data;
}

bool writeFile(const std::string& path, const Bytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  return std::fclose(f) == 0 && ok;
}

Bytes readStream(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  Bytes out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  return out;
}

Bytes readFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return {};
  Bytes out = readStream(f);
  std::fclose(f);
  return out;
}

struct TempDir {
  TempDir() {
    char pattern[] = "/tmp/xmodem-interop-XXXXXX";
    path = mkdtemp(pattern) ? pattern : "";
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
  std::string path;
};

struct Transfer {
  std::string what;
  bool weSend;      // our sender to rx, else sx to our receiver
  int blockSize;    // our sender's block size
  std::vector<std::string> peer;  // program and options; the file name is added
  size_t fileBytes;
  LineNoise noise;
};

struct Outcome {
  int result = -1;      // our engine's
  int peerStatus = -1;  // the program's exit status
  Bytes data;           // what was sent
  Bytes got;            // what arrived
  LineNoiseCounts noise;
  double seconds = 0;
};

Outcome runTransfer(const Transfer& t) {
  Outcome out;
  TempDir dir;
  out.data = randomData(t.fileBytes, uint32_t(t.fileBytes * 31 + t.noise.seed));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> argv = t.peer;
  if (t.weSend) {
    argv.push_back("out.bin");
    FILE* f = std::tmpfile();
    std::fwrite(out.data.data(), 1, out.data.size(), f);
    std::rewind(f);
    XmodemPeerLine line(argv, dir.path, timeScale, t.noise);
    out.result = xmodemSend(t.blockSize, f, line.callbacks());
    out.peerStatus = line.finish(peerExitWaitMs);
    out.noise = line.noiseCounts();
    std::fclose(f);
    out.got = readFile(dir.path + "/out.bin");
  } else {
    argv.push_back("in.bin");
    if (!writeFile(dir.path + "/in.bin", out.data)) return out;
    FILE* f = std::tmpfile();
    XmodemPeerLine line(argv, dir.path, timeScale, t.noise);
    out.result = xmodemReceive(f, line.callbacks());
    out.peerStatus = line.finish(peerExitWaitMs);
    out.noise = line.noiseCounts();
    out.got = readStream(f);
    std::fclose(f);
  }
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return out;
}

std::vector<Outcome> runAll(const std::vector<Transfer>& transfers) {
  std::vector<Outcome> outcomes(transfers.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < transfers.size(); ++i) {
    threads.emplace_back([&, i] { outcomes[i] = runTransfer(transfers[i]); });
  }
  for (auto& th : threads) th.join();
  return outcomes;
}

// The sent data followed by SUB fill up to a whole number of 128-byte blocks, with less than
// maxFill bytes of fill: how a file arrives through XMODEM.
testing::AssertionResult isPaddedCopy(const Bytes& got, const Bytes& data, size_t maxFill) {
  if (got.size() < data.size() || !std::equal(data.begin(), data.end(), got.begin())) {
    return testing::AssertionFailure() << "data differs (" << got.size() << " bytes for "
                                       << data.size() << ")";
  }
  if (got.size() % 128 != 0) return testing::AssertionFailure() << "not whole blocks";
  if (got.size() - data.size() >= maxFill) return testing::AssertionFailure() << "too much fill";
  if (!std::all_of(got.begin() + long(data.size()), got.end(), [](uint8_t b) { return b == xmodemSub; })) {
    return testing::AssertionFailure() << "fill is not SUB";
  }
  return testing::AssertionSuccess();
}

const size_t interopSizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 1 << 20};

std::string describe(const Transfer& t) {
  std::string s = t.what + ", " + std::to_string(t.fileBytes) + " bytes:";
  for (const auto& a : t.peer) s += " " + a;
  return s;
}

TEST(XmodemInterop, OurSenderToRx) {
  struct Mode {
    const char* what;
    int blockSize;
    std::vector<std::string> peer;
  };
  // rx asks for checksum mode with NAK, and for CRC mode with -c; it takes 1K blocks as well.
  const Mode modes[] = {
      {"128, checksum", 128, {"rx"}},
      {"128, CRC", 128, {"rx", "-c"}},
      {"1K, checksum", 1024, {"rx"}},
      {"1K, CRC", 1024, {"rx", "-c"}},
  };
  std::vector<Transfer> transfers;
  for (const auto& m : modes) {
    for (size_t size : interopSizes) transfers.push_back({m.what, true, m.blockSize, m.peer, size, {}});
  }
  const std::vector<Outcome> outcomes = runAll(transfers);
  for (size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& t = transfers[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(describe(t));
    EXPECT_EQ(o.result, xmodemSuccess) << xmodemResultTexts[o.result];
    EXPECT_EQ(o.peerStatus, 0);
    // rx keeps the fill of the last block: the file grows to whole blocks of our size.
    EXPECT_TRUE(isPaddedCopy(o.got, o.data, size_t(t.blockSize == 1024 ? 1024 : 128)));
    EXPECT_EQ(o.got.size() % size_t(t.blockSize == 1024 ? 1024 : 128), 0u);
  }
}

TEST(XmodemInterop, SxToOurReceiver) {
  struct Mode {
    const char* what;
    std::vector<std::string> peer;
    size_t maxFill;
  };
  // sx -k sends 1K blocks and a 128-byte block for a rest of up to 128 bytes.
  const Mode modes[] = {
      {"128", {"sx"}, 128},
      {"1K", {"sx", "-k"}, 1024},
  };
  std::vector<Transfer> transfers;
  for (const auto& m : modes) {
    for (size_t size : interopSizes) {
      if (size > 0) transfers.push_back({m.what, false, 0, m.peer, size, {}});
    }
  }
  const std::vector<Outcome> outcomes = runAll(transfers);
  for (size_t i = 0; i < transfers.size(); ++i) {
    const Transfer& t = transfers[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(describe(t));
    EXPECT_EQ(o.result, xmodemSuccess) << xmodemResultTexts[o.result];
    EXPECT_EQ(o.peerStatus, 0);
    EXPECT_TRUE(isPaddedCopy(o.got, o.data, modes[t.peer.size() - 1].maxFill));
  }
}

TEST(XmodemInterop, SxRefusesAnEmptyFile) {
  // sx cancels with CAN CAN instead of sending an EOT for an empty file.
  const Outcome o = runTransfer({"empty", false, 0, {"sx"}, 0, {}});
  EXPECT_EQ(o.result, xmodemSenderCancelled);
  EXPECT_NE(o.peerStatus, 0);
  EXPECT_TRUE(o.got.empty());
}

}  // namespace
