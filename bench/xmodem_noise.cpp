// How the XMODEM engines fare against lrzsz on a noisy line: for each rate and kind of damage,
// how many transfers end with an identical file, how many fail, and how many claim success
// with damaged data. Run by hand: bench/run-all builds and starts it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "files/xmodem.h"
#include "support/xmodem_peer.h"

namespace {

struct Direction {
  const char* what;
  bool weSend;
  int blockSize;
  std::vector<std::string> peer;
  bool crc;
};

struct Damage {
  const char* what;
  double flip, drop, duplicate;  // parts of the rate
};

}  // namespace

int main(int argc, char** argv) {
  int seeds = 6;
  size_t fileBytes = 16 * 1024;
  // Time-outs at 0.4 stay longer than lrzsz's own answer to a damaged block (about 2 s): with
  // shorter ones the two sides fall out of step, which the written values do not.
  double timeScale = 0.4;
  std::string only;        // rows whose direction or damage contain this
  std::vector<double> rates = {1e-4, 1e-3, 1e-2};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seeds") seeds = std::atoi(argv[i + 1]);
    if (flag == "--bytes") fileBytes = size_t(std::atol(argv[i + 1]));
    if (flag == "--scale") timeScale = std::atof(argv[i + 1]);
    if (flag == "--only") only = argv[i + 1];
    if (flag == "--rate") rates = {std::atof(argv[i + 1])};
  }
  const Direction directions[] = {
      {"ours 1K -> rx -c", true, 1024, {"rx", "-c"}, true},
      {"ours 128 -> rx -c", true, 128, {"rx", "-c"}, true},
      {"sx -k -> ours (CRC)", false, 0, {"sx", "-k"}, true},
      {"ours 128 -> rx (checksum)", true, 128, {"rx"}, false},
  };
  const Damage damages[] = {
      {"flip", 1, 0, 0},
      {"drop", 0, 1, 0},
      {"dup", 0, 0, 1},
      {"mixed", 1.0 / 3, 1.0 / 3, 1.0 / 3},
  };
  std::printf("%d seeds of %zu bytes per row; time-outs scaled by %.1f; rate per byte\n", seeds, fileBytes,
              timeScale);
  std::printf("ok: identical file, both sides succeed; DAMAGED: a side succeeds with a damaged file;\n"
              "disagree: one side succeeds, the other fails\n");
  std::printf("%-26s %-6s %-7s %6s %6s %8s %8s %8s\n", "direction", "damage", "rate", "ok", "failed",
              "DAMAGED", "median s", "disagree");
  for (const auto& d : directions) {
    // Every row of one direction runs side by side: the transfers wait on the line, not the CPU.
    struct Row {
      const Damage* damage;
      double rate;
      size_t first;
    };
    std::vector<Row> rows;
    std::vector<XmodemTransfer> transfers;
    for (const auto& k : damages) {
      const std::string row = std::string(d.what) + " " + k.what;
      if (!only.empty() && row.find(only) == std::string::npos) continue;
      for (double rate : rates) {
        rows.push_back({&k, rate, transfers.size()});
        for (int s = 1; s <= seeds; ++s) {
          LineNoise noise{rate * k.flip, rate * k.drop, rate * k.duplicate, uint32_t(s)};
          transfers.push_back({d.what, d.weSend, d.blockSize, d.peer, fileBytes, noise, timeScale});
        }
      }
    }
    if (transfers.empty()) continue;
    const auto outcomes = xmodemRunAll(transfers, 600000);
    const size_t maxFill = d.weSend ? size_t(d.blockSize) : 1024;
    for (const auto& r : rows) {
      int ok = 0, failed = 0, damaged = 0, disagree = 0;
      std::vector<double> times;
      for (size_t i = r.first; i < r.first + size_t(seeds); ++i) {
        const XmodemOutcome& o = outcomes[i];
        times.push_back(o.seconds);
        const std::string fault = xmodemPaddedCopyFault(o.got, o.data, maxFill);
        const bool ourSuccess = o.result == xmodemSuccess;
        const bool peerSuccess = o.peerStatus == 0;
        if (ourSuccess != peerSuccess) disagree += 1;
        // A success on either side with a damaged file is what this bench looks for.
        if ((ourSuccess || peerSuccess) && !fault.empty()) {
          damaged += 1;
          std::printf("   damaged: seed %u, ours %d (%s), peer %d: %s\n", transfers[i].noise.seed, o.result,
                      xmodemResultTexts[o.result], o.peerStatus, fault.c_str());
        } else if (ourSuccess && peerSuccess) {
          ok += 1;
        } else {
          failed += 1;
        }
      }
      std::sort(times.begin(), times.end());
      std::printf("%-26s %-6s %-7g %6d %6d %8d %8.2f %8d\n", d.what, r.damage->what, r.rate, ok, failed,
                  damaged, times[times.size() / 2], disagree);
    }
    std::fflush(stdout);
  }
  return 0;
}
