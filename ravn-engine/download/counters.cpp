// The byte and file counters of one download phase.
#include <utility>

#include "ravn-engine/download/download.hpp"

namespace ravn {

void DownloadCounters::add(std::string_view key, std::uint64_t n) {
  {
    std::lock_guard lock(mutex_);
    auto it = per_file_.find(key);
    if (it == per_file_.end()) it = per_file_.emplace(std::string(key), 0).first;
    it->second += n;
  }
  bytes_done.fetch_add(n);
  bytes_received.fetch_add(n);
}

void DownloadCounters::set(std::string_view key, std::uint64_t value) {
  std::uint64_t previous = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = per_file_.find(key);
    if (it == per_file_.end()) {
      per_file_.emplace(std::string(key), value);
    } else {
      previous = std::exchange(it->second, value);
    }
  }
  if (value >= previous) {
    bytes_done.fetch_add(value - previous);
    return;
  }
  const std::uint64_t down = previous - value;
  std::uint64_t current = bytes_done.load();
  while (!bytes_done.compare_exchange_weak(current, current > down ? current - down : 0)) {
  }
}

std::uint64_t DownloadCounters::file_bytes(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = per_file_.find(key);
  return it == per_file_.end() ? 0 : it->second;
}

}  // namespace ravn
