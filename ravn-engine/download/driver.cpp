// The concurrent download driver and its retry policy.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "ravn-engine/download/download.hpp"
#include "ravn-engine/download/internal.hpp"
#include "ravn-engine/fsx/fsx.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn {

EngineResult<std::vector<BlobGroup>> group_by_digest(std::span<const FileEntry> files) {
  std::map<Sha256Hex, BlobGroup> groups;
  for (const auto& entry : files) {
    auto it = groups.find(entry.sha256);
    if (it == groups.end()) {
      groups.emplace(entry.sha256, BlobGroup{entry.sha256, {entry.path}, entry.size});
      continue;
    }
    BlobGroup& group = it->second;
    if (entry.size != group.size) {
      // One content cannot have two lengths: whichever size was fetched, the other file
      // would fail verification on every later check.
      return std::unexpected(EngineError{EngineError::Integrity{
          fmt::format("{}: listed with {} bytes, but {} has the same digest with {} bytes", entry.path,
                      entry.size, group.paths.front(), group.size)}});
    }
    group.paths.push_back(entry.path);
  }
  std::vector<BlobGroup> out;
  out.reserve(groups.size());
  for (auto& [digest, group] : groups) out.push_back(std::move(group));
  return out;
}

bool is_retried(const EngineError& error) {
  return error.retryable() && !error.is<EngineError::InsufficientSpace>() && !fsx::is_out_of_space(error);
}

std::chrono::nanoseconds retry_delay(const DownloadOptions& options, std::uint32_t attempt) {
  using std::chrono::nanoseconds;
  const std::int64_t base = std::max<std::int64_t>(options.retry_base_delay.count(), 0);
  const std::uint32_t shift = std::min<std::uint32_t>(attempt, 16);
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t delay = base > (max >> shift) ? max : base << shift;
  return std::min(nanoseconds(delay), std::max(options.retry_max_delay, nanoseconds::zero()));
}

std::chrono::nanoseconds retry_jitter(std::chrono::nanoseconds delay) {
  if (delay <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  const double fraction = std::ldexp(static_cast<double>(runtime::secure_random_u64()), -64);
  const double scaled = static_cast<double>(delay.count()) * fraction;
  if (!(scaled < static_cast<double>(delay.count()))) return delay;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(scaled));
}

EngineResult<void> download_with_retries(const DownloadJob& job, std::string_view path,
                                         const std::function<EngineResult<void>()>& attempt_once) {
  std::uint32_t attempt = 0;
  while (true) {
    if (job.control.is_stopped()) return std::unexpected(job.control.stop_error());
    auto result = attempt_once();
    if (result) return {};
    if (!is_retried(result.error()) || attempt + 1 >= job.options.max_attempts) {
      // A try that failed because of the stop (or while it came) ends as the stop, so the
      // phase reports the pause or cancel rather than a failure the user did not cause.
      if (job.control.is_stopped()) return std::unexpected(job.control.stop_error());
      return result;
    }
    ++attempt;
    const auto delay = retry_jitter(retry_delay(job.options, attempt));
    nlohmann::ordered_json fields = nlohmann::ordered_json::object();
    fields["path"] = path;
    fields["attempt"] = attempt;
    fields["error"] = result.error().display();
    fields["delay"] = runtime::duration_debug(delay);
    runtime::log(runtime::LogLevel::Warn, kDownloadLogTarget, "download failed; retrying", std::move(fields));
    if (job.control.wait_for(delay)) return std::unexpected(job.control.stop_error());
  }
}

namespace {

// One group: its blob under its first path, then a verified local copy for every other path.
EngineResult<void> run_group(const DownloadJob& job, const BlobGroup& group,
                             download_detail::StagingFolders& folders) {
  const std::string& first = group.paths.front();
  auto staged = staged_file_path(job.root, job.staging_key, first);
  if (!staged) return std::unexpected(staged.error());
  if (auto r = download_with_retries(
          job, first, [&] { return download_detail::download_file_in(job, group, first, *staged, folders); });
      !r)
    return r;
  job.counters.files_done.fetch_add(1);
  for (std::size_t i = 1; i < group.paths.size(); ++i) {
    auto destination = staged_file_path(job.root, job.staging_key, group.paths[i]);
    if (!destination) return std::unexpected(destination.error());
    auto cache = folders.get();
    if (!cache) return std::unexpected(cache.error());
    auto copied = download_detail::on_pool([held = *cache, source = *staged, dest = std::move(*destination),
                                            sha256 = group.sha256, size = group.size] {
      return download_detail::copy_local_file_in(*held, source, dest, sha256, size);
    });
    if (!copied) return copied;
    job.counters.files_done.fetch_add(1);
  }
  return {};
}

}  // namespace

EngineResult<void> download_files(const DownloadJob& job, std::span<const FileEntry> files) {
  auto grouped = group_by_digest(files);
  if (!grouped) return std::unexpected(grouped.error());
  const std::vector<BlobGroup>& groups = *grouped;

  std::uint64_t bytes_total = 0;
  for (const auto& g : groups) bytes_total += g.size;
  job.counters.files_total.store(files.size());
  job.counters.bytes_total.store(bytes_total);

  // Workers take the groups in ascending digest order; a failure stops nothing else. This
  // thread keeps as many workers running as the concurrency asks for: it starts more when
  // the setting rises (seen when a worker ends or at the next look), and a worker leaves
  // before taking another group while more are running than the setting allows.
  constexpr auto kSettingLook = std::chrono::milliseconds(250);
  // The staging folders are opened once for every worker, not again for each file.
  download_detail::StagingFolders folders(job.root);
  std::atomic<std::size_t> next{0};
  std::mutex mutex;  // guards `running` and `first_failure`
  std::condition_variable worker_ended;
  std::size_t running = 0;
  std::optional<EngineError> first_failure;
  auto leave = [&] {
    {
      std::lock_guard lock(mutex);
      --running;
    }
    worker_ended.notify_all();
  };
  auto work = [&] {
    while (true) {
      {
        std::lock_guard lock(mutex);
        if (running > download_detail::concurrency_of(job)) break;
      }
      const std::size_t i = next.fetch_add(1);
      if (i >= groups.size()) break;
      EngineResult<void> result = [&]() -> EngineResult<void> {
        try {
          return run_group(job, groups[i], folders);
        } catch (const std::exception& e) {
          return std::unexpected(
              EngineError{EngineError::Integrity{fmt::format("worker panicked: {}", e.what())}});
        }
      }();
      if (!result) {
        std::lock_guard lock(mutex);
        if (!first_failure) first_failure = std::move(result.error());
      }
    }
    leave();
  };

  std::vector<std::jthread> threads;
  {
    std::unique_lock lock(mutex);
    while (true) {
      const bool groups_left = next.load() < groups.size();
      if (!groups_left && running == 0) break;
      const std::uint64_t wanted = download_detail::concurrency_of(job);
      while (groups_left && running < wanted) {
        ++running;
        threads.emplace_back(work);
      }
      // A live setting may rise while workers run: look again now and then.
      if (job.concurrency_setting) {
        worker_ended.wait_for(lock, kSettingLook);
      } else {
        worker_ended.wait(lock);
      }
    }
  }
  threads.clear();

  if (job.control.is_stopped()) return std::unexpected(job.control.stop_error());
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

}  // namespace ravn
