// Pieces shared by the blob task and the driver; not part of the module's interface.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "ravn-engine/download/download.hpp"
#include "ravn-engine/fsx/fsx.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::download_detail {

// Runs a blocking file job (hashing, a local copy) on the blocking-work pool and waits for
// it. A job that ended without a result (it threw, or the pool shut down) is Integrity with
// the pool's own description and no prefix.
template <class F>
auto on_pool(F&& f) -> std::invoke_result_t<std::decay_t<F>&> {
  auto r = runtime::run_blocking(std::forward<F>(f));
  if (!r) return std::unexpected(EngineError{EngineError::Integrity{std::move(r.error().description)}});
  return std::move(*r);
}

// How many blobs the phase downloads at once right now; 0 acts as 1.
inline std::uint64_t concurrency_of(const DownloadJob& job) {
  const std::uint64_t n = job.concurrency_setting ? job.concurrency_setting->load(std::memory_order_relaxed)
                                                  : job.options.concurrency;
  return std::max<std::uint64_t>(n, 1);
}

// The staging folders of one download phase, held open once for all its workers
// (fsx::FolderCache): the part and staged files' folders are opened, or created, at their
// first use and then reached through the same descriptors. The install folder is opened at
// the first call that succeeds, so a failure to open it is a failure of that attempt, which
// the driver may retry, like any other.
class StagingFolders {
 public:
  explicit StagingFolders(const std::filesystem::path& root) : root_(root) {}

  // The cache, or the error of opening the install folder (fsx::RootDir::open).
  EngineResult<fsx::FolderCache*> get() {
    std::lock_guard lock(mutex_);
    if (!cache_) {
      auto opened = fsx::RootDir::open(root_);
      if (!opened) return std::unexpected(opened.error());
      root_dir_ = std::make_unique<fsx::RootDir>(std::move(*opened));
      cache_ = std::make_unique<fsx::FolderCache>(*root_dir_);
    }
    return cache_.get();
  }

 private:
  const std::filesystem::path& root_;
  std::mutex mutex_;  // guards the opening only; the cache has its own lock
  std::unique_ptr<fsx::RootDir> root_dir_;
  std::unique_ptr<fsx::FolderCache> cache_;
};

// Whether the entry is a regular file with one name holding exactly `sha256` and `size`: a
// staged file that can be kept. The type, the names and the content are judged on one
// descriptor. A file with another name (a hard link) is never kept: installed, it would
// share its content with that name, a file outside the install. Blocking (hashes the file).
EngineResult<bool> holds_content(const fsx::Entry& entry, const Sha256Hex& sha256, std::uint64_t size);

// copy_local_file with the phase's folders.
EngineResult<void> copy_local_file_in(fsx::FolderCache& folders, const std::filesystem::path& source,
                                      const std::filesystem::path& destination, const Sha256Hex& sha256,
                                      std::uint64_t size);

// download_file with the phase's folders.
EngineResult<void> download_file_in(const DownloadJob& job, const BlobGroup& group, std::string_view path,
                                    const std::filesystem::path& staged, StagingFolders& folders);

}  // namespace ravn::download_detail
