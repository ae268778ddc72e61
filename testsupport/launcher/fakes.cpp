#include "testsupport/launcher/fakes.hpp"

#include <gtest/gtest.h>

#include "testsupport/base/temp_dir.hpp"

namespace ravn::launcher::test {

namespace {
// Long enough never to matter on a loaded machine; only a broken test waits this long.
constexpr auto kBound = std::chrono::seconds(60);

Version version_of(std::string_view text) {
  auto v = Version::parse(text);
  if (!v) ADD_FAILURE() << "bad version " << text;
  return v ? *v : Version{};
}
}  // namespace

// ---------------------------------------------------------------------------------------
// Latch

void Latch::arrive_and_wait() {
  std::unique_lock lock(mutex_);
  arrived_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_; });
}

void Latch::wait_arrived() {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_for(lock, kBound, [&] { return arrived_; })) ADD_FAILURE() << "latch never reached";
}

void Latch::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  cv_.notify_all();
}

bool Latch::arrived() const {
  std::lock_guard lock(mutex_);
  return arrived_;
}

// ---------------------------------------------------------------------------------------
// RecordingSink

void RecordingSink::check_lock() {
  if (launcher_ != nullptr && launcher_->state_lock_held_here()) ++under_lock_;
}

void RecordingSink::emit_game(const GameView& view) {
  std::lock_guard lock(mutex_);
  check_lock();
  games_.push_back(view);
  order_.emplace_back(kGameEvent);
  ++events_;
  cv_.notify_all();
}

void RecordingSink::emit_snapshot(const Snapshot& snapshot) {
  std::lock_guard lock(mutex_);
  check_lock();
  snapshots_.push_back(snapshot);
  order_.emplace_back(kSnapshotEvent);
  ++events_;
  cv_.notify_all();
}

void RecordingSink::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  check_lock();
  notes_.emplace_back(title, body);
  ++events_;
  cv_.notify_all();
}

std::vector<GameView> RecordingSink::games() const {
  std::lock_guard lock(mutex_);
  return games_;
}
std::vector<GameView> RecordingSink::games_of(std::string_view game_id) const {
  std::lock_guard lock(mutex_);
  std::vector<GameView> out;
  for (const auto& g : games_)
    if (g.id == game_id) out.push_back(g);
  return out;
}
std::vector<Snapshot> RecordingSink::snapshots() const {
  std::lock_guard lock(mutex_);
  return snapshots_;
}
std::vector<std::pair<std::string, std::string>> RecordingSink::notifications() const {
  std::lock_guard lock(mutex_);
  return notes_;
}
std::vector<std::string> RecordingSink::order() const {
  std::lock_guard lock(mutex_);
  return order_;
}
int RecordingSink::emitted_under_lock() const {
  std::lock_guard lock(mutex_);
  return under_lock_;
}
void RecordingSink::clear() {
  std::lock_guard lock(mutex_);
  games_.clear();
  snapshots_.clear();
  notes_.clear();
  order_.clear();
}

void RecordingSink::wait_until(const std::function<bool(const RecordingSink&)>& pred) const {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(mutex_);
      seen = events_;
    }
    // Whatever the predicate reads changes before the event that announces it, so an
    // event after `seen` means it is worth looking again.
    if (pred(*this)) return;
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [&] { return events_ != seen; })) {
      lock.unlock();
      if (!pred(*this)) ADD_FAILURE() << "condition never met";
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------
// ScriptedEngine

void ScriptedEngine::script_install(const std::string& game, InstallScript script) {
  std::lock_guard lock(mutex_);
  installs_scripted_[game].push_back(std::move(script));
}
void ScriptedEngine::script_resolve(const std::string& game, ResolveScript script) {
  std::lock_guard lock(mutex_);
  resolves_scripted_[game].push_back(std::move(script));
}
void ScriptedEngine::hold_recovery(const std::filesystem::path& root, std::shared_ptr<Latch> latch) {
  std::lock_guard lock(mutex_);
  recovery_holds_[root] = std::move(latch);
}
void ScriptedEngine::recover_with(const std::filesystem::path& root,
                                  EngineResult<std::optional<RecoveryOutcome>> result) {
  std::lock_guard lock(mutex_);
  recoveries_.insert_or_assign(root, std::move(result));
}
void ScriptedEngine::resolve_to(const std::string& game, std::string build_id) {
  script_resolve(game,
                 [this, build_id](std::string_view g, std::string_view channel) -> EngineResult<ReleaseRef> {
                   return release_of(std::string(g), std::string(channel), build_id);
                 });
}
void ScriptedEngine::hold_discard(std::shared_ptr<Latch> latch) {
  std::lock_guard lock(mutex_);
  discard_hold_ = std::move(latch);
}
void ScriptedEngine::set_files(std::vector<FileEntry> files) {
  std::lock_guard lock(mutex_);
  files_ = std::move(files);
}
void ScriptedEngine::set_version(std::string version) {
  std::lock_guard lock(mutex_);
  version_ = std::move(version);
}
void ScriptedEngine::set_notes(std::optional<BlobRef> notes) {
  std::lock_guard lock(mutex_);
  notes_ = std::move(notes);
}
void ScriptedEngine::set_space(EngineResult<std::uint64_t> space) {
  std::lock_guard lock(mutex_);
  space_ = std::move(space);
}

ReleaseRef ScriptedEngine::release_of(std::string game_id, std::string channel, std::string build_id) const {
  ReleaseRef ref{std::move(game_id), std::move(channel), std::move(build_id), nullptr};
  const InstalledState state = installed_of(ref);
  std::lock_guard lock(mutex_);
  ref.version = version_;
  ref.notes = notes_;
  for (const auto& f : state.files) ref.total_size += f.size;
  return ref;
}

InstalledState ScriptedEngine::installed_of(const ReleaseRef& release) const {
  std::lock_guard lock(mutex_);
  InstalledState s = installed_state(release.game_id, release.build_id,
                                     release.version.empty() ? version_ : release.version, release.channel);
  if (!files_.empty()) s.files = files_;
  return s;
}

EngineResult<InstalledState> ScriptedEngine::default_install(InstallRun& run) {
  Progress p;
  if (run.progress) run.progress(p);
  p.phase = ProgressPhase::Downloading;
  p.bytes_total = 100;
  p.bytes_done = 50;
  p.files_total = 2;
  p.files_done = 1;
  p.speed_bps = 10;
  p.eta_secs = 5;
  if (run.progress) run.progress(p);
  if (run.control.is_stopped()) return std::unexpected(run.control.stop_error());
  p.phase = ProgressPhase::Committing;
  p.bytes_done = 100;
  p.files_done = 2;
  p.speed_bps = 0;
  p.eta_secs.reset();
  if (run.progress) run.progress(p);
  return installed_of(run.release);
}

ScriptedEngine::InstallScript ScriptedEngine::hold_until_stopped(std::shared_ptr<Latch> latch) {
  return [latch](InstallRun& run) -> EngineResult<InstalledState> {
    if (run.progress) run.progress(Progress{ProgressPhase::Downloading, 10, 100, 0, 1, 5, 18});
    latch->arrive_and_wait();
    run.control.wait();
    return std::unexpected(run.control.stop_error());
  };
}

std::vector<ScriptedEngine::InstallCall> ScriptedEngine::installs() const {
  std::lock_guard lock(mutex_);
  return install_calls_;
}
std::vector<std::pair<std::filesystem::path, std::string>> ScriptedEngine::discards() const {
  std::lock_guard lock(mutex_);
  return discards_;
}
std::uint64_t ScriptedEngine::concurrency() const {
  std::lock_guard lock(mutex_);
  return concurrency_;
}
std::uint64_t ScriptedEngine::rate() const {
  std::lock_guard lock(mutex_);
  return rate_;
}

void ScriptedEngine::set_download_concurrency(std::uint64_t concurrency) {
  std::lock_guard lock(mutex_);
  concurrency_ = concurrency;
}
void ScriptedEngine::set_bandwidth_limit(std::uint64_t bytes_per_second) {
  std::lock_guard lock(mutex_);
  rate_ = bytes_per_second;
}

EngineResult<ReleaseRef> ScriptedEngine::resolve_release(std::string_view game_id, std::string_view channel,
                                                         const std::optional<InstalledState>&,
                                                         const OperationControl*) {
  ResolveScript script;
  {
    std::lock_guard lock(mutex_);
    auto& q = resolves_scripted_[std::string(game_id)];
    if (!q.empty()) {
      script = std::move(q.front());
      q.pop_front();
    }
  }
  if (script) return script(game_id, channel);
  std::uint64_t n = 0;
  {
    std::lock_guard lock(mutex_);
    n = ++counter_;
  }
  return release_of(std::string(game_id), std::string(channel),
                    "b-" + std::string(channel) + "-" + std::to_string(n));
}

EngineResult<ReleaseRef> ScriptedEngine::repair_release(const std::filesystem::path& root,
                                                        const OperationControl*) {
  auto state = read_installed_state(root);
  if (!state) return std::unexpected(state.error());
  if (!*state) return std::unexpected(EngineError(EngineError::NotInstalled{}));
  return release_of((*state)->game_id, (*state)->channel, (*state)->build_id);
}

EngineResult<ReleaseRef> ScriptedEngine::fetch_release(const PointerDoc& pointer) {
  return release_of(pointer.game_id, pointer.channel, pointer.build_id);
}

EngineResult<std::optional<InstalledState>> ScriptedEngine::probe_install_folder(
    const std::filesystem::path& folder) {
  return read_installed_state(folder);
}

EngineResult<std::uint64_t> ScriptedEngine::available_space(const std::filesystem::path&) {
  std::lock_guard lock(mutex_);
  return space_;
}

EngineResult<InstalledState> ScriptedEngine::install_release(InstallRun run) {
  InstallScript script;
  {
    std::lock_guard lock(mutex_);
    install_calls_.push_back({run.release.game_id, run.kind, run.displace, run.release.build_id});
    auto& q = installs_scripted_[run.release.game_id];
    if (!q.empty()) {
      script = std::move(q.front());
      q.pop_front();
    }
  }
  if (run.control.is_stopped()) return std::unexpected(run.control.stop_error());
  if (script) return script(run);
  return default_install(run);
}

EngineResult<VerifyFindings> ScriptedEngine::verify(const std::filesystem::path&, std::string_view,
                                                    VerifyProgress progress) {
  if (progress) progress(0, 10);
  if (progress) progress(10, 10);
  return VerifyFindings{};
}

EngineResult<std::optional<RecoveryOutcome>> ScriptedEngine::recover_interrupted(
    const std::filesystem::path& root) {
  std::shared_ptr<Latch> hold;
  {
    std::lock_guard lock(mutex_);
    if (auto it = recovery_holds_.find(root); it != recovery_holds_.end()) {
      hold = it->second;
      recovery_holds_.erase(it);
    }
  }
  if (hold) hold->arrive_and_wait();
  std::lock_guard lock(mutex_);
  if (auto it = recoveries_.find(root); it != recoveries_.end()) return it->second;
  return std::optional<RecoveryOutcome>{};
}

EngineResult<void> ScriptedEngine::discard_staging(const std::filesystem::path& root, std::string_view key) {
  std::shared_ptr<Latch> hold;
  {
    std::lock_guard lock(mutex_);
    discards_.emplace_back(root, std::string(key));
    hold = std::move(discard_hold_);
  }
  if (hold) hold->arrive_and_wait();
  return {};
}

// ---------------------------------------------------------------------------------------
// Builders

InstalledState installed_state(std::string game_id, std::string build_id, std::string version,
                               std::string channel, std::uint64_t generation) {
  InstalledState s;
  s.game_id = std::move(game_id);
  s.build_id = std::move(build_id);
  s.version = version_of(version);
  s.channel = std::move(channel);
  s.generation = generation;
  s.executable = "bin/game.exe";
  s.files.push_back(FileEntry{"bin/game.exe", 1000, Sha256Hex{}});
  s.files.push_back(FileEntry{"data/a.pak", 2345, Sha256Hex{}});
  return s;
}

VerifiedGame catalog_game(std::string id, std::string name, std::vector<ChannelSpec> channels,
                          Category category) {
  VerifiedGame g;
  g.id = id;
  g.game.doc.game_id = id;
  g.game.doc.name = std::move(name);
  g.game.doc.category = category;
  for (auto& c : channels) {
    VerifiedChannelEntry e;
    e.id = c.id;
    e.channel.doc.game_id = id;
    e.channel.doc.channel = c.id;
    e.channel.doc.display_name = "Channel " + c.id;
    if (c.build_id) {
      VerifiedDoc<PointerDoc> p;
      p.doc.game_id = id;
      p.doc.channel = c.id;
      p.doc.build_id = *c.build_id;
      p.doc.version = version_of(c.version);
      p.doc.generation = c.generation;
      p.doc.rollback = c.rollback;
      e.pointer = std::move(p);
    }
    g.channels.emplace(c.id, std::move(e));
  }
  return g;
}

Registration registration(std::string game_id, std::filesystem::path root, std::string channel) {
  Registration r;
  r.game_id = std::move(game_id);
  r.root = std::move(root);
  r.channel = std::move(channel);
  return r;
}

void write_installed(const std::filesystem::path& root, const InstalledState& state) {
  ravn::test::write_file(root / ".ravn" / "installed.json", installed_state_bytes(state));
}

}  // namespace ravn::launcher::test
