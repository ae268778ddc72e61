// engine: the one object through which the launcher works on install folders and asks
// for releases.
//
//   auto engine = std::make_shared<Engine>(std::move(client), std::move(trust), highwater,
//                                          DownloadOptions{}, Version::parse(kLauncherVersion).value());
//   engine->set_bandwidth_limit_kbps(settings.bandwidth_limit_kbps);   // any time, any thread
//   engine->set_download_concurrency(settings.download_concurrency);   // clamped into 1..=16
//
//   // install, update or repair one title (on the operation worker's thread)
//   auto release = engine->resolve_release("demo", "stable", installed_or_null);
//   OperationControl control;                       // keep a copy for pause and cancel
//   auto outcome = engine->install_release(InstallJob{.root = folder, .release = std::move(*release)},
//                                          control, [](const Progress& p) { ... });
//
// Run-time model (see ravn-engine/runtime): an "asynchronous" engine call is a blocking call
// made on the caller's own worker thread. Every step that touches an install folder runs as
// one job on the blocking-work pool through `Engine::run_blocking`; a step that throws ends
// its operation with Integrity "worker panicked: {}" instead of taking the process down.
//
// The engine holds no per-install state: each operation opens, locks and reads its folder
// itself. Everything in the engine is read-only after construction except the limiter's
// rate and the download concurrency (atomics the launcher may change while an install runs;
// a download phase reads the concurrency once, when it starts) and the test seams, which are
// set before the engine is shared.
//
// Failures of each call are listed where it is declared; every one is an EngineError value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/process/process.hpp"
#include "ravn-core/documents/documents.hpp"
#include "ravn-core/manifest/manifest.hpp"
#include "ravn-core/semver/semver.hpp"
#include "ravn-core/sign/sign.hpp"
#include "ravn-engine/catalog/catalog.hpp"
#include "ravn-engine/control/control.hpp"
#include "ravn-engine/download/download.hpp"
#include "ravn-engine/error/engine_error.hpp"
#include "ravn-engine/http/distribution_client.hpp"
#include "ravn-engine/journal/journal.hpp"
#include "ravn-engine/lock/install_lock.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn {

// The running launcher's own version text.
inline constexpr std::string_view kLauncherVersion = "0.1.5";
// The most blobs downloaded at once, whatever the settings say.
inline constexpr std::uint64_t kMaxDownloadConcurrency = 16;

// ---------------------------------------------------------------------------------------
// Records of one install, update or repair

// The numbers are the values the launcher stores.
enum class OperationKind : std::uint8_t { Install = 0, Update = 1, Repair = 2 };

// A verified release, as the release fetch returns it and the commit installs it.
struct ReleaseBundle {
  std::string game_id;           // the pointer document's game id
  std::string channel;           // the pointer document's channel (the request URL names none)
  VerifiedManifest manifest;     // parsed manifest, digest and exact bytes, signing key id
  Signature signature;           // the detached signature, stored beside the installed manifest
  std::uint64_t generation = 0;  // the pointer document's generation

  friend bool operator==(const ReleaseBundle&, const ReleaseBundle&) = default;
};

// The input of `Engine::install_release`.
struct InstallJob {
  std::filesystem::path root;  // the install folder, absolute
  ReleaseBundle release;
  std::vector<std::string> accepted;  // conflicts the user agreed to have moved aside
  CrashHook crash_hook;               // journal crash checkpoints (tests); none by default
  OperationKind kind = OperationKind::Install;
};

// The result of `Engine::install_release`.
struct InstallOutcome {
  InstalledState installed;                            // the installed state afterwards
  std::vector<std::string> adopted;                    // existing files taken over as they were
  std::optional<std::filesystem::path> displaced_dir;  // .ravn/displaced/{txn}, when items were moved aside
  std::uint64_t files_fetched = 0;                     // entries of the download list

  friend bool operator==(const InstallOutcome&, const InstallOutcome&) = default;
};

// ---------------------------------------------------------------------------------------
// Install-folder scan

// The comparison of an install folder with a release and the installed state. Release
// paths are as the release writes them, installed paths as the installed state writes them.
struct FolderScan {
  std::vector<std::string> unchanged;          // managed files already holding the release's content
  std::vector<std::string> adopted;            // unmanaged files that already hold it
  std::vector<FileEntry> to_fetch;             // release files to download, in manifest order
  std::vector<std::string> obsolete;           // dropped managed files still as installed
  std::vector<std::string> obsolete_modified;  // dropped managed files changed since
  std::vector<std::string> conflicts;          // items in the way; one per key, in key order
  std::uint64_t fetch_bytes = 0;               // sizes of the distinct digests of to_fetch
  std::uint64_t total_bytes = 0;               // the release's total_size

  friend bool operator==(const FolderScan&, const FolderScan&) = default;
};

// path_key of every file of the installed state -> that entry (the later of two entries
// with one key). The entries are borrowed from `state`.
std::unordered_map<std::string, const FileEntry*> case_folded_index(const InstalledState& state);

// Compares `root` with `release` and the installed state. Reads metadata and hashes a file
// only where sizes match and the digest is in doubt (always for a repair); changes nothing.
// A FIFO, socket or device is never opened: at a release path it counts as a file with
// other content (to fetch; a conflict when unmanaged), at a dropped path as changed.
// Failures: UnsafeLocation "{} is a symbolic link or junction" (the relative path of a link
// met anywhere the scan looks); the errors of fsx::safe_join (Core), metadata reads and
// hashing (Io at the path). The caller holds the install lock.
EngineResult<FolderScan> scan_install_folder(const std::filesystem::path& root,
                                             const std::optional<InstalledState>& installed,
                                             const ReleaseManifest& release, OperationKind kind);

// ---------------------------------------------------------------------------------------
// Transaction planning

// The journal operations for a scan: displaces (accepted conflicts, then changed files the
// release drops), removes (dropped files still as installed), replaces, then adds (each
// folder to create listed once, in the first add that needs it). `staging_key` is the
// release's build id. Reads metadata only. Failures: fsx::safe_join's (Core) and Io from
// metadata reads.
EngineResult<std::vector<Op>> plan_transaction(const std::filesystem::path& root, const FolderScan& scan,
                                               std::span<const std::string> accepted, std::string_view txn,
                                               std::string_view staging_key);

// One step over the scan's conflict paths: from `position` on, the first path whose
// path_key is not in `accepted_keys` (a copy), leaving `position` after it; none at the end.
std::optional<std::string> next_unaccepted_conflict(std::span<const std::string> conflicts,
                                                    std::size_t& position,
                                                    const std::unordered_set<std::string>& accepted_keys);

// ---------------------------------------------------------------------------------------
// Progress of the download phase

// The smoothing state of one download phase's progress tick.
struct SpeedMeter {
  std::uint64_t last_bytes = 0;  // bytes received at the last tick
  double speed = 0.0;            // bytes per second
  std::chrono::steady_clock::time_point last_tick;
};

// The counter values one tick reads (each read on its own; they may be from slightly
// different moments).
struct CounterValues {
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t bytes_received = 0;  // over the network only (DownloadCounters::bytes_received)
};

// One tick: folds the bytes received since the last tick into the smoothed speed (time
// constant about five seconds; a speed of exactly zero takes the next sample whole; bytes
// restored from disk on a resume count as done, never as speed) and returns the
// downloading report with the speed truncated and saturated to whole bytes per second and
// the time left at that speed.
Progress progress_tick(SpeedMeter& meter, std::chrono::steady_clock::time_point now,
                       const CounterValues& counters);

// The interval of the progress tick.
inline constexpr std::chrono::milliseconds kProgressTick{250};

// ---------------------------------------------------------------------------------------
// Test seams

// A snapshot of the running processes with their executables, or the reason none could be
// taken (platform::list_processes by default; tests inject a fixed list or a failure).
using ProcessLister = platform::ProcessSnapshot;
// Bytes available to this user on the volume of a path (fsx::available_space's contract).
using SpaceQuery = std::function<EngineResult<std::uint64_t>(const std::filesystem::path&)>;
// Called by a launch between the check of the executable and its start, with the
// executable's path (tests change the folder there).
using BeforeGameStart = std::function<void(const std::filesystem::path& executable)>;

// ---------------------------------------------------------------------------------------
// Verify, launch, uninstall and the install probe: their results

// What `Engine::verify` found. Both lists follow the order of the installed state's files
// and write each path as the record does.
struct VerifyReport {
  std::vector<std::string> missing;  // absent, a folder, or a link at the file's place
  std::vector<std::string> damaged;  // another size, or the recorded size and another digest
  std::uint64_t file_count = 0;      // files examined: every file of the record

  friend bool operator==(const VerifyReport&, const VerifyReport&) = default;
};

// Progress of a verify: (bytes examined so far, total bytes), by recorded sizes, called on
// the worker thread after every file.
using VerifyProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// What `Engine::uninstall` did.
struct UninstallReport {
  std::vector<std::string> kept;  // managed files left because they changed (record order)
  std::vector<std::string>
      remaining;  // names left directly in the root, byte order; empty once the root is gone
  std::optional<std::filesystem::path> displaced_to;  // where earlier displaced items went
  std::uint64_t removed = 0;                          // managed files deleted

  friend bool operator==(const UninstallReport&, const UninstallReport&) = default;
};

// The folder name displaced items are moved to by an uninstall; when taken, the first free
// "{name} ({n})" with n = 2, 3, ...
inline constexpr std::string_view kUninstallDisplacedName = "RavnLauncher displaced files";

// What a candidate install folder holds (`Engine::plan_install`).
struct InstallProbe {
  std::optional<InstalledState> installed;  // installed.json, when there is one
  bool journal_pending = false;             // .ravn/journal.json exists (an interrupted transaction)
  bool folder_empty = false;                // the folder is missing or has no entries

  friend bool operator==(const InstallProbe&, const InstallProbe&) = default;
};

// The state files of an install as stored (`Engine::read_installed`); nothing is verified.
struct InstalledRecords {
  std::optional<InstalledState> state;        // installed.json
  std::optional<InstalledManifest> manifest;  // manifest.json and its signature, when both read
};

// ---------------------------------------------------------------------------------------
// The engine

class Engine;

// What the open step hands back: the held lock, what is installed and the scan.
struct OpenedInstall {
  InstallLock lock;
  std::optional<InstalledState> installed;
  FolderScan scan;
};

class Engine {
 public:
  // Takes the client, trust store and high-water store, keeps `options` as given, makes a
  // new unlimited limiter and starts the download concurrency at `options.concurrency`.
  Engine(DistributionClient client, TrustStore trust, std::shared_ptr<HighWaterStore> highwater,
         DownloadOptions options, Version launcher_version);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const DistributionClient& client() const { return client_; }
  const TrustStore& trust() const { return trust_; }
  HighWaterStore& highwater() const { return *highwater_; }
  const std::shared_ptr<HighWaterStore>& highwater_handle() const { return highwater_; }
  const DownloadOptions& options() const { return options_; }
  const Version& launcher_version() const { return launcher_version_; }
  BandwidthLimiter& limiter() const { return *limiter_; }
  const std::shared_ptr<BandwidthLimiter>& limiter_handle() const { return limiter_; }

  // Blobs downloaded at once; a running download phase follows a change (0 acts as 1).
  std::uint64_t concurrency() const { return concurrency_.load(std::memory_order_relaxed); }
  void set_concurrency(std::uint64_t value) { concurrency_.store(value, std::memory_order_relaxed); }
  // The launcher's settings: `kbps` x 1024 bytes per second (0 unlimited; saturates instead
  // of wrapping), and the concurrency clamped into 1..=16.
  void set_bandwidth_limit_kbps(std::uint64_t kbps) const;
  void set_download_concurrency(std::uint64_t value);
  // The options a download phase hands its driver: the retry settings as received with the
  // concurrency as it stands.
  DownloadOptions download_options() const;

  // Test seams; set them before the engine is shared. By default the system's process list,
  // fsx::available_space and no call before a game starts.
  void set_process_lister(ProcessLister lister) { process_lister_ = std::move(lister); }
  const ProcessLister& process_lister() const { return process_lister_; }
  void set_space_query(SpaceQuery query) { space_query_ = std::move(query); }
  void set_before_game_start(BeforeGameStart hook) { before_game_start_ = std::move(hook); }
  EngineResult<std::uint64_t> available_space(const std::filesystem::path& path) const;

  // Runs one blocking step on the blocking-work pool and waits for it. The step's own result
  // passes through; a step that throws (or that the pool drops) is Integrity
  // "worker panicked: {}" with the pool's description.
  template <class F>
  static auto run_blocking(F&& step) -> std::invoke_result_t<std::decay_t<F>&> {
    auto result = runtime::run_blocking(std::forward<F>(step));
    if (!result) return std::unexpected(worker_panicked(result.error()));
    return std::move(*result);
  }
  static EngineError worker_panicked(const runtime::JobFailure& failure);

  // LauncherTooOld with the required version's text when the manifest's
  // min_launcher_version ranks above this launcher's version (build metadata counts last).
  EngineResult<void> check_launcher_version(const ReleaseManifest& manifest) const;

  // ---- Releases ----

  // The channel's current release from the live catalog: fetches the catalog, takes the
  // first title and channel with exactly these ids, verifies the channel's pointer, records
  // and saves its high-water mark, then `fetch_release`. Failures: the catalog request's
  // (Network, NotFound, Http); NotFound for a missing title, channel or pointer; Core for the
  // pointer's verification and a refused mark; Io from saving the store; fetch_release's.
  // With a `control`, its requests stop when it does: Paused or Cancelled (its stop_error)
  // as soon as a wait for the server sees it stopped, and whatever else a request ended
  // with once it is stopped (a pause or cancel outranks the failure it cut short). A control
  // already stopped ends it before the first request.
  EngineResult<ReleaseBundle> resolve_release(std::string_view game_id, std::string_view channel,
                                              const InstalledState* installed,
                                              const OperationControl* control = nullptr) const;

  // The release a verified pointer names: refuses a rollback of the installed build before
  // any request, fetches the manifest by build id, verifies it against the pointer and the
  // trust store, and checks the launcher version. Failures: Core (GenerationRollback,
  // UnauthorizedDowngrade, Malformed "envelope doc is not base64: {}", the manifest's
  // verification errors); the request's (Network, NotFound, Http); LauncherTooOld. Writes
  // nothing. A `control` stops the request as for resolve_release.
  EngineResult<ReleaseBundle> fetch_release(const PointerDoc& pointer, const InstalledState* installed,
                                            const OperationControl* control = nullptr) const;

  // ---- Install, update and repair ----

  // Brings `job.root` to `job.release` in one journaled transaction: checks the launcher
  // version (before any report), reports "checking", opens the folder (lock, recovery,
  // installed state, game id, running game, scan), refuses unaccepted conflicts, returns at
  // once when the folder already holds the release on the same channel, checks free space,
  // downloads into staging with a report every 250 ms, reports "committing" and commits.
  // Failures: LauncherTooOld; the open step's (Io, UnsafeLocation, Busy, WrongGame,
  // GameRunning, recovery, read and scan errors); Conflicts (the unaccepted paths);
  // InsufficientSpace, from the free-space check and also when a download's write or copy
  // finds the volume or the quota full (Io of kind DiskFull, tried once: space_for_download's
  // figures at that moment when `available` < `needed`; that Io when they show room or
  // cannot be had); the downloads' (Cancelled —
  // after the build's staging folder is removed, or the removal's error —, Paused, Network,
  // Http, NotFound, Integrity, Io); the
  // commit's (GameRunning, Io, the journal's); Integrity "worker panicked: {}". The lock is
  // released on every path. Stop requests after the committing report have no effect.
  EngineResult<InstallOutcome> install_release(InstallJob job, const OperationControl& control,
                                               const ProgressCallback& progress) const;

  // Start-up recovery of one install folder, run on the blocking-work pool: none without a
  // journal (the lock taken only to remove killed writers' temporary files, when there are
  // some and it is free); otherwise the lock (Busy), the recovery and its outcome.
  EngineResult<std::optional<RecoveryOutcome>> recover_interrupted(const std::filesystem::path& root) const;

  // ---- Processes ----
  // Ids of the processes whose executable lies in `root` (see process.cpp); never fails.
  std::vector<std::uint32_t> find_game_processes(const std::filesystem::path& root) const;
  // GameRunning when find_game_processes finds any.
  EngineResult<void> ensure_not_running(const std::filesystem::path& root) const;

  // ---- Verify, launch, uninstall, probe ----
  //
  // Verify, launch and uninstall take the id of the title the caller expects in `root` and
  // refuse a folder whose installed.json names another one (WrongGame with the id found),
  // so a moved or reused folder never has another title's files started or deleted. Each
  // holds the install lock for its one blocking step and first settles an interrupted
  // transaction. Common failures: Busy (lock held elsewhere); Io at the state folder or the
  // lock file; the recovery's errors; Io at installed.json when it cannot be read or
  // parsed; NotInstalled without installed.json; WrongGame; Integrity "worker panicked: {}".
  //
  // Every managed file is looked at the same way: its path joined onto the root by the
  // path rules (Core on a path the rules refuse), its parent folder checked to lie inside
  // the root with no link on the way (UnsafeLocation), and its own entry read without
  // following it, so a link standing at a managed file's place is classified, not followed.

  // Checks every file of the installed state against its recorded size and digest; a file
  // of the recorded size is hashed. Missing or damaged files are reported, not failures.
  // Failures besides the common ones: the path checks, Io reading metadata or hashing.
  EngineResult<VerifyReport> verify(const std::filesystem::path& root, std::string_view game_id,
                                    VerifyProgress progress = {}) const;

  // Starts the installed game: checks the recorded executable and launch arguments (Core),
  // requires the executable to be a managed file (Integrity "executable is not a managed
  // file"), hashes it (Integrity "the game executable was modified; repair the game" on
  // another size or digest, also for a link or folder at its place), sets the owner's
  // execute bit, and starts that same open file (not what its name leads to by then) with
  // the recorded arguments in the folder that holds it.
  // Failures besides the common ones: the path checks; Io at the executable from hashing,
  // the mode change or the start. The lock is released once the game runs.
  EngineResult<platform::Process> launch(const std::filesystem::path& root, std::string_view game_id) const;

  // Deletes the managed files that still hold their recorded content, keeps the changed
  // ones, moves earlier displaced items out of the state folder into a visible folder in
  // the root, deletes the state folder and the folders that became empty, and the root
  // when nothing is left in it. A folder of a managed file already gone (deleted by hand or
  // by an earlier uninstall) counts too: it goes when it is empty, with the empty folders
  // above it. The user's own items are never touched.
  // Failures besides the common ones: GameRunning (before anything is touched); the path
  // checks; Io at a file, a folder or the state folder. A failure leaves what was done so
  // far; installed.json is the last entry of the state folder deleted (the lock file
  // aside), so a second uninstall after a failure or a kill anywhere before completes the
  // job.
  EngineResult<UninstallReport> uninstall(const std::filesystem::path& root, std::string_view game_id) const;

  // What a candidate folder holds, without the lock and without writing anything. The state
  // files are read as read_installed_state reads them and looked at through the root's
  // descriptor, never through a link and never waiting on a FIFO.
  // Failures: Io at installed.json (unreadable or malformed, a link on the way or at the
  // file, no regular file, over the limit), at the journal path (its metadata; UnsafeLocation
  // for a link on its way) or at the folder (a listing failure other than absence).
  EngineResult<InstallProbe> plan_install(const std::filesystem::path& folder) const;

  // installed.json and the stored manifest with its signature, without the lock and without
  // checking the signature, read as read_installed_state and read_installed_manifest read
  // them (a stored manifest that is no regular file of the install within the limit is
  // none). Failures: Io at installed.json; Core for a signature file that does not parse.
  EngineResult<InstalledRecords> read_installed(const std::filesystem::path& root) const;

  // Deletes `.ravn/staging/{staging_key}` (missing is fine) under the install lock.
  // Failures: Busy; Io at the state folder or lock file; UnsafeLocation for a bad key; Io
  // from the removal (what could not be deleted stays for a later resume).
  EngineResult<void> discard_staging(const std::filesystem::path& root, std::string_view staging_key) const;

 private:
  // Runs the download driver over the scan's list, reporting progress every tick until it
  // ends; the driver's result (a driver that throws is Integrity "worker panicked: {}").
  EngineResult<void> download_phase(const InstallJob& job, const FolderScan& scan, DownloadCounters& counters,
                                    const OperationControl& control, const ProgressCallback& progress) const;

  DistributionClient client_;
  DownloadOptions options_;
  Version launcher_version_;
  std::shared_ptr<HighWaterStore> highwater_;
  std::shared_ptr<BandwidthLimiter> limiter_;
  TrustStore trust_;
  std::atomic<std::uint64_t> concurrency_;
  ProcessLister process_lister_;
  SpaceQuery space_query_;
  BeforeGameStart before_game_start_;
};

// LauncherTooOld with the required version's text when `manifest.min_launcher_version`
// ranks above `launcher` in the total version order.
EngineResult<void> check_launcher_version(const Version& launcher, const ReleaseManifest& manifest);

// ---------------------------------------------------------------------------------------
// Blocking steps of the install operation (each run through Engine::run_blocking)

// Creates the root (Io at the root), refuses a link at or below it (UnsafeLocation), takes
// the lock (Busy), settles an interrupted transaction, reads the installed state, refuses
// another title (WrongGame with the id found) and a running game (GameRunning), and scans.
// Every failure after the lock releases it.
EngineResult<OpenedInstall> open_install_step(const Engine& engine, const std::filesystem::path& root,
                                              std::string_view game_id, const ReleaseManifest& manifest,
                                              const CrashHook& crash_hook, OperationKind kind);

// What the rest of the download needs and what the volume has: `needed` = rest + rest / 20 +
// 64 MiB with `rest` the bytes still to download (each digest once; a staged file of the
// right length counts as done, a part file by its length up to the entry's size), and
// `available` the space query's free bytes. UnsafeLocation for a bad staging path
// component; Io from metadata reads and the space query. Writes nothing.
EngineResult<EngineError::InsufficientSpace> space_for_download(const Engine& engine,
                                                                const std::filesystem::path& root,
                                                                std::span<const FileEntry> to_fetch,
                                                                std::string_view staging_key);
// The free-space check before the downloads: InsufficientSpace with space_for_download's
// figures when `available` < `needed`; its failures otherwise.
EngineResult<void> prepare_staging_step(const Engine& engine, const std::filesystem::path& root,
                                        std::span<const FileEntry> to_fetch, std::string_view staging_key);
// The free-space margin on top of the bytes still to download (plus one twentieth of them).
inline constexpr std::uint64_t kFreeSpaceMargin = 64ull * 1024 * 1024;

// Removes `.ravn/staging/{key}` (missing is fine), reached from the install folder without
// following a link: a link at `.ravn` or `.ravn/staging` is UnsafeLocation "{} is a symbolic
// link or junction" and nothing is removed; the key's folder itself, when a link, is removed
// as itself. UnsafeLocation for a bad key; Io.
EngineResult<void> cleanup_staging_step(const std::filesystem::path& root, std::string_view staging_key);

// The installed state a commit writes: the release's identity, files and launch settings
// with this channel, generation and manifest digest, installed now.
InstalledState installed_state_for(const ReleaseManifest& manifest, std::string_view channel,
                                   std::uint64_t generation, const Sha256Hex& manifest_sha256);

// Turns a fully staged release into the installed one: refuses a running game, writes the
// three next-state files, plans the operations, makes the staged files durable and commits
// under the journal. `installed` is the state the open step read under the lock the caller
// still holds; `accepted` are the scan's conflicts the user accepted, in scan order.
// Failures: GameRunning (nothing written); Io from the next-state writes, the plan or the
// durability step (the folder keeps its build); the journal's.
EngineResult<InstallOutcome> commit_step(const Engine& engine, const std::filesystem::path& root,
                                         const ReleaseBundle& release,
                                         const std::optional<InstalledState>& installed,
                                         const FolderScan& scan, std::span<const std::string> accepted,
                                         const CrashHook& crash_hook);

}  // namespace ravn
