/*
 * Adapts the launcher's engine port onto the real Engine: most calls forward to the engine, pass
 * its errors on and reduce its reports to the port's smaller types. Every release handed to the
 * launcher goes through to_ref, which copies the display fields out of the verified manifest and
 * hides the engine's ReleaseBundle behind a type-erased shared pointer. install_release later
 * casts that pointer back, so the ReleaseRef it gets must have come from resolve_release,
 * repair_release or fetch_release here. repair_release and fetch_asset add their own logic:
 * re-verifying or refetching the installed manifest, and streaming a blob under size and digest
 * checks.
 */
#include "launcher/core/engine_adapter.hpp"

#include <chrono>

#include "ravn-core/fatal/fatal.hpp"
#include "ravn-core/hash/hash.hpp"
#include "ravn-core/manifest/manifest.hpp"

namespace ravn::launcher {

namespace {

// Takes the bundle by value so it can be moved into the shared record; every field is read through
// `manifest` before that move, because `manifest` refers into `bundle`.
ReleaseRef to_ref(ReleaseBundle bundle) {
  const ReleaseManifest& manifest = bundle.manifest.manifest;
  // The bundle pointer starts null and is filled last, after the reads above.
  ReleaseRef ref{bundle.game_id, bundle.channel, manifest.build_id, nullptr};
  ref.version = manifest.version.str();
  ref.total_size = manifest.total_size;
  ref.notes = manifest.notes;
  ref.bundle = std::make_shared<const ReleaseBundle>(std::move(bundle));
  return ref;
}

// Maps the launcher's kind onto the engine's; the return after the switch is reached only for a
// value outside the three enumerators, such as a stored byte 7 cast to the enum, and gives
// Install.
ravn::OperationKind engine_kind(OperationKind kind) {
  switch (kind) {
    case OperationKind::Install:
      return ravn::OperationKind::Install;
    case OperationKind::Update:
      return ravn::OperationKind::Update;
    case OperationKind::Repair:
      return ravn::OperationKind::Repair;
  }
  return ravn::OperationKind::Install;
}

}  // namespace

void EngineAdapter::set_download_concurrency(std::uint64_t concurrency) {
  engine_->set_download_concurrency(concurrency);
}

// The division truncates, so 3072 becomes 3 and 0 stays 0.
void EngineAdapter::set_bandwidth_limit(std::uint64_t bytes_per_second) {
  // The engine takes KiB per second; the launcher always hands it a multiple of 1024.
  engine_->set_bandwidth_limit_kbps(bytes_per_second / 1024);
}

EngineResult<ReleaseRef> EngineAdapter::resolve_release(std::string_view game_id, std::string_view channel,
                                                        const std::optional<InstalledState>& installed,
                                                        const OperationControl* control) {
  // The engine takes the installed state as a nullable pointer: an empty optional becomes nullptr.
  auto bundle = engine_->resolve_release(game_id, channel, installed ? &*installed : nullptr, control);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  return to_ref(std::move(*bundle));
}

EngineResult<ReleaseRef> EngineAdapter::repair_release(const std::filesystem::path& root,
                                                       const OperationControl* control) {
  // A read failure passes through; records without a state end the repair as NotInstalled.
  auto records = engine_->read_installed(root);
  if (!records) return std::unexpected(std::move(records.error()));
  if (!records->state) return std::unexpected(EngineError(EngineError::NotInstalled{}));
  const InstalledState& state = *records->state;
  // Accepts only a manifest whose signature holds under the engine's trust store and that matches
  // the installed game id, build id and manifest digest.
  const auto check = [&](std::string_view bytes, const Signature& sig) {
    return verify_manifest_for_pointer(bytes, sig, engine_->trust(), state.game_id, state.build_id,
                                       state.manifest_sha256, std::nullopt);
  };
  std::optional<VerifiedManifest> manifest;
  Signature signature;
  // A stored manifest that fails `check` is dropped without an error, and the code falls through
  // to fetching it again.
  if (records->manifest) {
    if (auto ok = check(records->manifest->bytes, records->manifest->signature)) {
      manifest = std::move(*ok);
      signature = records->manifest->signature;
    }
  }
  if (!manifest) {
    StopCheck stop;
    // Without a control the stop check stays empty; with one, the lambda holds the raw pointer, so
    // the control must outlive the fetch.
    if (control != nullptr) stop = [control] { return control->is_stopped(); };
    auto envelope = engine_->client().fetch_release(state.game_id, state.build_id, stop);
    if (!envelope) {
      // After a pause or cancel the control's stop error is returned in place of whatever the
      // request failed with.
      if (control != nullptr && control->is_stopped()) return std::unexpected(control->stop_error());
      return std::unexpected(std::move(envelope.error()));
    }
    auto bytes = decode_envelope_doc(*envelope);
    // A decode failure is wrapped into an EngineError.
    if (!bytes) return std::unexpected(EngineError(std::move(bytes.error())));
    // The same verification as `check`, given the owned decoded bytes.
    auto ok = verify_manifest_for_pointer(std::move(*bytes), envelope->sig, engine_->trust(), state.game_id,
                                          state.build_id, state.manifest_sha256, std::nullopt);
    if (!ok) return std::unexpected(EngineError(std::move(ok.error())));
    manifest = std::move(*ok);
    signature = envelope->sig;
  }
  // The bundle takes the installed channel and generation, so a repair targets the installed build
  // rather than the channel's current release.
  return to_ref(ReleaseBundle{state.game_id, state.channel, std::move(*manifest), std::move(signature),
                              state.generation});
}

EngineResult<ReleaseRef> EngineAdapter::fetch_release(const PointerDoc& pointer) {
  // No control is passed, so this fetch cannot be paused or cancelled.
  auto bundle = engine_->fetch_release(pointer, nullptr);
  if (!bundle) return std::unexpected(std::move(bundle.error()));
  return to_ref(std::move(*bundle));
}

EngineResult<std::optional<InstalledState>> EngineAdapter::probe_install_folder(
    const std::filesystem::path& folder) {
  // Only the plan's installed state is returned; the rest of the plan is dropped.
  auto probe = engine_->plan_install(folder);
  if (!probe) return std::unexpected(std::move(probe.error()));
  return std::move(probe->installed);
}

EngineResult<std::uint64_t> EngineAdapter::available_space(const std::filesystem::path& path) {
  return engine_->available_space(path);
}

EngineResult<InstalledState> EngineAdapter::install_release(InstallRun run) {
  // The cast is unchecked: a null bundle is rejected below, but any non-null bundle must be a
  // ReleaseBundle made by to_ref.
  auto bundle = std::static_pointer_cast<const ReleaseBundle>(run.release.bundle);
  if (!bundle)
    return std::unexpected(EngineError(EngineError::Integrity{"release was not resolved by the engine"}));
  // The job carries an empty crash hook and the engine's form of the run's kind.
  InstallJob job{run.root, *bundle, std::move(run.displace), CrashHook{}, engine_kind(run.kind)};
  auto outcome = engine_->install_release(std::move(job), run.control, run.progress);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return std::move(outcome->installed);
}

EngineResult<VerifyFindings> EngineAdapter::verify(const std::filesystem::path& root,
                                                   std::string_view game_id, VerifyProgress progress) {
  auto report = engine_->verify(root, game_id, std::move(progress));
  if (!report) return std::unexpected(std::move(report.error()));
  // The engine's damaged files become the port's modified list.
  return VerifyFindings{std::move(report->missing), std::move(report->damaged)};
}

EngineResult<std::optional<RecoveryOutcome>> EngineAdapter::recover_interrupted(
    const std::filesystem::path& root) {
  return engine_->recover_interrupted(root);
}

EngineResult<void> EngineAdapter::discard_staging(const std::filesystem::path& root, std::string_view key) {
  return engine_->discard_staging(root, key);
}

EngineResult<CatalogResponse> EngineAdapter::fetch_catalog() {
  return ravn::fetch_catalog(engine_->client());
}

EngineResult<UninstallFindings> EngineAdapter::uninstall(const std::filesystem::path& root,
                                                         std::string_view game_id) {
  auto report = engine_->uninstall(root, game_id);
  if (!report) return std::unexpected(std::move(report.error()));
  return UninstallFindings{std::move(report->kept), std::move(report->remaining)};
}

EngineResult<std::string> EngineAdapter::fetch_asset(std::string_view game_id, const BlobRef& blob,
                                                     std::uint64_t limit) {
  // One error value serves every size and digest failure below.
  const EngineError mismatch = EngineError::Integrity{"asset hash mismatch"};
  // Checked against the listed size before any request: with limit 1000 and a 4096-byte blob,
  // nothing is fetched.
  if (limit < blob.size) return std::unexpected(EngineError(EngineError::Integrity{"too large"}));
  auto response = engine_->client().get_blob(game_id, blob.sha256, 0);
  if (!response) return std::unexpected(std::move(response.error()));
  std::string body;
  for (;;) {
    // Each step yields an error, an empty optional at the end of the body, or a chunk.
    auto chunk = response->response.next_chunk();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    if (!*chunk) break;
    // A body longer than listed stops here, before it is held whole.
    if ((*chunk)->size() > blob.size - body.size()) return std::unexpected(mismatch);
    body.append(**chunk);
  }
  // A body that ends short, or whose hex SHA-256 differs from the listed digest, is also a
  // mismatch.
  if (body.size() != blob.size || sha256_hex(body) != blob.sha256.view()) return std::unexpected(mismatch);
  return body;
}

EngineResult<LaunchedGame> EngineAdapter::launch(const std::filesystem::path& root,
                                                 std::string_view game_id) {
  auto started = engine_->launch(root, game_id);
  if (!started) return std::unexpected(std::move(started.error()));
  // The process moves into a shared pointer so the copyable std::function can own it for as long
  // as the wait exists.
  auto process = std::make_shared<platform::Process>(std::move(*started));
  // The wait blocks until the process ends, then returns its status's description or the wait
  // error's message.
  LaunchedGame game{process->id(), [process]() -> std::string {
                      auto status = process->wait();
                      if (!status) return status.error().message;
                      return status->describe();
                    }};
  return game;
}

EngineFactory real_engine_factory(DistributionClient client, TrustStore trust) {
  // The client and trust store are held in one shared pair captured by the factory; a call moves
  // them out of the pair into the new engine.
  auto shared =
      std::make_shared<std::pair<DistributionClient, TrustStore>>(std::move(client), std::move(trust));
  return [shared](std::shared_ptr<HighWaterStore> highwater) -> std::shared_ptr<EnginePort> {
    DownloadOptions options;
    options.retry_base_delay = std::chrono::milliseconds(500);
    options.retry_max_delay = std::chrono::seconds(30);
    options.concurrency = 4;
    options.max_attempts = 8;
    auto version = Version::parse(kAppVersion);
    // A launcher version that does not parse ends the process through fatal.
    if (!version) fatal("the launcher's own version parses");
    auto engine = std::make_shared<Engine>(std::move(shared->first), std::move(shared->second),
                                           std::move(highwater), options, std::move(*version));
    return std::make_shared<EngineAdapter>(std::move(engine));
  };
}

}  // namespace ravn::launcher
