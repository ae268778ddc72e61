// Install, update and repair: one transaction from the open step to the commit.
#include <cmath>
#include <limits>
#include <unordered_set>

#include "ravn-core/paths/paths.hpp"
#include "ravn-engine/engine/engine.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {

Progress progress_tick(SpeedMeter& meter, std::chrono::steady_clock::time_point now,
                       const CounterValues& counters) {
  double dt = 0.0;
  if (now >= meter.last_tick) {
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - meter.last_tick).count();
    dt = static_cast<double>(elapsed / 1'000'000'000) + static_cast<double>(elapsed % 1'000'000'000) / 1e9;
  }
  dt = std::max(dt, 0.001);
  const std::uint64_t delta =
      counters.bytes_received >= meter.last_bytes ? counters.bytes_received - meter.last_bytes : 0;
  const double rate = static_cast<double>(delta) / dt;
  const double alpha = std::min(dt / 5.0, 1.0);
  // A speed of exactly zero (the first sample, or after a standstill) takes the sample whole.
  meter.speed = meter.speed == 0.0 ? rate : alpha * rate + (1.0 - alpha) * meter.speed;
  meter.last_bytes = counters.bytes_received;
  meter.last_tick = now;

  std::uint64_t speed_bps = 0;
  constexpr double kLimit = 18446744073709551616.0;  // 2^64
  if (std::isnan(meter.speed) || meter.speed <= 0.0) {
    speed_bps = 0;
  } else if (meter.speed >= kLimit) {
    speed_bps = std::numeric_limits<std::uint64_t>::max();
  } else {
    speed_bps = static_cast<std::uint64_t>(meter.speed);
  }
  Progress p{.phase = ProgressPhase::Downloading,
             .bytes_done = counters.bytes_done,
             .bytes_total = counters.bytes_total,
             .files_done = counters.files_done,
             .files_total = counters.files_total,
             .speed_bps = speed_bps};
  if (speed_bps > 0) {
    const std::uint64_t left =
        counters.bytes_total > counters.bytes_done ? counters.bytes_total - counters.bytes_done : 0;
    p.eta_secs = left / speed_bps;
  }
  return p;
}

namespace {

CounterValues read_counters(const DownloadCounters& c) {
  return CounterValues{.bytes_done = c.bytes_done.load(std::memory_order_relaxed),
                       .bytes_total = c.bytes_total.load(std::memory_order_relaxed),
                       .files_done = c.files_done.load(std::memory_order_relaxed),
                       .files_total = c.files_total.load(std::memory_order_relaxed),
                       .bytes_received = c.bytes_received.load(std::memory_order_relaxed)};
}

void report(const ProgressCallback& progress, const Progress& p) {
  if (progress) progress(p);
}

bool up_to_date(const std::optional<InstalledState>& installed, const ReleaseBundle& release,
                const FolderScan& scan) {
  return installed && installed->manifest_sha256 == release.manifest.sha256 &&
         installed->channel == release.channel && scan.to_fetch.empty() && scan.obsolete.empty() &&
         scan.obsolete_modified.empty() && scan.conflicts.empty() && scan.adopted.empty();
}

}  // namespace

EngineResult<InstallOutcome> Engine::install_release(InstallJob job, const OperationControl& control,
                                                     const ProgressCallback& progress) const {
  const std::filesystem::path& root = job.root;
  const ReleaseBundle& release = job.release;
  const ReleaseManifest& manifest = release.manifest.manifest;
  const std::string& staging_key = manifest.build_id;

  if (auto ok = check_launcher_version(manifest); !ok) return std::unexpected(ok.error());
  DownloadCounters counters;
  report(progress, Progress{.phase = ProgressPhase::Checking});

  // The blocking steps borrow from this frame: each is awaited before the frame goes on.
  auto opened = run_blocking([&]() -> EngineResult<OpenedInstall> {
    return open_install_step(*this, root, release.game_id, manifest, job.crash_hook, job.kind);
  });
  if (!opened) return std::unexpected(opened.error());
  const FolderScan& scan = opened->scan;

  std::unordered_set<std::string> accepted_keys;
  for (const auto& path : job.accepted) accepted_keys.insert(path_key(path));
  std::vector<std::string> refused;
  std::size_t position = 0;
  while (auto next = next_unaccepted_conflict(scan.conflicts, position, accepted_keys))
    refused.push_back(*next);
  if (!refused.empty()) return std::unexpected(EngineError{EngineError::Conflicts{std::move(refused)}});

  if (up_to_date(opened->installed, release, scan)) {
    return InstallOutcome{.installed = std::move(*opened->installed)};
  }

  auto staged = run_blocking(
      [&]() -> EngineResult<void> { return prepare_staging_step(*this, root, scan.to_fetch, staging_key); });
  if (!staged) return std::unexpected(staged.error());

  auto downloaded = download_phase(job, scan, counters, control, progress);
  if (!downloaded) {
    if (downloaded.error().is<EngineError::Cancelled>()) {
      auto cleaned =
          run_blocking([&]() -> EngineResult<void> { return cleanup_staging_step(root, staging_key); });
      if (!cleaned) return std::unexpected(cleaned.error());
    }
    // A write that found the volume (or the quota) full names the figures of the free-space
    // check as they stand now (what was written before the failure is no longer to come),
    // but only when they show the shortage. Figures that show room (the file entries or a
    // quota the query cannot see ran out, or another program freed space meanwhile), or
    // none at all, would contradict the failure: the write's own error stays.
    if (fsx::is_out_of_space(downloaded.error())) {
      auto space = run_blocking([&]() -> EngineResult<EngineError::InsufficientSpace> {
        return space_for_download(*this, root, scan.to_fetch, staging_key);
      });
      if (space && space->available < space->needed) return std::unexpected(EngineError{*space});
    }
    return std::unexpected(downloaded.error());
  }
  if (control.is_stopped()) return std::unexpected(control.stop_error());

  const CounterValues done = read_counters(counters);
  report(progress, Progress{.phase = ProgressPhase::Committing,
                            .bytes_done = done.bytes_done,
                            .bytes_total = done.bytes_total,
                            .files_done = done.files_done,
                            .files_total = done.files_total});

  // The scan's own letters of every accepted conflict (after the check above, all of them).
  std::vector<std::string> accepted;
  for (const auto& path : scan.conflicts) {
    if (accepted_keys.contains(path_key(path))) accepted.push_back(path);
  }
  return run_blocking([&]() -> EngineResult<InstallOutcome> {
    return commit_step(*this, root, release, opened->installed, scan, accepted, job.crash_hook);
  });
}

EngineResult<void> Engine::download_phase(const InstallJob& job, const FolderScan& scan,
                                          DownloadCounters& counters, const OperationControl& control,
                                          const ProgressCallback& progress) const {
  const DownloadOptions options = download_options();
  DownloadJob download{client_,
                       job.release.game_id,
                       job.release.manifest.manifest.build_id,
                       job.root,
                       options,
                       *limiter_,
                       counters,
                       control};
  // A change of the setting reaches the running phase too.
  download.concurrency_setting = &concurrency_;
  auto driver = runtime::spawn([&] { return download_files(download, scan.to_fetch); });

  using Clock = std::chrono::steady_clock;
  SpeedMeter meter{.last_tick = Clock::now()};
  auto next_tick = meter.last_tick;  // the first tick is due at once
  while (!driver.ready()) {
    const auto now = Clock::now();
    if (now >= next_tick) {
      // Late ticks are not skipped: each one is delivered, one after another.
      report(progress, progress_tick(meter, now, read_counters(counters)));
      next_tick += kProgressTick;
      continue;
    }
    driver.wait_for(next_tick - now);
  }
  auto result = driver.get();
  if (!result) return std::unexpected(worker_panicked(result.error()));
  return std::move(*result);
}

}  // namespace ravn
