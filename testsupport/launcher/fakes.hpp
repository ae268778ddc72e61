// Fakes and recorders for the launcher core's tests.
//
// RecordingSink records every event and notification, and counts those emitted while the
// launcher's state lock was held by the emitting thread (which must never happen).
//
// ScriptedEngine stands in for the engine where a test must hold an operation at a chosen
// point (`Latch`) or inject a failure. Unscripted calls succeed, and every one of their
// answers is derived from one description of a release (`release_of`, `installed_of`: the
// version, files and notes set on the fake): resolve gives build "b-<channel>-<n>", a
// pointer's fetch and a repair the build they name; install reports checking, downloading
// and committing and returns the installed state of its release; a folder probe reads the
// folder's installed.json; the free space is set by `set_space`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/core/engine_port.hpp"
#include "launcher/core/launcher.hpp"
#include "launcher/events/events.hpp"

namespace ravn::launcher::test {

// A one-shot meeting point: the code under test calls arrive_and_wait(); the test waits
// until it has arrived, then opens it.
class Latch {
 public:
  void arrive_and_wait();
  // Blocks until arrive_and_wait was called (fails the test after a generous bound, so a
  // broken test cannot hang the suite).
  void wait_arrived();
  void open();
  bool arrived() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool arrived_ = false;
  bool open_ = false;
};

class RecordingSink final : public EventSink {
 public:
  void attach(const Launcher* launcher) { launcher_ = launcher; }

  void emit_game(const GameView& view) override;
  void emit_snapshot(const Snapshot& snapshot) override;
  void notify(std::string_view title, std::string_view body) override;

  std::vector<GameView> games() const;
  std::vector<GameView> games_of(std::string_view game_id) const;
  std::vector<Snapshot> snapshots() const;
  std::vector<std::pair<std::string, std::string>> notifications() const;
  // The event names in order ("ravn://game", "ravn://snapshot").
  std::vector<std::string> order() const;
  int emitted_under_lock() const;
  void clear();
  // Waits until `pred` holds over the recorded game views (bounded like Latch).
  void wait_until(const std::function<bool(const RecordingSink&)>& pred) const;

 private:
  void check_lock();
  const Launcher* launcher_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<GameView> games_;
  std::vector<Snapshot> snapshots_;
  std::vector<std::pair<std::string, std::string>> notes_;
  std::vector<std::string> order_;
  int under_lock_ = 0;
  std::uint64_t events_ = 0;
};

class ScriptedEngine final : public EnginePort {
 public:
  using InstallScript = std::function<EngineResult<InstalledState>(InstallRun&)>;
  using ResolveScript =
      std::function<EngineResult<ReleaseRef>(std::string_view game, std::string_view channel)>;

  struct InstallCall {
    std::string game_id;
    OperationKind kind;
    std::vector<std::string> displace;
    std::string build_id;
  };

  // The next install of `game` runs `script` instead of the default (scripts queue up).
  void script_install(const std::string& game, InstallScript script);
  void script_resolve(const std::string& game, ResolveScript script);
  // The next resolve of `game` names this build.
  void resolve_to(const std::string& game, std::string build_id);
  // The next recovery of `root` waits at `latch` first.
  void hold_recovery(const std::filesystem::path& root, std::shared_ptr<Latch> latch);
  // Recoveries of `root` answer `result` (by default: no journal).
  void recover_with(const std::filesystem::path& root, EngineResult<std::optional<RecoveryOutcome>> result);
  // The next staging discard waits at `latch` first.
  void hold_discard(std::shared_ptr<Latch> latch);
  void set_files(std::vector<FileEntry> files);
  void set_version(std::string version);
  void set_notes(std::optional<BlobRef> notes);
  void set_space(EngineResult<std::uint64_t> space);

  // The release an unscripted answer names: that build of the title on the channel, with
  // the fake's version, notes, and the total size of its files.
  ReleaseRef release_of(std::string game_id, std::string channel, std::string build_id) const;
  // The installed state an unscripted install of `release` leaves: its build, version and
  // channel with the fake's files.
  InstalledState installed_of(const ReleaseRef& release) const;

  // The default install: progress checking, downloading, committing, then the state.
  EngineResult<InstalledState> default_install(InstallRun& run);
  // An install that waits at `latch` and then until its control stops, returning Paused or
  // Cancelled as the engine would.
  static InstallScript hold_until_stopped(std::shared_ptr<Latch> latch);

  std::vector<InstallCall> installs() const;
  std::vector<std::pair<std::filesystem::path, std::string>> discards() const;
  std::uint64_t concurrency() const;
  std::uint64_t rate() const;

  void set_download_concurrency(std::uint64_t concurrency) override;
  void set_bandwidth_limit(std::uint64_t bytes_per_second) override;
  const TrustStore* trust() const override { return nullptr; }
  EngineResult<ReleaseRef> resolve_release(std::string_view game_id, std::string_view channel,
                                           const std::optional<InstalledState>& installed,
                                           const OperationControl* control) override;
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

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<InstallScript>> installs_scripted_;
  std::map<std::string, std::deque<ResolveScript>> resolves_scripted_;
  std::map<std::filesystem::path, std::shared_ptr<Latch>> recovery_holds_;
  std::map<std::filesystem::path, EngineResult<std::optional<RecoveryOutcome>>> recoveries_;
  std::shared_ptr<Latch> discard_hold_;
  std::vector<InstallCall> install_calls_;
  std::vector<std::pair<std::filesystem::path, std::string>> discards_;
  // The one description of a release that unscripted answers derive from.
  std::vector<FileEntry> files_;  // empty: the files of installed_state()
  std::string version_ = "1.0.0";
  std::optional<BlobRef> notes_;
  EngineResult<std::uint64_t> space_ = std::uint64_t{1} << 40;
  std::uint64_t concurrency_ = 0;
  std::uint64_t rate_ = 0;
  std::uint64_t counter_ = 0;
  std::map<std::string, std::string> game_of_root_;
};

// An installed state of one small file.
InstalledState installed_state(std::string game_id, std::string build_id, std::string version,
                               std::string channel, std::uint64_t generation = 0);

// A catalog title with the given channels, each released (build id, version, generation,
// rollback) or not (no pointer).
struct ChannelSpec {
  std::string id;
  std::optional<std::string> build_id;
  std::string version = "1.0.0";
  std::uint64_t generation = 0;
  bool rollback = false;
};
VerifiedGame catalog_game(std::string id, std::string name, std::vector<ChannelSpec> channels,
                          Category category = Category::Game);

// A registration of `game_id` at `root` on `channel`.
Registration registration(std::string game_id, std::filesystem::path root, std::string channel = "stable");

// Writes `<root>/.ravn/installed.json` for the state.
void write_installed(const std::filesystem::path& root, const InstalledState& state);

}  // namespace ravn::launcher::test
