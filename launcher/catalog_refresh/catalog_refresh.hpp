// Catalog refresh and the start-up task.
//
//   refresh_catalog(*launcher);                         // the command, or the loop below
//   auto task = StartupTask::start(launcher);           // recovery, worker, refresh loop
//
// A refresh fetches the origin's catalog, verifies it as a set, saves the raised
// high-water marks and only then adopts it: the state takes the verified catalog, the
// cache file `<local>/cache/catalog.json` gets the catalog as received (refused documents
// too: they are verified again at start), registrations take the catalog's names, artwork
// and categories, missing artwork is handed to the artwork task, and automatic updates are
// queued. At most one refresh runs: one asked for meanwhile returns at once.
//
// Failures never reach the caller. A failed fetch or high-water save keeps the catalog in
// use and logs WARN "catalog refresh failed; using cached catalog" (field `error`); a
// network or HTTP-status failure also marks the launcher offline. A refresh that throws
// (memory exhausted) is caught here, whoever asked for it (the page's command or the
// start-up task): the same WARN with the exception's text as `error`, the flag cleared and
// the snapshot published, so the page stops showing a refresh. A failed cache write
// logs WARN "could not write catalog cache" (field `error`) and the refresh still counts.
// A registration that cannot be written keeps its old values (the next refresh retries).
//
// Disk reads of the success path (the look at the artwork cache for the catalog's images,
// the current cache file) and the cache's serialisation happen before the state lock is
// taken; the cache file itself is written under it, so file and memory change together, and
// what the look found is recorded with the catalog. Unchanged work is skipped: a catalog equal
// to the one in use whose cache file still has the size and digest last read or written is
// neither serialised nor rewritten, and marks that highwater.json already holds are not
// saved again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "launcher/core/launcher.hpp"
#include "ravn-core/documents/documents.hpp"
#include "ravn-engine/catalog/catalog.hpp"

namespace ravn::launcher {

// One image for the artwork task.
struct ArtworkJob {
  std::string game_id;
  BlobRef blob;
  friend bool operator==(const ArtworkJob&, const ArtworkJob&) = default;
};
// Starts the download of missing images; must not wait for them.
using ArtworkStarter = std::function<void(std::vector<ArtworkJob>)>;

// The current UTC time to the second, "2024-05-01T12:00:00Z"; empty for a year outside
// 0000..9999.
std::string now_rfc3339();
std::string rfc3339(std::chrono::system_clock::time_point at);

// The cache file's text: an array of [null, catalog] pairs, two-space indent, no final
// line break; each envelope's doc text as received.
std::string catalog_cache_text(const std::vector<CatalogResponse>& received);

// The images of the accepted games, in game-id order and icon, banner, background, logo
// order, that `look` did not find as regular files.
std::vector<ArtworkJob> missing_artwork(const std::map<std::string, VerifiedGame, std::less<>>& games,
                                        const ArtworkLook& look);

// One refresh (see above). `start_artwork` receives the missing images after a success,
// when there are any; without it they are not downloaded.
void refresh_catalog(Launcher& launcher, const ArtworkStarter& start_artwork = {});

// Waits for the given time or a stop; false when stopped. Tests replace it with a fake
// clock.
using RefreshSleep = std::function<bool(std::chrono::seconds, std::stop_token)>;
// The pause between the end of one refresh and the start of the next.
inline constexpr std::chrono::seconds kRefreshInterval{900};

// The start-up task on a thread of its own: recovers every registered title and re-reads
// its installed state, starts the queue worker, then refreshes the catalog at once and
// again kRefreshInterval after each refresh returns, until stopped. A refresh that throws
// ends only its round (see above); the next round comes as usual. Destruction stops it and
// waits for the running step to end.
class StartupTask {
 public:
  static std::unique_ptr<StartupTask> start(std::shared_ptr<Launcher> launcher,
                                            ArtworkStarter start_artwork = {}, RefreshSleep sleep = {});
  ~StartupTask();
  StartupTask(const StartupTask&) = delete;
  StartupTask& operator=(const StartupTask&) = delete;

  // Asks the task to stop at its next wait and waits for it.
  void stop();

 private:
  StartupTask() = default;
  std::jthread thread_;
};

// The steps of the start-up task on the calling thread (used by StartupTask).
void run_startup(Launcher& launcher, const ArtworkStarter& start_artwork, const RefreshSleep& sleep,
                 std::stop_token stop);

}  // namespace ravn::launcher
