// How often the system log tells of refused connections: the first few refusals of an address
// in a minute one line each, the rest summed into one line once that minute is over, so that a
// flood of connections cannot flood the log as well. Each front and the modem keep their own;
// safe to use from several threads.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class RefusalTally {
 public:
  static constexpr int shownPerWindow = 3;
  static constexpr int64_t windowMs = 60000;
  static constexpr size_t addressLimit = 1024;  // addresses tallied at once; more share one count

  // A refusal of address at nowMs: true when it gets its own line.
  bool refusalShown(const std::string& address, int64_t nowMs);
  // The summary lines of the minutes over by nowMs, onto *lines ("refused 312 more connections
  // from ADDR in the last minute").
  void takeSummaries(int64_t nowMs, std::vector<std::string>* lines);

 private:
  struct Window {
    int64_t startMs = 0;
    int shown = 0;
    long hidden = 0;
  };
  std::mutex lock_;
  std::map<std::string, Window> windows_;
};
