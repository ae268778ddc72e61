// The real engine behind the launcher's engine port.
//
//   auto launcher = Launcher::create(config, real_engine_factory(std::move(client), std::move(trust)), sink);
//
// The engine is built with the launcher's download options (retries from 0.5 s up to 30 s,
// 4 downloads at once, 8 attempts) and version; the launcher then sets the concurrency and
// the bandwidth limit from its settings.
#pragma once

#include <memory>

#include "launcher/core/engine_port.hpp"
#include "launcher/core/launcher.hpp"
#include "ravn-engine/engine/engine.hpp"

namespace ravn::launcher {

class EngineAdapter final : public EnginePort {
 public:
  explicit EngineAdapter(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

  Engine& engine() { return *engine_; }

  void set_download_concurrency(std::uint64_t concurrency) override;
  void set_bandwidth_limit(std::uint64_t bytes_per_second) override;
  const TrustStore* trust() const override { return &engine_->trust(); }
  EngineResult<ReleaseRef> resolve_release(std::string_view game_id, std::string_view channel,
                                           const std::optional<InstalledState>& installed,
                                           const OperationControl* control) override;
  // The stored manifest of the installed build when it still verifies against the installed
  // state, otherwise that build's manifest fetched again and verified the same way.
  EngineResult<ReleaseRef> repair_release(const std::filesystem::path& root,
                                          const OperationControl* control) override;
  EngineResult<ReleaseRef> fetch_release(const PointerDoc& pointer) override;
  EngineResult<InstalledState> install_release(InstallRun run) override;
  EngineResult<std::optional<InstalledState>> probe_install_folder(
      const std::filesystem::path& folder) override;
  EngineResult<std::uint64_t> available_space(const std::filesystem::path& path) override;
  EngineResult<VerifyFindings> verify(const std::filesystem::path& root, std::string_view game_id,
                                      VerifyProgress progress) override;
  EngineResult<std::optional<RecoveryOutcome>> recover_interrupted(
      const std::filesystem::path& root) override;
  EngineResult<void> discard_staging(const std::filesystem::path& root, std::string_view key) override;
  EngineResult<CatalogResponse> fetch_catalog() override;
  EngineResult<UninstallFindings> uninstall(const std::filesystem::path& root,
                                            std::string_view game_id) override;
  EngineResult<std::string> fetch_asset(std::string_view game_id, const BlobRef& blob,
                                        std::uint64_t limit) override;
  // The engine's launch on the blocking pool; the process is owned by the returned wait.
  EngineResult<LaunchedGame> launch(const std::filesystem::path& root, std::string_view game_id) override;

 private:
  std::shared_ptr<Engine> engine_;
};

// Builds the engine from the distribution client and the trust store once the launcher has
// opened the high-water store.
EngineFactory real_engine_factory(DistributionClient client, TrustStore trust);

}  // namespace ravn::launcher
