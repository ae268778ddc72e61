#include "launcher/catalog_refresh/catalog_refresh.hpp"

#include <ctime>
#include <functional>

#include "platform/fs/fs.hpp"
#include "ravn-core/fatal/fatal.hpp"
#include "ravn-core/highwater/highwater.hpp"
#include "ravn-engine/fsx/fsx.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher {

namespace {
using J = nlohmann::ordered_json;

void warn(std::string_view message, const EngineError& error) {
  runtime::log(runtime::LogLevel::Warn, kLauncherLogTarget, message, J{{"error", error.display()}});
}

bool clears_online(const EngineError& error) {
  return error.is<EngineError::Network>() || error.is<EngineError::Http>();
}

// Saves the marks unless the file already holds them. Marks only rise and every save
// writes a copy taken at its own time, so a file equal to the current marks stays at least
// as high whatever is saved after it. With no file there is nothing to compare; otherwise
// the copy of the marks is dropped before the file is hashed, a piece at a time, beside
// their text: at the title cap each of the three is tens of megabytes.
EngineResult<void> save_marks(HighWaterStore& store) {
  if (!store.path()) return store.save();
  auto info = platform::status(*store.path());
  if (info && info->is_file()) {
    const std::string text = highwater_file_text(store.snapshot());
    if (info->size == text.size()) {
      auto on_disk = fsx::sha256_file(*store.path());
      if (on_disk && *on_disk == fsx::FileDigest{sha256_of(std::string_view(text)), text.size()}) return {};
    }
  }
  return store.save();
}
}  // namespace

std::string rfc3339(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(at));
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return {};
  const long year = static_cast<long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) return {};
  char buf[32];
  const int n = std::snprintf(buf, sizeof buf, "%04ld-%02d-%02dT%02d:%02d:%02dZ", year, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n != 20) return {};
  return std::string(buf, 20);
}

std::string now_rfc3339() { return rfc3339(std::chrono::system_clock::now()); }

namespace {
void catalog_cache_pieces(const std::vector<CatalogResponse>& received,
                          const std::function<void(std::string_view)>& put) {
  // Written title by title and handed on in pieces: neither a tree nor the text of the whole
  // catalog is ever held.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string out;
  json::PrettyWriter w(out);
  const auto hand_on = [&](std::size_t at_least) {
    if (out.size() < at_least) return;
    put(out);
    out.clear();
  };
  w.begin_array();
  for (const auto& response : received) {
    w.begin_array();
    w.null();
    w.begin_object();
    w.key("games");
    w.begin_array();
    for (const auto& game : response.games) {
      w.value(game.serialize());
      hand_on(kPiece);
    }
    w.end_array();
    w.end_object();
    w.end_array();
  }
  w.end_array();
  // Every text was read by the strict reader, which refuses invalid UTF-8.
  if (!w.utf8_valid()) fatal("state serialises: invalid UTF-8 in the catalog");
  hand_on(1);
}
}  // namespace

std::string catalog_cache_text(const std::vector<CatalogResponse>& received) {
  std::string text;
  catalog_cache_pieces(received, [&](std::string_view piece) { text.append(piece); });
  return text;
}

namespace {
// The cache file written beside its target, to be put in place by a commit; its digest.
struct StagedCache {
  fsx::StagedWrite file;
  fsx::FileDigest digest;
};

EngineResult<StagedCache> stage_catalog_cache(const std::filesystem::path& path,
                                              const std::vector<CatalogResponse>& received) {
  auto file = fsx::StagedWrite::begin(path);
  if (!file) return std::unexpected(std::move(file.error()));
  Sha256State hash;
  std::uint64_t size = 0;
  std::optional<EngineError> failure;
  catalog_cache_pieces(received, [&](std::string_view piece) {
    if (failure) return;
    hash.update(piece);
    size += piece.size();
    if (auto r = file->append(piece); !r) failure = std::move(r.error());
  });
  if (failure) return std::unexpected(std::move(*failure));
  return StagedCache{std::move(*file), fsx::FileDigest{sha256_finish(std::move(hash)), size}};
}
}  // namespace

std::vector<ArtworkJob> missing_artwork(const std::map<std::string, VerifiedGame, std::less<>>& games,
                                        const ArtworkLook& look) {
  std::vector<ArtworkJob> jobs;
  for (const auto& [id, game] : games) {
    const Artwork& art = game.game.doc.artwork;
    for (const auto* image : {&art.icon, &art.banner, &art.background, &art.logo}) {
      if (!*image) continue;
      if (auto found = look.found.find((*image)->sha256); found != look.found.end() && found->second)
        continue;
      jobs.push_back(ArtworkJob{id, **image});
    }
  }
  return jobs;
}

namespace {
void refresh_once(Launcher& launcher, const ArtworkStarter& start_artwork) {
  std::uint64_t artwork_changes = 0;
  const bool first = launcher.with_state([&](LauncherState& s) {
    if (s.refreshing) return false;
    s.refreshing = true;
    artwork_changes = s.artwork.changes();
    return true;
  });
  if (!first) return;
  // Whatever ends this refresh, even an exception, it must not leave the flag set: every
  // later refresh would return at once.
  struct ClearRefreshing {
    Launcher& launcher;
    bool armed = true;
    ~ClearRefreshing() {
      if (armed) launcher.with_state([](LauncherState& s) { s.refreshing = false; });
    }
  } clear_refreshing{launcher};
  launcher.emit_snapshot();

  // Everything that may take long runs without the state lock.
  std::optional<EngineError> failure;
  std::optional<VerifiedCatalog> verified;
  std::vector<CatalogResponse> received;
  auto fetched = launcher.engine().fetch_catalog();
  if (!fetched) {
    failure = std::move(fetched.error());
  } else {
    received.push_back(std::move(*fetched));
    static const TrustStore kNoKeys{};
    const TrustStore* trust = launcher.engine().trust();
    verified =
        verify_catalog(trust != nullptr ? *trust : kNoKeys, *launcher.highwater(), received.front().games);
    if (auto saved = save_marks(*launcher.highwater()); !saved) {
      failure = std::move(saved.error());
      verified.reset();
    }
  }

  std::vector<ArtworkJob> jobs;
  if (failure) {
    launcher.with_state([&](LauncherState& s) {
      s.refreshing = false;
      clear_refreshing.armed = false;
      warn("catalog refresh failed; using cached catalog", *failure);
      if (clears_online(*failure)) s.online = false;
    });
  } else {
    // An unchanged catalog whose cache file is still as written is neither serialised nor
    // written again.
    const std::filesystem::path cache_path = launcher.config().catalog_cache_path();
    std::optional<fsx::FileDigest> cache_file = launcher.with_state([&](const LauncherState& s) {
      return s.catalog.received == received.front() ? s.catalog_cache_file : std::nullopt;
    });
    if (cache_file) {
      auto on_disk = fsx::sha256_file(cache_path);
      if (!on_disk || *on_disk != *cache_file) cache_file.reset();
    }
    // The new cache is written beside the old one now and put in place under the lock,
    // together with the catalog it holds.
    std::optional<EngineResult<StagedCache>> staged;
    if (!cache_file) staged = stage_catalog_cache(cache_path, received);
    std::set<Sha256Hex> images;
    for (const auto& [id, game] : verified->games) add_artwork_digests(game.game.doc.artwork, images);
    const ArtworkLook look = look_at_artwork(launcher.assets().dir, images, artwork_changes);
    jobs = missing_artwork(verified->games, look);
    launcher.with_state([&](LauncherState& s) {
      s.refreshing = false;
      clear_refreshing.armed = false;
      s.online = true;
      s.catalog_refreshed_at = now_rfc3339();
      if (staged) {
        EngineResult<void> written;
        if (*staged)
          written = (*staged)->file.commit();
        else
          written = std::unexpected((*staged).error());
        if (written) {
          cache_file = (*staged)->digest;
        } else {
          warn("could not write catalog cache", written.error());
        }
      }
      s.catalog_cache_file = cache_file;
      for (auto& updated : sync_registrations(s.registrations, verified->games)) {
        // A failed write keeps the old registration; the next refresh tries again.
        (void)write_registration(s.registrations, std::move(updated));
      }
      verified->received = std::move(received.front());
      s.catalog = std::move(*verified);
      s.artwork.apply(look);
    });
  }

  launcher.emit_snapshot();
  if (!jobs.empty() && start_artwork) start_artwork(std::move(jobs));
  launcher.queue_auto_updates();
}

// A refresh that threw kept the catalog in use and has cleared the flag on its way out; the
// page must not keep showing it as refreshing until some later event (the next round of
// the start-up task is 900 seconds away).
void refresh_threw(Launcher& launcher, std::string_view what) {
  try {
    runtime::log(runtime::LogLevel::Warn, kLauncherLogTarget, "catalog refresh failed; using cached catalog",
                 J{{"error", what}});
    launcher.emit_snapshot();
  } catch (...) {
    // Nothing more can be said; the next refresh tries again.
  }
}
}  // namespace

void refresh_catalog(Launcher& launcher, const ArtworkStarter& start_artwork) {
  try {
    refresh_once(launcher, start_artwork);
  } catch (const std::exception& e) {
    refresh_threw(launcher, e.what());
  } catch (...) {
    refresh_threw(launcher, "unknown exception");
  }
}

// ---------------------------------------------------------------------------------------
// Start-up task

void run_startup(Launcher& launcher, const ArtworkStarter& start_artwork, const RefreshSleep& sleep,
                 std::stop_token stop) {
  launcher.recover_and_reload();
  if (stop.stop_requested()) return;
  launcher.spawn_queue_worker();
  while (!stop.stop_requested()) {
    refresh_catalog(launcher, start_artwork);
    // Counted from the end of the refresh, also when it returned at once.
    if (!sleep(kRefreshInterval, stop)) return;
  }
}

namespace {
bool sleep_real(std::chrono::seconds interval, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, interval, [] { return false; });
  return !stop.stop_requested();
}
}  // namespace

std::unique_ptr<StartupTask> StartupTask::start(std::shared_ptr<Launcher> launcher,
                                                ArtworkStarter start_artwork, RefreshSleep sleep) {
  std::unique_ptr<StartupTask> task(new StartupTask());
  if (!sleep) sleep = &sleep_real;
  task->thread_ = std::jthread([launcher = std::move(launcher), start_artwork = std::move(start_artwork),
                                sleep = std::move(sleep)](std::stop_token stop) {
    try {
      run_startup(*launcher, start_artwork, sleep, stop);
    } catch (const std::exception& e) {
      runtime::log(runtime::LogLevel::Error, kLauncherLogTarget, "start-up task failed",
                   J{{"error", e.what()}});
    }
  });
  return task;
}

void StartupTask::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

StartupTask::~StartupTask() { stop(); }

}  // namespace ravn::launcher
