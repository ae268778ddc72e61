// Verify: every managed file against its recorded size and digest.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "ravn-engine/engine/engine.hpp"
#include "ravn-engine/engine/managed_files.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {

namespace fs = std::filesystem;

namespace {

// Files examined at once. Hashing is bound by the processor once the files are cached, and
// by the disk otherwise; a few readers keep either busy without crowding the machine.
constexpr std::size_t kVerifyThreads = 4;

enum class Finding : std::uint8_t { Intact, Missing, Damaged };

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

EngineResult<Finding> examine(const fsx::RootDir& root, const FileEntry& f) {
  auto place = engine_detail::look_at_managed_file(root, f.path);
  if (!place) return std::unexpected(std::move(place.error()));
  // Absent, a folder, a link or anything else that is not the file itself.
  if (!place->info || !place->info->is_file()) return Finding::Missing;
  if (place->info->size != f.size) return Finding::Damaged;
  auto digest = fsx::sha256_file(*place->entry);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return digest->size == f.size && digest->sha256 == f.sha256 ? Finding::Intact : Finding::Damaged;
}

// Examines the files on a few threads while the report and the progress calls follow the
// record's order: each file's finding is taken in turn, waiting for it when needed. The
// first failure in record order ends the verify; the other threads stop at their next file.
class OrderedExamination {
 public:
  OrderedExamination(const fsx::RootDir& root, const std::vector<FileEntry>& files)
      : root_(root), files_(files), findings_(files.size()) {
    const std::size_t threads = std::min(kVerifyThreads, files.size());
    workers_.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
      workers_.emplace_back([this](std::stop_token stop) { work(stop); });
    }
  }
  // The workers are stopped and joined by their own destructors, before the members they use.

  EngineResult<Finding> take(std::size_t index) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return findings_[index].has_value(); });
    return std::move(*findings_[index]);
  }

 private:
  void work(const std::stop_token& stop) {
    for (;;) {
      if (stop.stop_requested()) return;
      const std::size_t index = next_.fetch_add(1, std::memory_order_relaxed);
      if (index >= files_.size()) return;
      EngineResult<Finding> finding = examine_guarded(files_[index]);
      {
        std::lock_guard lock(mutex_);
        findings_[index] = std::move(finding);
      }
      ready_.notify_one();
    }
  }

  // A failure of the machinery (an allocation) ends this file like a failed job would.
  EngineResult<Finding> examine_guarded(const FileEntry& f) {
    try {
      return examine(root_, f);
    } catch (const std::exception& e) {
      return std::unexpected(EngineError::Integrity{fmt::format("worker panicked: {}", e.what())});
    } catch (...) {
      return std::unexpected(EngineError::Integrity{"worker panicked: unknown exception"});
    }
  }

  const fsx::RootDir& root_;
  const std::vector<FileEntry>& files_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::optional<EngineResult<Finding>>> findings_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::jthread> workers_;  // last: destroyed (stopped and joined) first
};

EngineResult<VerifyReport> verify_folder(const fs::path& root, std::string_view game_id,
                                         const VerifyProgress& progress) {
  auto opened = engine_detail::lock_installed(root, game_id);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const InstalledState& state = opened->state;

  std::uint64_t total = 0;
  for (const auto& f : state.files) total = saturating_add(total, f.size);

  VerifyReport report;
  std::uint64_t done = 0;
  OrderedExamination examination(opened->root, state.files);
  for (std::size_t i = 0; i < state.files.size(); ++i) {
    const FileEntry& f = state.files[i];
    auto finding = examination.take(i);
    if (!finding) return std::unexpected(std::move(finding.error()));
    if (*finding == Finding::Missing) report.missing.push_back(f.path);
    if (*finding == Finding::Damaged) report.damaged.push_back(f.path);
    ++report.file_count;
    done = saturating_add(done, f.size);
    if (progress) progress(done, total);
  }
  return report;
}

}  // namespace

EngineResult<VerifyReport> Engine::verify(const fs::path& root, std::string_view game_id,
                                          VerifyProgress progress) const {
  return run_blocking([root, id = std::string(game_id), progress = std::move(progress)] {
    return verify_folder(root, id, progress);
  });
}

}  // namespace ravn
