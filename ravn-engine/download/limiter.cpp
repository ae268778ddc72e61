// Bandwidth limiter, byte counters and staging paths.
#include <cmath>
#include <limits>

#include "ravn-engine/download/download.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {

BandwidthLimiter::BandwidthLimiter(std::uint64_t rate, Clock clock) : rate_(rate), clock_(std::move(clock)) {}

std::chrono::nanoseconds BandwidthLimiter::reserve(std::uint64_t n) {
  const std::uint64_t rate = rate_.load(std::memory_order_relaxed);
  if (rate == 0) return std::chrono::nanoseconds::zero();
  const auto now = clock_ ? clock_() : std::chrono::steady_clock::now();
  const double r = static_cast<double>(rate);
  double tokens = 0;
  {
    std::lock_guard lock(mutex_);
    if (!bucket_) bucket_ = Bucket{r, now};
    double elapsed = 0;
    if (now > bucket_->last) elapsed = std::chrono::duration<double>(now - bucket_->last).count();
    tokens = std::min(bucket_->tokens + elapsed * r, r) - static_cast<double>(n);
    bucket_->tokens = tokens;
    bucket_->last = now;
  }
  if (tokens >= 0) return std::chrono::nanoseconds::zero();
  const double wait_ns = std::round(-tokens / r * 1e9);
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max());
  if (!(wait_ns < kMax)) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(wait_ns));
}

void DownloadCounters::add(std::string_view key, std::uint64_t n) {
  {
    std::lock_guard lock(mutex_);
    auto it = per_file_.find(key);
    if (it == per_file_.end()) it = per_file_.emplace(std::string(key), 0).first;
    it->second += n;
  }
  bytes_done.fetch_add(n);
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

namespace {

EngineResult<std::filesystem::path> internal(const std::filesystem::path& root, const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto slash = text.find('/', start);
    parts.push_back(text.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return InstallLayout(root).internal_path(std::span<const std::string>(parts));
}

}  // namespace

EngineResult<std::filesystem::path> part_path(const std::filesystem::path& root, std::string_view staging_key,
                                              std::string_view path_key) {
  return internal(root, internal_paths::staging_part(staging_key, path_key));
}

EngineResult<std::filesystem::path> staged_file_path(const std::filesystem::path& root, std::string_view staging_key,
                                                     std::string_view path_key) {
  return internal(root, internal_paths::staging_file(staging_key, path_key));
}

}  // namespace ravn
