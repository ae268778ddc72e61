#include "ravn-engine/engine/engine.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ravn-core/paths/paths.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {

Engine::Engine(DistributionClient client, TrustStore trust, std::shared_ptr<HighWaterStore> highwater,
               DownloadOptions options, Version launcher_version)
    : client_(std::move(client)),
      options_(options),
      launcher_version_(std::move(launcher_version)),
      highwater_(std::move(highwater)),
      limiter_(std::make_shared<BandwidthLimiter>(0)),
      trust_(std::move(trust)),
      concurrency_(options.concurrency) {}

void Engine::set_bandwidth_limit_kbps(std::uint64_t kbps) const {
  limiter_->set_rate(BandwidthLimiter::rate_from_kib(kbps));
}

void Engine::set_download_concurrency(std::uint64_t value) {
  set_concurrency(std::clamp<std::uint64_t>(value, 1, kMaxDownloadConcurrency));
}

DownloadOptions Engine::download_options() const {
  DownloadOptions o = options_;
  o.concurrency = concurrency();
  return o;
}

EngineResult<std::uint64_t> Engine::available_space(const std::filesystem::path& path) const {
  if (space_query_) return space_query_(path);
  return fsx::available_space(path);
}

EngineError Engine::worker_panicked(const runtime::JobFailure& failure) {
  return EngineError::Integrity{fmt::format("worker panicked: {}", failure.description)};
}

EngineResult<void> check_launcher_version(const Version& launcher, const ReleaseManifest& manifest) {
  if (manifest.min_launcher_version > launcher) {
    return std::unexpected(EngineError{EngineError::LauncherTooOld{manifest.min_launcher_version.str()}});
  }
  return {};
}

EngineResult<void> Engine::check_launcher_version(const ReleaseManifest& manifest) const {
  return ravn::check_launcher_version(launcher_version_, manifest);
}

std::unordered_map<std::string, const FileEntry*> case_folded_index(const InstalledState& state) {
  std::unordered_map<std::string, const FileEntry*> index;
  index.reserve(state.files.size());
  for (const auto& entry : state.files) index.insert_or_assign(path_key(entry.path), &entry);
  return index;
}

EngineResult<std::optional<RecoveryOutcome>> Engine::recover_interrupted(
    const std::filesystem::path& root) const {
  return run_blocking([root] { return journal::recover_interrupted(root); });
}

}  // namespace ravn
