// The XMODEM engines against lrzsz (rx and sx) over a socket pair, on a clean and on a noisy
// line. Transfers of one table run side by side: each waits mostly on the other program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "files/xmodem.h"
#include "support/xmodem_peer.h"

namespace {

// The engines' time-outs run ten times faster than written: none is met on a clean line, and a
// noisy line recovers in a fraction of the time.
constexpr double timeScale = 0.1;
constexpr int peerExitWaitMs = 20000;

const size_t interopSizes[] = {0, 1, 127, 128, 129, 1023, 1024, 1025, 1 << 20};

std::string describe(const XmodemTransfer& t) {
  std::string s = t.what + (t.byteByByte ? " (byte by byte)" : "") + ", " + std::to_string(t.fileBytes) + " bytes:";
  for (const auto& a : t.peer) s += " " + a;
  return s;
}

TEST(XmodemInterop, OurSenderToRx) {
  struct Mode {
    const char* what;
    int blockSize;
    std::vector<std::string> peer;
    bool byteByByte;  // without the line's run operations
  };
  // rx asks for checksum mode with NAK, and for CRC mode with -c; it takes 1K blocks as well.
  const Mode modes[] = {
      {"128, checksum", 128, {"rx"}, false},
      {"128, CRC", 128, {"rx", "-c"}, false},
      {"1K, checksum", 1024, {"rx"}, false},
      {"1K, CRC", 1024, {"rx", "-c"}, false},
      {"1K, CRC, byte by byte", 1024, {"rx", "-c"}, true},
  };
  std::vector<XmodemTransfer> transfers;
  for (const auto& m : modes) {
    for (size_t size : interopSizes) {
      transfers.push_back({m.what, true, m.blockSize, m.peer, size, {}, timeScale, m.byteByByte});
    }
  }
  const std::vector<XmodemOutcome> outcomes = xmodemRunAll(transfers, peerExitWaitMs);
  for (size_t i = 0; i < transfers.size(); ++i) {
    const XmodemTransfer& t = transfers[i];
    const XmodemOutcome& o = outcomes[i];
    SCOPED_TRACE(describe(t));
    ASSERT_GE(o.result, 0);
    EXPECT_EQ(o.result, xmodemSuccess) << xmodemResultTexts[o.result];
    EXPECT_EQ(o.peerStatus, 0);
    // rx keeps the fill of the last block: the file grows to whole blocks of our size, and
    // an empty file arrives empty.
    const size_t length = t.blockSize == 1024 ? 1024 : 128;
    EXPECT_EQ(xmodemPaddedCopyFault(o.got, o.data, length), "");
    EXPECT_EQ(o.got.size() % length, 0u);
  }
}

TEST(XmodemInterop, SxToOurReceiver) {
  struct Mode {
    const char* what;
    std::vector<std::string> peer;
    size_t maxFill;
    bool byteByByte;  // without the line's run operations
  };
  // sx -k sends 1K blocks, and a 128-byte block for a rest of up to 128 bytes.
  const Mode modes[] = {
      {"128", {"sx"}, 128, false},
      {"1K", {"sx", "-k"}, 1024, false},
      {"1K, byte by byte", {"sx", "-k"}, 1024, true},
  };
  std::vector<XmodemTransfer> transfers;
  std::vector<size_t> maxFill;
  for (const auto& m : modes) {
    for (size_t size : interopSizes) {
      if (size == 0) continue;
      transfers.push_back({m.what, false, 0, m.peer, size, {}, timeScale, m.byteByByte});
      maxFill.push_back(m.maxFill);
    }
  }
  const std::vector<XmodemOutcome> outcomes = xmodemRunAll(transfers, peerExitWaitMs);
  for (size_t i = 0; i < transfers.size(); ++i) {
    const XmodemOutcome& o = outcomes[i];
    SCOPED_TRACE(describe(transfers[i]));
    ASSERT_GE(o.result, 0);
    EXPECT_EQ(o.result, xmodemSuccess) << xmodemResultTexts[o.result];
    EXPECT_EQ(o.peerStatus, 0);
    EXPECT_EQ(xmodemPaddedCopyFault(o.got, o.data, maxFill[i]), "");
  }
}

TEST(XmodemInterop, SxRefusesAnEmptyFile) {
  // sx cancels with CAN CAN instead of sending an EOT for an empty file.
  const XmodemOutcome o = xmodemRunTransfer({"empty", false, 0, {"sx"}, 0, {}, timeScale},
                                            peerExitWaitMs);
  EXPECT_EQ(o.result, xmodemSenderCancelled);
  EXPECT_NE(o.peerStatus, 0);
  EXPECT_TRUE(o.got.empty());
}

}  // namespace

namespace {

// On a line that flips, drops and duplicates bytes, a CRC transfer either delivers the file
// intact or ends with a failure code; it never reports success with damaged data. The noise is
// seeded; which transfers fail depends on timing as well, what must hold does not.
TEST(XmodemNoisyLine, CrcTransfersNeverSucceedWithDamagedData) {
  // Time-outs at 0.4: still longer than lrzsz's own answer to a damaged block (about 2 s), so
  // the two sides stay in step as with the written values.
  constexpr double noisyTimeScale = 0.4;
  constexpr double rate = 2e-4;  // per byte, a third each of flips, drops and duplicates
  std::vector<XmodemTransfer> transfers;
  for (uint32_t seed = 1; seed <= 5; ++seed) {
    const LineNoise noise{rate / 3, rate / 3, rate / 3, seed};
    // Odd seeds without the line's run operations.
    const bool byteByByte = seed % 2 == 1;
    transfers.push_back({"ours 1K to rx -c", true, 1024, {"rx", "-c"}, 8192, noise, noisyTimeScale, byteByByte});
    transfers.push_back({"sx -k to ours", false, 0, {"sx", "-k"}, 8192, noise, noisyTimeScale, byteByByte});
  }
  const std::vector<XmodemOutcome> outcomes = xmodemRunAll(transfers, 60000);
  int intact = 0;
  long damagedBytes = 0;
  for (size_t i = 0; i < transfers.size(); ++i) {
    const XmodemOutcome& o = outcomes[i];
    SCOPED_TRACE(describe(transfers[i]) + ", seed " + std::to_string(transfers[i].noise.seed));
    ASSERT_GE(o.result, 0);
    damagedBytes += o.noise.flipped + o.noise.dropped + o.noise.duplicated;
    const std::string fault = xmodemPaddedCopyFault(o.got, o.data, 1024);
    if (o.result == xmodemSuccess) {
      EXPECT_EQ(fault, "") << "success with damaged data";
      intact += fault.empty() ? 1 : 0;
    }
  }
  EXPECT_GT(damagedBytes, 0) << "the line was noisy";
  EXPECT_GT(intact, 0) << "the noise is low enough for most transfers to get through";
}

}  // namespace
