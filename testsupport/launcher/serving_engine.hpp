// An engine port for the launcher's catalog, verification and launch tests: the scripted
// engine for installs, plus a served catalog (signed with the test keys, verified for real
// against them) and a scripted game start.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/core/signing.hpp"
#include "testsupport/launcher/fakes.hpp"

namespace ravn::launcher::test {

class ServingEngine final : public EnginePort {
 public:
  using LaunchScript =
      std::function<EngineResult<LaunchedGame>(const std::filesystem::path&, std::string_view)>;
  using VerifyScript = std::function<EngineResult<VerifyFindings>(const std::filesystem::path&,
                                                                  std::string_view, VerifyProgress&)>;

  explicit ServingEngine(std::shared_ptr<ScriptedEngine> inner = std::make_shared<ScriptedEngine>());

  ScriptedEngine& inner() { return *inner_; }

  // Every fetch answers `reply` from now on.
  void serve(EngineResult<CatalogResponse> reply);
  // The next fetch waits at `latch` before answering.
  void hold_fetch(std::shared_ptr<Latch> latch);
  // The next fetch throws std::runtime_error(what).
  void throw_on_fetch(std::string what);
  int fetches() const { return fetches_.load(); }
  void on_launch(LaunchScript script);
  // Replaces the inner engine's verification (which reports nothing damaged).
  void on_verify(VerifyScript script);

  void set_download_concurrency(std::uint64_t c) override { inner_->set_download_concurrency(c); }
  void set_bandwidth_limit(std::uint64_t r) override { inner_->set_bandwidth_limit(r); }
  const TrustStore* trust() const override { return &trust_; }
  EngineResult<ReleaseRef> resolve_release(std::string_view g, std::string_view c,
                                           const std::optional<InstalledState>& i,
                                           const OperationControl* control) override {
    return inner_->resolve_release(g, c, i, control);
  }
  EngineResult<ReleaseRef> repair_release(const std::filesystem::path& r,
                                          const OperationControl* control) override {
    return inner_->repair_release(r, control);
  }
  EngineResult<ReleaseRef> fetch_release(const PointerDoc& pointer) override {
    return inner_->fetch_release(pointer);
  }
  EngineResult<InstalledState> install_release(InstallRun run) override {
    return inner_->install_release(std::move(run));
  }
  EngineResult<std::optional<InstalledState>> probe_install_folder(const std::filesystem::path& f) override {
    return inner_->probe_install_folder(f);
  }
  EngineResult<std::uint64_t> available_space(const std::filesystem::path& p) override {
    return inner_->available_space(p);
  }
  EngineResult<VerifyFindings> verify(const std::filesystem::path& root, std::string_view game_id,
                                      VerifyProgress progress) override;
  EngineResult<std::optional<RecoveryOutcome>> recover_interrupted(const std::filesystem::path& r) override {
    return inner_->recover_interrupted(r);
  }
  EngineResult<void> discard_staging(const std::filesystem::path& r, std::string_view k) override {
    return inner_->discard_staging(r, k);
  }
  EngineResult<CatalogResponse> fetch_catalog() override;
  // Serves `content` for its digest; other digests are NotFound.
  void serve_asset(std::string content);
  EngineResult<std::string> fetch_asset(std::string_view game_id, const BlobRef& blob,
                                        std::uint64_t limit) override;
  std::vector<std::string> asset_requests() const;
  std::function<EngineResult<UninstallFindings>(const std::filesystem::path&)> on_uninstall;
  EngineResult<UninstallFindings> uninstall(const std::filesystem::path& root,
                                            std::string_view game_id) override {
    if (on_uninstall) return on_uninstall(root);
    return EnginePort::uninstall(root, game_id);
  }
  EngineResult<LaunchedGame> launch(const std::filesystem::path& root, std::string_view game_id) override;

 private:
  std::shared_ptr<ScriptedEngine> inner_;
  TrustStore trust_;
  mutable std::mutex mutex_;
  EngineResult<CatalogResponse> reply_ = CatalogResponse{};
  std::shared_ptr<Latch> fetch_hold_;
  std::optional<std::string> fetch_throw_;
  std::atomic<int> fetches_{0};
  LaunchScript launch_;
  std::map<std::string, std::string> assets_;
  std::vector<std::string> asset_requests_;
  VerifyScript verify_;
};

// One channel of a signed catalog title; no build: no pointer.
struct SignedChannel {
  std::string id = "stable";
  std::optional<std::string> build_id = std::string(ravn::test::kBuildId);
  std::string version = "1.0.0";
  std::uint64_t pointer_seq = 1;
};
// A catalog title signed with the primary test key; `artwork` is the game document's
// artwork member (e.g. {"icon": blob_json("png bytes")}).
CatalogGame signed_game(const std::string& id, const std::string& name,
                        std::vector<SignedChannel> channels = {{}}, ravn::test::OJson artwork = nullptr,
                        std::uint64_t seq = 1);

}  // namespace ravn::launcher::test
