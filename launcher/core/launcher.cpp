/*
 * Builds the shared launcher and runs the commands that change its operation queue. Start-up
 * sweeps stale writer temporaries, then loads settings, registrations, high-water marks, the
 * verified catalog cache and each title's installed record into LauncherState. Each command
 * changes the state inside a StateLock scope, releases it, and then calls wake_and_publish. That
 * call wakes the pump through its single-permit Wakeup and, under the publish lock, emits the
 * title's view and the snapshot. Work that is slow or touches files runs outside the state lock,
 * and its result is checked again under the lock before it is stored.
 */
#include "launcher/core/launcher.hpp"

#include <algorithm>
#include <iterator>
#include <set>

#include "platform/fs/fs.hpp"
#include "platform/process/process.hpp"
#include "ravn-core/paths/paths.hpp"
#include "ravn-core/validate/validate.hpp"
#include "ravn-engine/fsx/fsx.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher {

namespace {
using J = nlohmann::ordered_json;

// The catalog cache, a JSON array of [null, CatalogResponse] pairs, and the file's digest.
struct CachedCatalog {
  // One entry per pair, in file order; start-up concatenates the games of all of them.
  std::vector<CatalogResponse> responses;
  // Digest and size of exactly the bytes read, kept in the state as catalog_cache_file.
  fsx::FileDigest file;
};

// None when there is no cache; the reason when there is one that cannot be used.
std::expected<std::optional<CachedCatalog>, std::string> read_catalog_cache(
    const std::filesystem::path& path) {
  // A missing file means no cache and is not an error; any other read failure, including one above
  // kMaxCatalogCacheBytes, returns its message.
  auto bytes = platform::read_file(path, kMaxCatalogCacheBytes);
  if (!bytes) {
    if (bytes.error().kind == platform::IoErrorKind::NotFound) return std::nullopt;
    return std::unexpected(bytes.error().message);
  }
  json::Reader r(*bytes);
  CachedCatalog out{{}, {sha256_of(std::string_view(*bytes)), bytes->size()}};
  // Prefers the reader's own error text; when the reader has not failed, the shape was wrong, e.g.
  // a pair with a third element.
  const auto malformed = [&r]() -> std::unexpected<std::string> {
    return std::unexpected(r.failed() ? r.error().full()
                                      : std::string("not a list of [null, catalog] pairs"));
  };
  // An empty outer array is accepted and yields a cache with no responses, not std::nullopt.
  if (!json::begin_document(r) || !r.enter_array()) return malformed();
  for (;;) {
    bool has = false;
    if (!r.array_next(has)) return malformed();
    if (!has) break;
    bool more = false;
    // Each pair must open with an element that reads as null.
    if (!r.enter_array() || !r.array_next(more) || !more || !r.read_null()) return malformed();
    if (!r.array_next(more) || !more) return malformed();
    CatalogResponse response;
    if (!json::read_value(r, response)) return malformed();
    // The pair must end after the response: [null, {...}, 1] fails here because `more` is true.
    if (!r.array_next(more) || more) return malformed();
    out.responses.push_back(std::move(response));
  }
  // A failing finish is reported as malformed too, even after every pair was read.
  if (!r.finish()) return malformed();
  return out;
}

// Removes the temporary files that the writers of the launcher's own files (fsx::write_json,
// the catalog cache's staged write, the artwork cache's atomic write) leave behind when the
// process is killed mid-write: nothing else would ever remove them. The single-instance
// guard is held, so no other process writes these files; a temporary carrying this
// process's id belongs to a writer of this process (another launcher object of a test) and
// is left to it. Only the temporaries of known targets go, each as itself: a link there is
// never followed, a folder never removed.
void remove_writer_temporaries(const LauncherConfig& config) {
  // Temporaries carrying this id belong to a writer of this process and are skipped.
  const std::uint32_t self = platform::current_process_id();
  // A folder that cannot be opened or listed is skipped silently; removal failures are ignored
  // too.
  const auto sweep = [self](const std::filesystem::path& folder, bool (*is_target)(std::string_view)) {
    auto dir = platform::Dir::open_followed(folder);
    if (!dir) return;
    auto names = dir->list();
    if (!names) return;
    for (const std::string& name : *names) {
      auto temp = fsx::parse_temp_name(name);
      // Only names that parse as temporaries, come from another process id and have an accepted
      // target are removed.
      if (temp && temp->pid != self && is_target(temp->target)) (void)dir->remove_file_at(name);
    }
  };
  sweep(config.settings_path().parent_path(), [](std::string_view t) { return t == "settings.json"; });
  sweep(config.highwater_path().parent_path(), [](std::string_view t) { return t == "highwater.json"; });
  // A target such as "abc.json" qualifies only if its stem "abc" passes validate_identifier.
  sweep(config.games_dir(), [](std::string_view t) {
    constexpr std::string_view kExtension = ".json";
    return t.ends_with(kExtension) &&
           validate_identifier("gameId", t.substr(0, t.size() - kExtension.size())).has_value();
  });
  sweep(config.catalog_cache_path().parent_path(), [](std::string_view t) { return t == "catalog.json"; });
  // Assets are named by their digest, so a target qualifies only when it parses as Sha256Hex.
  sweep(config.assets_dir(), [](std::string_view t) { return Sha256Hex::parse(t).has_value(); });
}

std::shared_ptr<HighWaterStore> open_highwater(const std::filesystem::path& path) {
  auto store = HighWaterStore::open(path);
  if (store) return *store;
  runtime::log(runtime::LogLevel::Error, kLauncherLogTarget, "highwater.json unreadable; moving it aside",
               J{{"error", store.error().display()}});
  auto aside = path;
  // For example, .../highwater.json is renamed to .../highwater.corrupt, replacing any earlier
  // one; the rename's result is ignored.
  aside.replace_extension("corrupt");
  (void)platform::rename_replace(path, aside);
  store = HighWaterStore::open(path);
  if (store) return *store;
  runtime::log(runtime::LogLevel::Error, kLauncherLogTarget,
               "highwater.json still unreadable; keeping marks in memory",
               J{{"error", store.error().display()}});
  // A default-constructed store, so start-up still gets an engine.
  return std::make_shared<HighWaterStore>();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Wake-up

void Wakeup::notify() {
  {
    // The permit is set under the mutex so a waiter's predicate check cannot miss it; the notify
    // happens after the mutex is released.
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  cv_.notify_all();
}

bool Wakeup::wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // Returns once the permit is set or a stop is requested; if both hold, the permit is still taken
  // and true is returned.
  cv_.wait(lock, stop, [&] { return permit_; });
  const bool got = permit_;
  // Consuming the permit makes several notifications before one wait count as one.
  permit_ = false;
  return got;
}

// ---------------------------------------------------------------------------------------
// Construction

Launcher::StateLock::StateLock(Launcher& l) : l_(l) {
  l_.state_mutex_.lock();
  // The owner is written only by the holder after locking, and compared only against the caller's
  // own id, so relaxed order suffices.
  l_.state_owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}
Launcher::StateLock::~StateLock() { unlock(); }
void Launcher::StateLock::unlock() {
  // held_ makes unlock idempotent: the destructor calls it again after an explicit unlock.
  if (!held_) return;
  held_ = false;
  l_.state_owner_.store(std::thread::id{}, std::memory_order_relaxed);
  l_.state_mutex_.unlock();
}

bool Launcher::state_lock_held_here() const {
  return state_owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

Launcher::Launcher(LauncherConfig config, std::shared_ptr<EventSink> events, std::string asset_base)
    : config_(std::move(config)), events_(std::move(events)) {
  assets_.dir = config_.assets_dir();
  assets_.base = std::move(asset_base);
  if (assets_.base.empty() || assets_.base.back() != '/') assets_.base.push_back('/');
  // A missing sink is replaced, so events_ is never null afterwards.
  if (!events_) events_ = std::make_shared<NullEventSink>();
}

std::shared_ptr<Launcher> Launcher::create(LauncherConfig config, const EngineFactory& make_engine,
                                           std::shared_ptr<EventSink> events, std::string asset_base) {
  // Plain new, because the constructor is private and std::make_shared cannot reach it.
  std::shared_ptr<Launcher> l(new Launcher(std::move(config), std::move(events), std::move(asset_base)));
  LauncherState& s = l->state_;
  // Temporaries go before any of these files is read.
  remove_writer_temporaries(l->config_);
  auto loaded = load_settings(l->config_.settings_path(), l->config_.default_library());
  s.settings = std::move(loaded.settings);
  s.saved_settings_unread = loaded.origin == SettingsOrigin::LeftInPlace;
  s.registrations = load_registrations(l->config_.games_dir());
  l->highwater_ = open_highwater(l->config_.highwater_path());
  // The engine is built only after the high-water store exists, because the factory receives it.
  l->engine_ = make_engine(l->highwater_);
  l->engine_->set_download_concurrency(engine_concurrency(s.settings.download_concurrency));
  l->engine_->set_bandwidth_limit(engine_rate_bytes(s.settings.bandwidth_limit_kbps));

  // Without a trust store the cache is not even read, and the catalog stays empty.
  if (const TrustStore* trust = l->engine_->trust()) {
    auto cached = read_catalog_cache(l->config_.catalog_cache_path());
    if (!cached)
      runtime::log(runtime::LogLevel::Warn, kLauncherLogTarget, "catalog cache refused; starting without it",
                   J{{"error", cached.error()}});
    // An error was logged above; nullopt (no file) leaves the catalog empty without a log line.
    if (cached && *cached) {
      std::vector<CatalogGame> games;
      for (auto& r : (*cached)->responses)
        std::move(r.games.begin(), r.games.end(), std::back_inserter(games));
      // Rejections were reported when the catalog was first received; not again here.
      s.catalog = verify_catalog(*trust, *l->highwater_, games, RejectionLog::Quiet);
      s.catalog.received.games = std::move(games);
      s.catalog_cache_file = (*cached)->file;
    }
  }

  for (const auto& [id, reg] : s.registrations.entries) {
    auto state = read_installed_record(reg.root);
    if (!state) {
      note_unreadable_record(s, id, state.error());
      continue;
    }
    // A missing record, or one naming another game, leaves the title not installed, silently.
    if (!*state || (*state)->game_id != id) continue;
    s.store_installed(id, reg.root, std::move(**state));
  }
  // Runs last, since it collects digests from both the catalog and the registrations just loaded.
  l->look_at_artwork();
  return l;
}

// The pump stops before any member it uses is destroyed.
Launcher::~Launcher() { stop_queue_worker(); }

std::vector<std::filesystem::path> Launcher::own_dirs() const {
  std::vector<std::filesystem::path> out{config_.data_dir, config_.local_dir};
  if (!config_.state_dir.empty()) out.push_back(config_.state_dir);
  // The instance folder is always listed; the program's folder only when its path resolves with a
  // parent.
  out.push_back(config_.instance_dir());
  if (auto exe = platform::running_program_path(); exe && exe->has_parent_path()) {
    out.push_back(exe->parent_path());
  }
  return out;
}

Settings Launcher::settings() const {
  return with_state([](const LauncherState& s) { return s.settings; });
}

void Launcher::look_at_artwork() {
  std::set<Sha256Hex> digests;
  // Digests and the change counter are taken under the lock, files are examined without it, and
  // apply receives the counter so it can tell whether the cache changed in between.
  const std::uint64_t changes = with_state([&](const LauncherState& s) {
    for (const auto& [id, game] : s.catalog.games) add_artwork_digests(game.game.doc.artwork, digests);
    for (const auto& [id, reg] : s.registrations.entries) add_artwork_digests(reg.artwork, digests);
    return s.artwork.changes();
  });
  const ArtworkLook look = launcher::look_at_artwork(assets_.dir, digests, changes);
  with_state([&](LauncherState& s) { s.artwork.apply(look); });
}

// ---------------------------------------------------------------------------------------
// Records and publishing

std::optional<GameView> Launcher::game_view(std::string_view game_id) const {
  return with_state([&](const LauncherState& s) { return launcher::game_view(s, assets_, game_id); });
}

Snapshot Launcher::snapshot() const {
  return with_state([&](const LauncherState& s) { return build_snapshot(s, assets_); });
}

void Launcher::emit_game(std::string_view game_id) {
  // Held across building and emitting so views leave in order; game_view takes the state lock
  // inside, keeping the publish-then-state order.
  std::lock_guard publish(publish_mutex_);
  if (auto v = game_view(game_id)) events_->emit_game(*v);
}

void Launcher::emit_snapshot() {
  std::lock_guard publish(publish_mutex_);
  events_->emit_snapshot(snapshot());
}

void Launcher::wake_and_publish(std::string_view game_id) {
  // The worker is woken before the publish lock is taken, so waking never waits on a slow sink.
  queue_wakeup_.notify();
  std::lock_guard publish(publish_mutex_);
  if (auto v = game_view(game_id)) events_->emit_game(*v);
  // The snapshot is emitted even when the title has no view.
  events_->emit_snapshot(snapshot());
}

// ---------------------------------------------------------------------------------------
// Queue control

std::expected<void, CommandError> Launcher::enqueue(std::string_view game_id, OperationKind kind) {
  {
    StateLock lock(*this);
    const Registration* reg = state_.registrations.find(game_id);
    // A registration is required even for an install.
    if (reg == nullptr) return std::unexpected(CommandError::of(Refusal::NotInstalled));
    if (const Operation* op = state_.operation(game_id); op != nullptr && op->started)
      return std::unexpected(CommandError::of(Refusal::OperationRunning));
    // With nothing installed, any kind is stored as Install: enqueue("x", Update) on a registered
    // but uninstalled title queues an install.
    const OperationKind stored = state_.installed_state(game_id) != nullptr ? kind : OperationKind::Install;
    state_.insert_operation(game_id, OperationRequest{reg->channel, reg->root, {}, {}, stored});
  }
  wake_and_publish(game_id);
  return {};
}

std::expected<void, CommandError> Launcher::pause(std::string_view game_id) {
  {
    StateLock lock(*this);
    Operation* op = state_.operation(game_id);
    if (op == nullptr) return std::unexpected(CommandError::of(Refusal::NothingToPause));
    // A started record without a control falls into the waiting branch: it is marked paused and
    // dequeued.
    if (op->started && op->control) {
      op->control->pause();
    } else {
      op->paused = true;
      state_.remove_from_queue(game_id);
    }
  }
  wake_and_publish(game_id);
  return {};
}

std::expected<void, CommandError> Launcher::resume(std::string_view game_id) {
  {
    StateLock lock(*this);
    Operation* op = state_.operation(game_id);
    if (op == nullptr || !op->request) return std::unexpected(CommandError::of(Refusal::NothingToResume));
    // Copied out of the record, then moved into insert_operation.
    OperationRequest copy = *op->request;
    state_.insert_operation(game_id, std::move(copy));
  }
  wake_and_publish(game_id);
  return {};
}

std::expected<void, CommandError> Launcher::cancel_operation(std::string_view game_id) {
  std::optional<std::filesystem::path> root;
  std::optional<std::string> key;
  {
    StateLock lock(*this);
    Operation* op = state_.operation(game_id);
    // Having nothing to cancel counts as success.
    if (op == nullptr) return {};
    if (op->started) {
      // A running operation is only signalled; the worker ends it and records the outcome.
      if (op->control) op->control->cancel();
      return {};
    }
    // Out of the pump's reach before the lock is released: the discard below takes time.
    state_.remove_from_queue(game_id);
    // Copied so the discard can run after the lock is released; it runs only when both a root and
    // a key exist.
    if (op->request) root = op->request->root;
    key = op->staging_key;
  }
  if (root && key) {
    EngineResult<void> discarded = guard_engine_call([&] { return engine_->discard_staging(*root, *key); });
    if (!discarded)
      runtime::log(runtime::LogLevel::Warn, kLauncherLogTarget, "could not discard staged data",
                   J{{"game", std::string(game_id)}, {"error", discarded.error().display()}});
  }
  // Finished even when the discard failed.
  finish_operation(game_id);
  return {};
}

void Launcher::finish_operation(std::string_view game_id) {
  std::optional<std::filesystem::path> recheck;
  {
    StateLock lock(*this);
    // Both the record and any queue entry go.
    state_.operations.erase(std::string(game_id));
    state_.remove_from_queue(game_id);
    if (state_.installed_state(game_id) == nullptr) {
      // Only a registered title with nothing installed is rechecked.
      if (const Registration* reg = state_.registrations.find(game_id)) recheck = reg->root;
    }
  }
  if (recheck) {
    // The folder may hold the title after all (a transaction that committed before the
    // stop); read outside the lock, decide under it.
    auto read = read_installed_record(*recheck);
    StateLock lock(*this);
    const Registration* reg = state_.registrations.find(game_id);
    // The lock was released during the read, so every condition is checked again; if any changed,
    // nothing is stored or forgotten.
    const bool still_forgettable = reg != nullptr && reg->root == *recheck &&
                                   state_.installed_state(game_id) == nullptr &&
                                   state_.operation(game_id) == nullptr;
    if (still_forgettable) {
      // Only a record naming this title keeps it; a read error, a missing file or another id
      // forgets the registration, and the result of that removal is ignored.
      if (read && *read && (*read)->game_id == game_id) {
        state_.store_installed(game_id, *recheck, std::move(**read));
      } else {
        (void)remove_registration(state_.registrations, game_id);
      }
    }
  }
  // Publishes whichever way the recheck went.
  wake_and_publish(game_id);
}

std::expected<void, CommandError> Launcher::resolve_conflicts(std::string_view game_id,
                                                              ConflictAction action) {
  if (action == ConflictAction::Cancel) return cancel_operation(game_id);
  {
    StateLock lock(*this);
    Operation* op = state_.operation(game_id);
    if (op == nullptr || !op->conflicts || !op->request)
      return std::unexpected(CommandError::of(Refusal::NothingToResolve));
    // Moved out and reset, so a second MoveAside is refused until new conflicts are recorded.
    std::vector<std::string> taken = std::move(*op->conflicts);
    op->conflicts.reset();
    OperationRequest copy = *op->request;
    // Keep what was accepted before: replacing it would let two conflicts alternate.
    std::set<std::string> keys;
    // Keys are deduplicated by path_key: displace [a] plus conflicts [a, b] gives [a, b], so
    // earlier acceptances are kept.
    for (const auto& p : copy.displace) keys.insert(path_key(p));
    for (auto& p : taken)
      if (keys.insert(path_key(p)).second) copy.displace.push_back(std::move(p));
    state_.insert_operation(game_id, std::move(copy));
  }
  wake_and_publish(game_id);
  return {};
}

bool Launcher::downloads_active() const {
  return with_state([](const LauncherState& s) {
    // A queued entry counts even before it starts.
    if (!s.queue.empty()) return true;
    return std::any_of(s.operations.begin(), s.operations.end(),
                       [](const auto& e) { return e.second.started || e.second.verifying; });
  });
}

void Launcher::notify(std::string_view title, std::string_view body) {
  // Copies the whole Settings under the state lock just to read one flag.
  if (settings().notifications) events_->notify(title, body);
}

void Launcher::queue_auto_updates() {
  std::vector<std::string> due;
  // Candidates are collected under the lock and enqueued afterwards, because enqueue takes the
  // same non-recursive mutex.
  with_state([&](const LauncherState& s) {
    for (const auto& [id, reg] : s.registrations.entries) {
      // The title's own choice overrides the global setting.
      const bool on = reg.auto_update.value_or(s.settings.auto_update_games);
      if (!on || s.operation(id) != nullptr || s.running.contains(id)) continue;
      if (pending_update(s, id)) due.push_back(id);
    }
  });
  for (const auto& id : due) {
    runtime::log(runtime::LogLevel::Info, kLauncherLogTarget, "auto-update queued", J{{"game", id}});
    (void)enqueue(id, OperationKind::Update);
  }
}

}  // namespace ravn::launcher
