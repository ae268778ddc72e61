// The blocking steps of an install: open, staging space, clean-up and commit.
#include <unordered_set>

#include "platform/fs/fs.hpp"
#include "ravn-core/fatal/fatal.hpp"
#include "ravn-engine/engine/engine.hpp"
#include "ravn-engine/fsx/fsx.hpp"

namespace ravn {

EngineResult<OpenedInstall> open_install_step(const Engine& engine, const std::filesystem::path& root,
                                              std::string_view game_id, const ReleaseManifest& manifest,
                                              const CrashHook& crash_hook, OperationKind kind) {
  if (auto made = platform::create_dirs(root); !made)
    return std::unexpected(EngineError::io(root, made.error()));
  const InstallLayout layout(root);
  if (auto inside = fsx::check_path_inside(root, layout.state_dir()); !inside) {
    return std::unexpected(inside.error());
  }
  auto lock = InstallLock::acquire(root);
  if (!lock) return std::unexpected(lock.error());
  // From here on an early return drops the lock with the step's other locals.
  if (auto recovered = journal::recover(layout, crash_hook); !recovered)
    return std::unexpected(recovered.error());
  auto installed = read_installed_state(root);
  if (!installed) return std::unexpected(installed.error());
  if (*installed && (*installed)->game_id != game_id) {
    return std::unexpected(EngineError{EngineError::WrongGame{(*installed)->game_id}});
  }
  if (auto running = engine.ensure_not_running(root); !running) return std::unexpected(running.error());
  auto scan = scan_install_folder(root, *installed, manifest, kind);
  if (!scan) return std::unexpected(scan.error());
  return OpenedInstall{std::move(*lock), std::move(*installed), std::move(*scan)};
}

EngineResult<EngineError::InsufficientSpace> space_for_download(const Engine& engine,
                                                                const std::filesystem::path& root,
                                                                std::span<const FileEntry> to_fetch,
                                                                std::string_view staging_key) {
  std::uint64_t rest = 0;
  std::unordered_set<std::string_view> digests;
  // Without a staging folder for this build nothing is staged yet (a first attempt): every
  // byte is still to come, and no file needs a look.
  auto staging = InstallLayout(root).internal_path({internal_paths::staging(staging_key)});
  if (!staging) return std::unexpected(staging.error());
  // Looked at from the install folder's descriptor, never through a link.
  auto held = fsx::RootDir::open(root);
  if (!held) return std::unexpected(held.error());
  fsx::FolderCache folders(*held);
  auto metadata =
      [&folders](const std::filesystem::path& path) -> EngineResult<std::optional<platform::FileInfo>> {
    auto entry = folders.existing_entry(path);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) return std::optional<platform::FileInfo>();
    return fsx::metadata_if_exists(**entry);
  };
  auto staging_info = metadata(*staging);
  if (!staging_info) return std::unexpected(staging_info.error());
  const bool nothing_staged = !*staging_info;
  for (const auto& entry : to_fetch) {
    if (!digests.insert(entry.sha256.view()).second) continue;
    if (nothing_staged) {
      rest += entry.size;
      continue;
    }
    auto staged_path = staged_file_path(root, staging_key, entry.path);
    if (!staged_path) return std::unexpected(staged_path.error());
    auto part = part_path(root, staging_key, entry.path);
    if (!part) return std::unexpected(part.error());
    std::uint64_t staged = 0;
    auto staged_info = metadata(*staged_path);
    if (!staged_info) return std::unexpected(staged_info.error());
    if (*staged_info && (*staged_info)->size == entry.size) {
      staged = entry.size;
    } else {
      auto part_info = metadata(*part);
      if (!part_info) return std::unexpected(part_info.error());
      if (*part_info) staged = std::min((*part_info)->size, entry.size);
    }
    rest += entry.size - staged;
  }
  auto available = engine.available_space(root);
  if (!available) return std::unexpected(available.error());
  return EngineError::InsufficientSpace{rest + rest / 20 + kFreeSpaceMargin, *available};
}

EngineResult<void> prepare_staging_step(const Engine& engine, const std::filesystem::path& root,
                                        std::span<const FileEntry> to_fetch, std::string_view staging_key) {
  auto space = space_for_download(engine, root, to_fetch, staging_key);
  if (!space) return std::unexpected(std::move(space.error()));
  if (space->available < space->needed) return std::unexpected(EngineError{*space});
  return {};
}

namespace {

// Nothing to remove where the install folder or the staging folder's parent is missing.
EngineResult<void> missing_is_fine(EngineError error) {
  const IoError* cause = error.cause();
  if (cause != nullptr && cause->kind == IoErrorKind::NotFound) return {};
  return std::unexpected(std::move(error));
}

}  // namespace

EngineResult<void> cleanup_staging_step(const std::filesystem::path& root, std::string_view staging_key) {
  auto folder = InstallLayout(root).internal_path({"staging", staging_key});
  if (!folder) return std::unexpected(folder.error());
  // Reached from the install folder's descriptor: a link at `.ravn` or `staging` fails the
  // step instead of leading the removal outside the install.
  auto held = fsx::RootDir::open(root);
  if (!held) return missing_is_fine(held.error());
  auto entry = held->entry(*folder);
  if (!entry) return missing_is_fine(entry.error());
  return fsx::remove_tree(*entry);
}

InstalledState installed_state_for(const ReleaseManifest& manifest, std::string_view channel,
                                   std::uint64_t generation, const Sha256Hex& manifest_sha256) {
  return InstalledState{.schema = 1,
                        .game_id = manifest.game_id,
                        .build_id = manifest.build_id,
                        .version = manifest.version,
                        .channel = std::string(channel),
                        .generation = generation,
                        .manifest_sha256 = manifest_sha256,
                        .executable = manifest.executable,
                        .launch_args = manifest.launch_args,
                        .files = manifest.files,
                        .installed_at = DateTime::now()};
}

namespace {

// Makes every staged file of the download list durable before the journal trusts them:
// staged files are not flushed one by one while downloading, so the file system of the
// install is synced once. The sync writes every pending change of that file system, the
// names created in the staging folders included, so no folder needs a flush of its own.
EngineResult<void> make_staging_durable(const std::filesystem::path& root, const FolderScan& scan) {
  if (scan.to_fetch.empty()) return {};
  return fsx::make_durable(root, {});
}

}  // namespace

EngineResult<InstallOutcome> commit_step(const Engine& engine, const std::filesystem::path& root,
                                         const ReleaseBundle& release,
                                         const std::optional<InstalledState>& installed,
                                         const FolderScan& scan, std::span<const std::string> accepted,
                                         const CrashHook& crash_hook) {
  if (auto running = engine.ensure_not_running(root); !running) return std::unexpected(running.error());
  const ReleaseManifest& manifest = release.manifest.manifest;
  const InstallLayout layout(root);
  InstalledState next =
      installed_state_for(manifest, release.channel, release.generation, release.manifest.sha256);
  const std::string_view manifest_bytes(reinterpret_cast<const char*>(release.manifest.bytes.data()),
                                        release.manifest.bytes.size());
  auto next_digest = journal::write_next_state(layout, manifest_bytes, release.signature, next);
  if (!next_digest) return std::unexpected(next_digest.error());

  std::string txn = journal::new_txn_id();
  auto plan = plan_transaction(root, scan, accepted, txn, manifest.build_id);
  if (!plan) return std::unexpected(plan.error());
  bool displaces = false;
  for (const auto& op : *plan) displaces = displaces || op.kind == OpKind::Displace;
  std::optional<std::string> from_build;
  if (installed) from_build = installed->build_id;

  if (auto durable = make_staging_durable(root, scan); !durable) {
    return std::unexpected(durable.error());
  }
  Journal j{.schema = 1,
            .txn = txn,
            .game_id = release.game_id,
            .phase = JournalPhase::Prepared,
            .from_build = std::move(from_build),
            .to_build = manifest.build_id,
            .staging = internal_paths::staging(manifest.build_id),
            .new_installed_sha256 = *next_digest,
            .ops = std::move(*plan)};
  if (auto committed = journal::commit(layout, std::move(j), crash_hook); !committed) {
    return std::unexpected(committed.error());
  }
  InstallOutcome outcome{
      .installed = std::move(next), .adopted = scan.adopted, .files_fetched = scan.to_fetch.size()};
  if (displaces) outcome.displaced_dir = layout.displaced_dir(txn);
  return outcome;
}

}  // namespace ravn
