// The launcher: the one shared object behind the page's commands, the queue worker, the
// game watchers and the shell.
//
//   auto launcher = Launcher::create(*xdg_config(), real_engine_factory(client, trust), sink);
//   launcher->recover_and_reload();          // start-up: settle interrupted transactions
//   launcher->spawn_queue_worker();          // from now on queued operations run
//   launcher->enqueue("sample", OperationKind::Update);
//
// Locks. One state lock guards `LauncherState`; every method takes it, copies or changes
// what it needs, and releases it before it publishes, wakes the worker or calls the engine.
// The small files that mirror the state (settings.json, the registrations) are written
// while it is held, so file and memory change together. Publishing takes a second lock,
// the publish lock, across building a record and handing it to the sink, so the page never
// receives an older record after a newer one; its order is publish lock, then state lock,
// never the reverse. Nothing is emitted while the state lock is held.
//
// The queue. One worker thread (the pump) runs one operation at a time across all titles,
// in queue order: under the state lock it takes the first queued title whose record has a
// request and is neither paused nor started, and whose files are not being uninstalled
// (`LauncherState::uninstalling`), and marks it started in the same hold (so a
// pause or cancel can never fall between the choice and the start); then it runs it
// through the engine and records the outcome. A stop of the worker (destruction) pauses
// the running operation and ends the thread promptly.
//
// Publishing a title: wake the worker, emit its GameView, emit the Snapshot.
#pragma once

#include <atomic>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "launcher/config/config.hpp"
#include "launcher/core/engine_port.hpp"
#include "launcher/core/state.hpp"
#include "launcher/errors/errors.hpp"
#include "launcher/events/events.hpp"
#include "launcher/records/records.hpp"
#include "ravn-engine/catalog/catalog.hpp"

namespace ravn::launcher {

// Builds the engine once the high-water store is open (it is shared by the engine and every
// catalog verification).
using EngineFactory = std::function<std::shared_ptr<EnginePort>(std::shared_ptr<HighWaterStore>)>;

// What writing one shortcut file needs.
struct ShortcutRequest {
  std::string game_id;
  std::string name;
  std::filesystem::path target;  // the game's executable
  ShortcutLocation location = ShortcutLocation::Desktop;
  std::optional<std::filesystem::path> icon;  // the title's cached icon artwork, when there is one
};
// Writes one shortcut file; the created path or the failure's text. Supplied by the shell.
using ShortcutWriter =
    std::function<std::expected<std::filesystem::path, std::string>(const ShortcutRequest&)>;

// Waits for a started game to end; the outcome in its debug form (exit status or the
// wait's error). Supplied by whoever started the process.
using ExitWaiter = std::function<std::string()>;

enum class ConflictAction : std::uint8_t { Cancel, MoveAside };

// A single-permit wake-up: a notification while nobody waits is kept; several count as one.
class Wakeup {
 public:
  void notify();
  // Waits for a permit or a stop request; true when a permit was taken.
  bool wait(std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool permit_ = false;
};

// The largest catalog cache read at start. The cache holds a catalog that passed the
// catalog's caps (kCatalogBodyCap, kMaxCatalogTitles, kMaxCatalogChannels), written in its
// own layout: its texts are at most the body's bytes (the body holds them escaped at least
// as long), and its layout adds at most the bytes below per title and per channel entry.
// So every cache a refresh writes is read back.
inline constexpr std::uint64_t kCatalogCacheLayoutPerTitle = 512;
inline constexpr std::uint64_t kCatalogCacheLayoutPerChannel = 640;
inline constexpr std::uint64_t kMaxCatalogCacheBytes = kCatalogBodyCap +
                                                       kMaxCatalogTitles * kCatalogCacheLayoutPerTitle +
                                                       kMaxCatalogChannels * kCatalogCacheLayoutPerChannel;

class Launcher : public std::enable_shared_from_this<Launcher> {
 public:
  // First removes the temporary files that writers killed mid-write left beside the
  // launcher's own files (".{name}.{pid}.tmp" of settings.json, trust/highwater.json,
  // games/<gameId>.json, cache/catalog.json and cache/assets/<sha256>, of another process
  // id): the caller holds the single-instance guard, so no other process is writing them.
  // A link at such a name is removed as itself; any other name is left alone. Then reads
  // settings.json (load_settings; one left unread in its place sets
  // LauncherState::saved_settings_unread), the registrations, highwater.json (an unreadable one is moved
  // aside as highwater.corrupt with ERROR "highwater.json unreadable; moving it aside"),
  // builds the engine with the clamped concurrency and the limiter rate, reads and
  // re-verifies the catalog cache (none: empty catalog; one that is larger than
  // kMaxCatalogCacheBytes, unreadable or not of the cache's form: empty catalog and WARN
  // "catalog cache refused; starting without it" with field `error`), and reads each
  // registered title's installed.json (missing or of another game: not installed;
  // unreadable, a FIFO, a link or larger than the engine reads: not installed, with the
  // read's error in an operation record of the title and WARN "installed record
  // unreadable" with `game` and `error`), then looks at the artwork cache
  // (look_at_artwork). Settings, registrations, highwater.json and the catalog cache are
  // each opened once without waiting, a link followed to what it names (platform::read_file):
  // what that open holds that is not a regular file (a FIFO is never waited on), or a file
  // above that file's limit (kMaxSettingsBytes, kMaxRegistrationBytes,
  // kMaxHighWaterFileBytes, kMaxCatalogCacheBytes, refused before it is read), is that
  // file's unreadable case above. Never fails, whatever one title's files hold; publishes nothing;
  // starts nothing.
  static std::shared_ptr<Launcher> create(LauncherConfig config, const EngineFactory& make_engine,
                                          std::shared_ptr<EventSink> events,
                                          std::string asset_base = "http://ravn-asset.localhost/");
  ~Launcher();
  Launcher(const Launcher&) = delete;
  Launcher& operator=(const Launcher&) = delete;

  const LauncherConfig& config() const { return config_; }
  EnginePort& engine() { return *engine_; }
  const std::shared_ptr<HighWaterStore>& highwater() const { return highwater_; }
  EventSink& events() { return *events_; }
  const AssetPlace& assets() const { return assets_; }

  // data_dir, local_dir, state_dir (the logs) when known, the single-instance folder
  // (`LauncherConfig::instance_dir`: its lock files and socket) and, when known, the folder
  // of the launcher's own program.
  std::vector<std::filesystem::path> own_dirs() const;
  Settings settings() const;

  // Runs `f` on the state under the state lock. `f` must not publish, call the engine or
  // call back into the launcher.
  template <class F>
  decltype(auto) with_state(F&& f) {
    StateLock lock(*this);
    return std::forward<F>(f)(state_);
  }
  template <class F>
  decltype(auto) with_state(F&& f) const {
    StateLock lock(const_cast<Launcher&>(*this));
    return std::forward<F>(f)(static_cast<const LauncherState&>(state_));
  }
  // True when the calling thread holds the state lock (for the recording sink of tests).
  bool state_lock_held_here() const;

  // ---- Records and publishing
  std::optional<GameView> game_view(std::string_view game_id) const;
  Snapshot snapshot() const;
  // Builds and emits the title's view (nothing for a title without one).
  void emit_game(std::string_view game_id);
  // Builds and emits the snapshot.
  void emit_snapshot();
  // Wake the worker, emit the title's view, emit the snapshot.
  void wake_and_publish(std::string_view game_id);
  // Wakes the queue worker only (a verification that ended may free a queued operation).
  void wake_worker() { queue_wakeup_.notify(); }

  // ---- The artwork cache (which images it holds, as the views offer them)
  // Looks, without the state lock, at the file of every image the catalog and the
  // registrations list, and records what it found unless an image was stored or removed
  // meanwhile (see CachedArtwork). Publishes nothing.
  void look_at_artwork();

  // ---- Queue control (refusals are CommandErrors; nothing is published on a refusal)
  // Update or repair of a registered title (an install when nothing is installed): request
  // rebuilt from the registration. not_installed without a registration; busy while its
  // operation runs.
  std::expected<void, CommandError> enqueue(std::string_view game_id, OperationKind kind);
  // A running operation is asked to pause (it stays started until the worker stops it);
  // a waiting one is marked paused and leaves the queue. idle without a record.
  std::expected<void, CommandError> pause(std::string_view game_id);
  // Re-queues the record's own request (also after a failure or conflicts). idle without a
  // record or request.
  std::expected<void, CommandError> resume(std::string_view game_id);
  // A running operation is asked to cancel; a waiting one is taken out of the queue at
  // once, its staged downloads discarded (a failure logs WARN "could not discard staged
  // data"), then finished. Nothing to cancel is success.
  std::expected<void, CommandError> cancel_operation(std::string_view game_id);
  // Removes the record and queue entry; when nothing is installed, re-reads the folder's
  // installed.json and keeps the title if it names it, else forgets the registration and
  // deletes its file. Publishes.
  void finish_operation(std::string_view game_id);
  // MoveAside re-queues a record stopped on conflicts with those paths added (by path key)
  // to the ones already accepted; idle "Nothing to resolve." without such a record. Cancel
  // is cancel_operation.
  std::expected<void, CommandError> resolve_conflicts(std::string_view game_id, ConflictAction action);
  // True while anything is queued, running or being verified.
  bool downloads_active() const;
  // A desktop notification, when the notifications setting is on.
  void notify(std::string_view title, std::string_view body);
  // Queues an update, in game-id order, for every title with automatic updates on (its own
  // choice, else the setting), no record, not running, and a pending update; INFO
  // "auto-update queued" for each.
  void queue_auto_updates();

  // ---- The worker
  // Starts the pump thread once; later calls do nothing.
  void spawn_queue_worker();
  // True from spawn_queue_worker until stop_queue_worker.
  bool queue_worker_running();
  // Stops the pump: pauses the running operation, ends the thread and waits for it.
  void stop_queue_worker();
  // Called on the pump's thread each time it has found nothing to run, just before it waits
  // for a wake-up: whatever changes after the call reaches the pump only through a wake-up.
  // Tests use it to know that the worker sleeps.
  void set_worker_idle_hook(std::function<void()> hook);
  // Runs one queued operation of the title now, on the calling thread, when its record
  // exists, has a request, and is neither paused nor started, and the title is not being
  // uninstalled; returns quietly otherwise.
  void run_operation(std::string_view game_id);
  // The progress callbacks handed to the engine for a title.
  ProgressCallback progress_sink(std::string game_id);
  VerifyProgress verify_progress_sink(std::string game_id);
  // Writes the shortcut files of finished installs (none set: shortcuts are skipped).
  void set_shortcut_writer(ShortcutWriter writer);
  // Writes one shortcut and records its path in the title's registration.
  std::expected<std::filesystem::path, std::string> create_shortcuts(const ShortcutRequest& request);

  // ---- Start-up and running games
  // For every registered title in game-id order: settle an interrupted transaction (WARN
  // "recovered interrupted transaction" with `game` and `outcome` when a journal was
  // finished; ERROR "recovery failed; will retry before the next operation" with `game`
  // and `error` when it failed), then reload_installed. Publishes the snapshot once at the
  // end.
  void recover_and_reload();
  // Re-reads the title's installed.json: a record of the title replaces its installed
  // state; a missing file or a record of another title removes it; an unreadable one
  // removes it and records the error as `create` does (when the title has no operation
  // record yet). Nothing changes when the registration is gone or names another folder by
  // the time of the store.
  void reload_installed(std::string_view game_id);
  // Marks the title running with the process id and starts its exit watcher on a thread of
  // its own. When the thread cannot be started, the title leaves `running` again and ERROR
  // "could not watch game" is logged.
  void start_exit_watcher(std::string game_id, std::uint32_t pid, ExitWaiter wait);

 private:
  Launcher(LauncherConfig config, std::shared_ptr<EventSink> events, std::string asset_base);

  // read_installed_state of the folder; an exception escaping it becomes the engine's
  // "worker panicked" failure, so no title's record can stop a caller.
  static EngineResult<std::optional<InstalledState>> read_installed_record(const std::filesystem::path& root);
  // installed_unreadable with the error, and its WARN line when the record was made.
  static void note_unreadable_record(LauncherState& s, std::string_view game_id, const EngineError& error);

  // The state lock, remembering its holder so tests can see a publish under it.
  class StateLock {
   public:
    explicit StateLock(Launcher& l);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    void unlock();

   private:
    Launcher& l_;
    bool held_ = true;
  };

  struct Started {
    std::string game_id;
    OperationControl control;
    OperationRequest request;
    std::optional<InstalledState> installed;
  };
  // Marks the record started (fresh control, no error, zero progress in phase checking).
  Started mark_started(std::string_view game_id, Operation& op);
  std::optional<Started> pick_next();
  void run_started(Started run);
  void end_run(const Started& run, EngineResult<InstalledState> outcome);
  void pump(std::stop_token stop);
  void watch_game_exit(std::string game_id, ExitWaiter wait);

  LauncherConfig config_;
  AssetPlace assets_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<HighWaterStore> highwater_;
  std::shared_ptr<EnginePort> engine_;

  mutable std::mutex state_mutex_;
  std::atomic<std::thread::id> state_owner_{};
  LauncherState state_;

  std::mutex publish_mutex_;
  Wakeup queue_wakeup_;

  std::mutex worker_mutex_;  // guards starting and stopping the pump, and the idle hook
  std::jthread pump_thread_;
  std::function<void()> idle_hook_;

  std::mutex shortcut_mutex_;
  ShortcutWriter shortcut_writer_;
};

}  // namespace ravn::launcher
