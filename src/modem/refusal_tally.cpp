#include "modem/refusal_tally.h"

namespace {
const char otherAddresses[] = "other addresses";
}  // namespace

bool RefusalTally::refusalShown(const std::string& address, int64_t nowMs) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = windows_.find(address);
  if (it == windows_.end()) {
    bool room = windows_.size() < addressLimit;
    it = windows_.emplace(room ? address : otherAddresses, Window{nowMs, 0, 0}).first;
  }
  Window& w = it->second;
  if (w.shown < shownPerWindow) {
    ++w.shown;
    return true;
  }
  ++w.hidden;
  return false;
}

void RefusalTally::takeSummaries(int64_t nowMs, std::vector<std::string>* lines) {
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = windows_.begin(); it != windows_.end();) {
    const Window& w = it->second;
    if (nowMs - w.startMs < windowMs) {
      ++it;
      continue;
    }
    if (w.hidden > 0)
      lines->push_back("refused " + std::to_string(w.hidden) + " more connections from " + it->first +
                       " in the last minute");
    it = windows_.erase(it);
  }
}
