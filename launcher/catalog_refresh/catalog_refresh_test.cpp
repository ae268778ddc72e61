/*
 * Tests how a catalog refresh adopts, caches and reports a fetched catalog, how a later start
 * reads that cache back, and how the start-up task orders recovery, the queue worker and periodic
 * refreshes. Each `Refresh` or `Startup` test starts a launcher with `start_serving()`, tells
 * `serving` what the next fetch returns, throws or waits on, then calls `refresh_catalog` or
 * `run_startup`. It checks the outcome through `launcher->with_state`, the snapshots recorded by
 * `sink`, the files under `config`, and the captured log lines. `catalog_of` and `warnings` are
 * the shared helpers: one builds a response, the other pulls the error texts out of the log.
 */
#include "launcher/catalog_refresh/catalog_refresh.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "platform/fs/fs.hpp"
#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/base/bounded.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/launcher/serving_fixture.hpp"

namespace ravn::launcher {
namespace {

using test::ServingFixture;
using test::signed_game;
using test::SignedChannel;
namespace rt = ravn::test;

// Wraps a list of games as a successful response, so `serve` can be given a braced list.
CatalogResponse catalog_of(std::vector<CatalogGame> games) { return CatalogResponse{std::move(games)}; }

// Returns the `error` field of each captured record whose message matches exactly, in capture
// order, with an empty string where the field is missing. Comparing the result to a vector checks
// both how many warnings there were and what they said.
std::vector<std::string> warnings(const runtime::ScopedLogCapture& logs, std::string_view message) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.message == message) out.push_back(r.fields.value("error", std::string()));
  }
  return out;
}

class Refresh : public ServingFixture {};

TEST_F(Refresh, SecondRefreshWhileOneRunsReturnsAtOnceWithoutFetching) {
  start_serving();
  serving->serve(catalog_of({signed_game("alpha", "Alpha")}));
  // The latch stops the first fetch inside `serving` until `open()` is called. `wait_arrived`
  // makes sure the first thread is already in the fetch, so the second call finds a refresh
  // running.
  auto held = std::make_shared<test::Latch>();
  serving->hold_fetch(held);
  std::thread first([&] { refresh_catalog(*launcher); });
  held->wait_arrived();
  refresh_catalog(*launcher);  // returns although the first is still fetching
  EXPECT_EQ(serving->fetches(), 1);
  // Only the first refresh's "refreshing" snapshot exists so far: the second call published
  // nothing.
  EXPECT_EQ(sink->snapshots().size(), 1U);
  held->open();
  first.join();
  // Still one fetch after the first call ends, so the second call did not wait and then fetch on
  // its own.
  EXPECT_EQ(serving->fetches(), 1);
  auto snaps = sink->snapshots();
  ASSERT_EQ(snaps.size(), 2U);
  EXPECT_TRUE(snaps.front().refreshing);
  EXPECT_FALSE(snaps.back().refreshing);
  EXPECT_TRUE(snaps.back().online);
}

// If the thrown fetch left `refreshing` set, the second call would return at once, as in the test
// above, and the fetch count would stay at 1.
TEST_F(Refresh, AnExceptionInARefreshDoesNotStopLaterRefreshes) {
  start_serving();
  serving->serve(catalog_of({signed_game("alpha", "Alpha")}));
  serving->throw_on_fetch("out of memory");
  EXPECT_NO_THROW(refresh_catalog(*launcher));
  EXPECT_FALSE(launcher->with_state([](const LauncherState& s) { return s.refreshing; }));
  refresh_catalog(*launcher);
  EXPECT_EQ(serving->fetches(), 2);
  EXPECT_TRUE(launcher->with_state([](const LauncherState& s) { return s.catalog.games.contains("alpha"); }));
  EXPECT_FALSE(sink->snapshots().back().refreshing);
}

// The cached catalog is verified again at start without repeating its refusals in the log,
// and without muting anyone else's lines meanwhile.
TEST_F(Refresh, StartVerifiesTheCacheQuietlyWithoutMutingOtherThreads) {
  start_serving();
  std::vector<CatalogGame> games{signed_game("alpha", "Alpha")};
  // 300 titles signed with a key the launcher does not trust, so that checking the cache again at
  // start has 300 refusals it could log.
  for (int i = 0; i < 300; ++i) {
    auto refused = signed_game("r" + std::to_string(i), "R");
    refused.game = rt::game_doc(refused.id).set("name", "R").envelope(rt::untrusted_key());
    games.push_back(std::move(refused));
  }
  serving->serve(catalog_of(std::move(games)));
  refresh_catalog(*launcher);
  ASSERT_TRUE(std::filesystem::exists(config.catalog_cache_path()));

  // Capture begins only after the refresh, so only lines from the second start are seen.
  runtime::ScopedLogCapture logs;
  std::atomic<bool> done{false};
  int logged = 0;
  // This thread logs without pause while the second launcher starts. `logged` counts its lines and
  // is read only after `join`, so the count is settled before it is compared.
  std::thread other([&] {
    while (!done.load()) runtime::log(runtime::LogLevel::Info, "test::other", "line", {{"n", logged++}});
  });
  auto again = Launcher::create(
      config, [this](auto) { return serving; }, sink);
  done = true;
  other.join();

  // Equal counts mean that muting the cache check dropped none of the other thread's lines.
  EXPECT_EQ(logs.records(runtime::LogLevel::Info, "test::other", "line").size(),
            static_cast<std::size_t>(logged));
  EXPECT_TRUE(logs.records(runtime::LogLevel::Warn, kCatalogLogTarget).empty());
  again->with_state([](const LauncherState& s) {
    EXPECT_TRUE(s.catalog.games.contains("alpha"));
    EXPECT_EQ(s.catalog.games.size(), 1U);
    // The refusals are kept in the state even though none were logged.
    EXPECT_EQ(s.catalog.rejections.size(), 300U);
  });
}

TEST_F(Refresh, OutcomeTable) {
  struct Case {
    const char* name;
    EngineError error;
    // True where the table expects the launcher to stay online after this error has followed a
    // success.
    bool online_after;  // after an earlier success
  };
  const std::vector<Case> cases = {
      {"network", EngineError::Network{"connection refused"}, false},
      {"http status", EngineError::Http{503, std::nullopt}, false},
      {"not found", EngineError::NotFound{}, true},
      {"integrity", EngineError::Integrity{"x"}, true},
  };
  start_serving();
  // Each round first refreshes successfully, so every case starts online with a fresh
  // `catalog_refreshed_at` to compare against.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serving->serve(catalog_of({signed_game("alpha", "Alpha")}));
    refresh_catalog(*launcher);
    const auto refreshed_at =
        launcher->with_state([](const LauncherState& s) { return s.catalog_refreshed_at; });
    ASSERT_TRUE(refreshed_at);
    // Network and HTTP status errors are expected to set `online` to false, while NotFound and
    // Integrity errors leave it true. Either way, the games and the refresh time from the success
    // are kept.
    serving->serve(std::unexpected(c.error));
    runtime::ScopedLogCapture logs;
    refresh_catalog(*launcher);
    launcher->with_state([&](const LauncherState& s) {
      EXPECT_EQ(s.online, c.online_after);
      EXPECT_FALSE(s.refreshing);
      EXPECT_EQ(s.catalog_refreshed_at, refreshed_at);
      EXPECT_TRUE(s.catalog.games.contains("alpha"));
    });
    // Exactly one warning, and its error field is the error's own display text.
    EXPECT_EQ(warnings(logs, "catalog refresh failed; using cached catalog"),
              std::vector<std::string>{c.error.display()});
  }
}

TEST_F(Refresh, OfflineAtStartStaysOfflineWithoutRefreshTime) {
  start_serving();
  serving->serve(std::unexpected(EngineError(EngineError::Network{"no route"})));
  refresh_catalog(*launcher);
  launcher->with_state([](const LauncherState& s) {
    EXPECT_FALSE(s.online);
    EXPECT_FALSE(s.catalog_refreshed_at);
  });
  // `link_status` is false when nothing at all is at the path, not even a link, so a failed first
  // refresh leaves no cache.
  EXPECT_FALSE(platform::link_status(config.catalog_cache_path()));
}

TEST_F(Refresh, HighWaterSaveFailureAdoptsNothing) {
  start_serving();
  serving->serve(catalog_of({signed_game("alpha", "Alpha")}));
  // The marks' folder is a file now: saving them fails.
  rt::write_file(config.data_dir / "trust", "in the way");
  runtime::ScopedLogCapture logs;
  refresh_catalog(*launcher);
  launcher->with_state([](const LauncherState& s) {
    EXPECT_TRUE(s.catalog.games.empty());
    EXPECT_FALSE(s.catalog_refreshed_at);
  });
  EXPECT_FALSE(platform::link_status(config.catalog_cache_path()));
  EXPECT_EQ(warnings(logs, "catalog refresh failed; using cached catalog").size(), 1U);
}

TEST_F(Refresh, SuccessAdoptsAcceptedGamesAndCachesAllReceived) {
  start_serving();
  // `alpha` is registered before the refresh, so the test can check that the refresh renames it to
  // "Alpha Renamed" both in the state and in `alpha.json`.
  add_title("alpha");  // registered under an old name
  auto refused = signed_game("beta", "Beta");
  refused.game = rt::game_doc("beta").set("name", "Beta").envelope(rt::untrusted_key());
  // A channel with no pointer still counts as accepted: `gamma` is adopted, and its cached pointer
  // is null.
  auto no_pointer = signed_game("gamma", "Gamma", {SignedChannel{"beta", std::nullopt}});
  serving->serve(catalog_of({signed_game("alpha", "Alpha Renamed"), refused, no_pointer}));
  refresh_catalog(*launcher);

  launcher->with_state([](const LauncherState& s) {
    EXPECT_TRUE(s.online);
    EXPECT_TRUE(s.catalog.games.contains("alpha"));
    EXPECT_FALSE(s.catalog.games.contains("beta"));
    EXPECT_TRUE(s.catalog.games.contains("gamma"));
    ASSERT_TRUE(s.catalog_refreshed_at);
    // A UTC timestamp in whole seconds ending in Z, for example `2024-05-01T12:00:00Z`.
    EXPECT_TRUE(std::regex_match(*s.catalog_refreshed_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(s.registrations.find("alpha")->name, "Alpha Renamed");
    // `received` keeps all three titles as served, including the refused `beta`.
    EXPECT_EQ(s.catalog.received.games.size(), 3U);
  });
  EXPECT_EQ(parse_registration(rt::read_file(config.games_dir() / "alpha.json"))->name, "Alpha Renamed");

  const std::string cache = rt::read_file(config.catalog_cache_path());
  EXPECT_NE(cache.back(), '\n');
  // The cache is an array of pairs: one pair whose first item is null and whose second is the
  // received response, with titles in the order served. That is why index 1 is `beta`.
  auto parsed = nlohmann::ordered_json::parse(cache);
  ASSERT_EQ(parsed.size(), 1U);
  EXPECT_TRUE(parsed[0][0].is_null());
  ASSERT_EQ(parsed[0][1]["games"].size(), 3U);
  EXPECT_EQ(parsed[0][1]["games"][1]["id"], "beta");  // refused, still cached as received
  EXPECT_TRUE(parsed[0][1]["games"][2]["channels"][0]["pointer"].is_null());
  const CatalogResponse received =
      launcher->with_state([](const LauncherState& s) { return s.catalog.received; });
  // Byte for byte, the cache is `json::pretty` of that layout with no trailing newline.
  EXPECT_EQ(cache, json::pretty(nlohmann::ordered_json::array(
                       {nlohmann::ordered_json::array({nullptr, received.serialize()})})));
}

// A cache that a refresh wrote is read back by the next start, and the first refresh after
// it leaves the unchanged file alone. A cache that cannot be used (over its limit, cut
// short, of another form, or no regular file: never waited on or read endlessly) is refused
// with a warning and the launcher starts without a catalog; no cache at all is no warning;
// a link to the cache is followed.
TEST_F(Refresh, CacheIsReadBackAtStartAndARefusedOneIsLogged) {
  start_serving();
  serving->serve(catalog_of({signed_game("alpha", "Alpha"), signed_game("beta", "Beta")}));
  refresh_catalog(*launcher);
  const auto path = config.catalog_cache_path();
  const std::string written = rt::read_file(path);
  // The inode taken here shows later whether the file was replaced.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  // `start_serving()` creates a new launcher, which reads the cache back. The lambda returns its
  // game count and the texts of any cache-refused warnings.
  auto restart = [&](runtime::ScopedLogCapture& logs) {
    start_serving();
    return std::pair(launcher->with_state([](const LauncherState& s) { return s.catalog.games.size(); }),
                     warnings(logs, "catalog cache refused; starting without it"));
  };
  {
    runtime::ScopedLogCapture logs;
    const auto [games, warned] = restart(logs);
    EXPECT_EQ(games, 2U);
    EXPECT_TRUE(warned.empty());
    refresh_catalog(*launcher);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // Same inode: the first refresh after the start found the file unchanged and did not replace
    // it.
    EXPECT_EQ(after.st_ino, before.st_ino);  // not written again
  }

  const auto elsewhere = path.parent_path() / "elsewhere";
  const struct {
    const char* name;
    std::function<void()> make;
    std::string error;  // a part of the warning's error; empty: no warning
    // The number of titles the restarted launcher is expected to hold. It is 0 unless a case sets
    // it.
    std::size_t games = 0;
  } cases[] = {
      {"larger than the cap", [&] { std::filesystem::resize_file(path, kMaxCatalogCacheBytes + 1); },
       "more than"},
      {"cut short", [&] { rt::write_file(path, written.substr(0, written.size() / 2)); }, " at line "},
      {"not of the cache's form", [&] { rt::write_file(path, "{}"); }, "expected a sequence"},
      {"a folder",
       [&] {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       },
       "Is a directory"},
      {"a FIFO",
       [&] {
         std::filesystem::remove(path);
         rt::make_fifo(path);
       },
       "Not a regular file"},
      {"a link to a FIFO",
       [&] {
         std::filesystem::remove(path);
         rt::make_fifo(elsewhere);
         std::filesystem::create_symlink(elsewhere, path);
       },
       "Not a regular file"},
      {"a link to /dev/zero",
       [&] {
         std::filesystem::remove(path);
         std::filesystem::create_symlink("/dev/zero", path);
       },
       "Not a regular file"},
      {"missing", [&] { std::filesystem::remove(path); }, ""},
      {"a link to the cache",
       [&] {
         std::filesystem::rename(path, elsewhere);
         std::filesystem::create_symlink(elsewhere, path);
       },
       "", 2U},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the written cache, because earlier cases removed or replaced it.
    rt::write_file(path, written);
    c.make();
    runtime::ScopedLogCapture logs;
    // A read that waited on a FIFO or read an endless file would never return.
    const auto [games, warned] = rt::finished_or_stop([&] { return restart(logs); }, c.name);
    EXPECT_EQ(games, c.games);
    if (c.error.empty()) {
      EXPECT_TRUE(warned.empty());
    } else {
      ASSERT_EQ(warned.size(), 1U);
      EXPECT_THAT(warned[0], testing::HasSubstr(c.error));
    }
    // `remove_all` also clears the folder case and any links or FIFO that were left at
    // `elsewhere`.
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(elsewhere);
  }
}

// Every cache a refresh can write is read back: with both entry caps filled and every text
// empty, what the cache's layout adds fits in what its cap allows beyond the body cap.
TEST(CatalogCacheCap, LayoutAtTheEntryCapsFitsTheCachesCap) {
  // Every title is filled to the caps with empty texts, so the cache text is almost all layout.
  // The check is that this layout, added to `kCatalogBodyCap`, stays within
  // `kMaxCatalogCacheBytes`.
  const CatalogGame title{"", "", Envelope{}, {CatalogChannel{"", Envelope{}, Envelope{}}}};
  // The loop below indexes `games` up to `kMaxCatalogChannels`, so that must not exceed the number
  // of titles.
  static_assert(kMaxCatalogChannels <= kMaxCatalogTitles);
  std::vector<CatalogGame> games(kMaxCatalogTitles, CatalogGame{"", "", Envelope{}, {}});
  for (std::size_t i = 0; i < kMaxCatalogChannels; ++i) games[i] = title;
  const std::string text = catalog_cache_text({CatalogResponse{std::move(games)}});
  EXPECT_LE(kCatalogBodyCap + text.size(), kMaxCatalogCacheBytes);
}

// The same catalog again: neither file is rewritten (a write would replace the file). A
// file changed or removed meanwhile is written again all the same, and so is a cache
// replaced by a FIFO, which its check never waits on.
TEST_F(Refresh, UnchangedCatalogRewritesOnlyFilesThatDiffer) {
  start_serving();
  serving->serve(catalog_of({signed_game("alpha", "Alpha")}));
  refresh_catalog(*launcher);
  const auto cache = config.catalog_cache_path();
  const auto marks = config.highwater_path();
  const std::string cached = rt::read_file(cache), saved = rt::read_file(marks);
  // Returns 0 when `stat` fails, for example for a removed file.
  const auto inode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto cache_inode = inode(cache), marks_inode = inode(marks);
  refresh_catalog(*launcher);
  EXPECT_EQ(inode(cache), cache_inode);
  EXPECT_EQ(inode(marks), marks_inode);

  std::string altered = cached;
  // Flips the low bit of the middle byte: the size is unchanged, so a check on size alone would
  // take the file as current.
  altered[altered.size() / 2] ^= 1;  // same size, other bytes
  rt::write_file(cache, altered);
  // A removed marks file must be saved again even though the catalog is the same.
  std::filesystem::remove(marks);
  refresh_catalog(*launcher);
  EXPECT_EQ(rt::read_file(cache), cached);
  EXPECT_EQ(rt::read_file(marks), saved);
  std::string other_marks = saved;
  other_marks[other_marks.size() / 2] ^= 1;
  rt::write_file(marks, other_marks);
  refresh_catalog(*launcher);
  EXPECT_EQ(rt::read_file(marks), saved) << "a marks file of the same size but other bytes is saved again";
  std::filesystem::remove(cache);
  // A FIFO where the cache should be. The comparison must not open it and wait, and the refresh
  // must put a regular file back in its place. `symlink_status` checks the entry itself rather
  // than what it points to.
  rt::make_fifo(cache);
  rt::finished_or_stop([&] { refresh_catalog(*launcher); }, "a refresh with a FIFO in the cache's place");
  ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(cache)));
  EXPECT_EQ(rt::read_file(cache), cached);

  // A changed catalog rewrites both the cache and the high-water marks.
  const CatalogResponse bigger = catalog_of({signed_game("alpha", "Alpha"), signed_game("beta", "Beta")});
  serving->serve(bigger);
  refresh_catalog(*launcher);
  EXPECT_EQ(rt::read_file(cache), catalog_cache_text({bigger}));
  EXPECT_NE(rt::read_file(marks), saved);
}

TEST_F(Refresh, CacheWriteFailureStillCounts) {
  start_serving();
  serving->serve(catalog_of({signed_game("alpha", "Alpha")}));
  // A file named `cache` in the way makes writing the catalog cache fail. The refresh still counts
  // as online and adopts its games, warning once.
  rt::write_file(config.local_dir / "cache", "not a folder");
  runtime::ScopedLogCapture logs;
  refresh_catalog(*launcher);
  launcher->with_state([](const LauncherState& s) {
    EXPECT_TRUE(s.online);
    EXPECT_TRUE(s.catalog.games.contains("alpha"));
  });
  EXPECT_EQ(warnings(logs, "could not write catalog cache").size(), 1U);
}

TEST_F(Refresh, ArtworkJobsOnlyForImagesWithoutARegularFile) {
  start_serving();
  const std::string icon = "icon bytes", banner = "banner bytes", logo = "logo bytes";
  nlohmann::ordered_json art{
      {"icon", rt::blob_json(icon)}, {"banner", rt::blob_json(banner)}, {"logo", rt::blob_json(logo)}};
  serving->serve(catalog_of({signed_game("alpha", "Alpha", {{}}, art)}));
  const auto assets = config.assets_dir();
  // The icon is present as a regular file, the banner's name is only a link to it, and the logo is
  // absent. So only the banner and the logo are listed as jobs, in that order.
  rt::write_file(assets / rt::digest_of(icon), icon);  // present
  std::filesystem::create_symlink(assets / rt::digest_of(icon),
                                  assets / rt::digest_of(banner));  // a link: absent
  std::vector<ArtworkJob> jobs;
  refresh_catalog(*launcher, [&](std::vector<ArtworkJob> j) { jobs = std::move(j); });
  ASSERT_EQ(jobs.size(), 2U);
  EXPECT_EQ(jobs[0].blob.sha256.str(), rt::digest_of(banner));
  EXPECT_EQ(jobs[1].blob.sha256.str(), rt::digest_of(logo));
  // What the refresh found is what the views offer.
  const ArtworkUrls offered = launcher->snapshot().games.at(0).artwork;
  EXPECT_EQ(offered, (ArtworkUrls{launcher->assets().base + rt::digest_of(icon), std::nullopt, std::nullopt,
                                  std::nullopt}));

  // Everything present: no artwork task at all.
  rt::write_file(assets / rt::digest_of(logo), logo);
  // The link is removed first, so the banner's digest ends up naming a regular file of its own
  // rather than the link.
  std::filesystem::remove(assets / rt::digest_of(banner));
  rt::write_file(assets / rt::digest_of(banner), banner);
  bool started = false;
  refresh_catalog(*launcher, [&](std::vector<ArtworkJob>) { started = true; });
  // With every image present, the artwork callback is never called.
  EXPECT_FALSE(started);
}

TEST_F(Refresh, FailedRefreshStillQueuesAutomaticUpdatesFromTheKeptCatalog) {
  start_serving();
  // The catalog offers build B2 on `stable` while B1 is installed, so an automatic update is due
  // even though the fetch below fails.
  add_catalog(test::catalog_game("alpha", "Alpha", {test::ChannelSpec{"stable", "B2", "1.1.0"}}));
  add_title("alpha", test::installed_state("alpha", "B1", "1.0.0", "stable"));
  serving->serve(std::unexpected(EngineError(EngineError::Network{"down"})));
  refresh_catalog(*launcher);
  EXPECT_EQ(queue(), std::vector<std::string>{"alpha"});
}

TEST(Rfc3339, WholeSecondsWithZ) {
  using namespace std::chrono;
  const auto at = sys_days{year{2024} / 5 / 1} + hours{12} + milliseconds{999};
  // The 999 ms are dropped, not rounded up to the next second.
  EXPECT_EQ(rfc3339(at), "2024-05-01T12:00:00Z");
  // `YYYY-MM-DDTHH:MM:SSZ` is 20 characters.
  EXPECT_EQ(now_rfc3339().size(), 20U);
}

// ---------------------------------------------------------------------------------------
// Start-up task

class Startup : public ServingFixture {};

TEST_F(Startup, RecoversThenStartsWorkerThenRefreshesCountingFromEachRefreshEnd) {
  start_serving();
  serving->serve(catalog_of({signed_game("alpha", "Alpha")}));
  std::vector<std::pair<std::chrono::seconds, int>> sleeps;  // interval, fetches by then
  std::vector<bool> refreshing_at_sleep;
  int rounds = 0;
  // Records the interval and the fetch count at each sleep. It returns true to keep looping the
  // first time (1 < 2) and false the second time, which ends `run_startup` after two rounds.
  RefreshSleep fake = [&](std::chrono::seconds interval, std::stop_token) {
    sleeps.emplace_back(interval, serving->fetches());
    refreshing_at_sleep.push_back(launcher->with_state([](const LauncherState& s) { return s.refreshing; }));
    return ++rounds < 2;
  };
  // A default `std::stop_token` can never be stopped, so only `fake` ends the loop.
  run_startup(*launcher, {}, fake, std::stop_token{});
  ASSERT_EQ(sleeps.size(), 2U);
  // One fetch before the first sleep and two before the second: every round refreshes, then sleeps
  // for a full `kRefreshInterval`, and is no longer refreshing while it sleeps.
  EXPECT_EQ(sleeps[0], std::make_pair(kRefreshInterval, 1));
  EXPECT_EQ(sleeps[1], std::make_pair(kRefreshInterval, 2));
  EXPECT_EQ(refreshing_at_sleep, (std::vector<bool>{false, false}));
}

// The loop itself survives a refresh that throws: the round is logged, the page stops
// showing a refresh, and the next round refreshes again.
TEST_F(Startup, ARefreshThatThrowsEndsOnlyItsRound) {
  start_serving();
  serving->serve(catalog_of({signed_game("alpha", "Alpha")}));
  // Only the first fetch throws, as the single "out of memory" warning below shows, so the second
  // round adopts `alpha`.
  serving->throw_on_fetch("out of memory");
  std::vector<bool> shown_refreshing_at_sleep;
  int rounds = 0;
  RefreshSleep fake = [&](std::chrono::seconds, std::stop_token) {
    shown_refreshing_at_sleep.push_back(sink->snapshots().back().refreshing);
    return ++rounds < 2;
  };
  runtime::ScopedLogCapture logs;
  run_startup(*launcher, {}, fake, std::stop_token{});
  EXPECT_EQ(shown_refreshing_at_sleep, (std::vector<bool>{false, false}));
  EXPECT_EQ(serving->fetches(), 2);
  EXPECT_TRUE(launcher->with_state([](const LauncherState& s) { return s.catalog.games.contains("alpha"); }));
  EXPECT_EQ(warnings(logs, "catalog refresh failed; using cached catalog"),
            std::vector<std::string>{"out of memory"});
}

TEST_F(Startup, AnInstallAdmittedDuringRecoveryStartsOnlyAfterIt) {
  start_serving();
  add_title("alpha", test::installed_state("alpha", "B1", "1.0.0", "stable"));
  auto held = std::make_shared<test::Latch>();
  // Holds the recovery of `alpha`'s folder inside the start-up task until the latch opens.
  engine->hold_recovery(root_of("alpha"), held);
  // The sleep returns false, so the task ends after its first round.
  auto task = StartupTask::start(launcher, {}, [](std::chrono::seconds, std::stop_token) { return false; });
  held->wait_arrived();
  // The recovery is held on the start-up thread: a worker started before it is running now.
  EXPECT_FALSE(launcher->queue_worker_running());
  // `beta` is admitted while recovery is still held. Its install may only start once the worker
  // runs after recovery.
  admit("beta");
  held->open();
  // Waits until an install has happened and `beta` has no operation left, so that stopping the
  // task and the worker cannot cut the install short.
  sink->wait_until([&](const test::RecordingSink&) { return !engine->installs().empty() && !op("beta"); });
  task->stop();
  launcher->stop_queue_worker();
  ASSERT_EQ(engine->installs().size(), 1U);
  EXPECT_EQ(engine->installs()[0].game_id, "beta");
}

// Each title's outcome is logged as operators look for it, and its installed state is
// whatever its folder holds afterwards: a record that cannot be read, or that names
// another title, leaves it not installed, as a missing one does.
TEST_F(Startup, RecoveryOutcomesAreLoggedAndEveryTitleReloaded) {
  start_serving();
  for (const char* id : {"a", "b", "c", "d", "e"})
    add_title(id, test::installed_state(id, "B1", "1.0.0", "stable"));
  // `a` rolls forward, `b` fails recovery, `c` rolls back, `d` loses its record and `e` is left
  // alone. Only `a`, `b` and `c` are expected to log a line.
  engine->recover_with(root_of("a"), std::optional(RecoveryOutcome::RolledForward));
  engine->recover_with(root_of("b"), std::unexpected(EngineError(EngineError::Integrity{"torn journal"})));
  engine->recover_with(root_of("c"), std::optional(RecoveryOutcome::RolledBack));
  // After recovery, `a` holds B2, `b` holds a record that cannot be parsed, and `c` holds a record
  // naming another title.
  test::write_installed(root_of("a"), test::installed_state("a", "B2", "2.0.0", "stable"));
  rt::write_file(root_of("b") / ".ravn" / "installed.json", "{not json");
  test::write_installed(root_of("c"), test::installed_state("other", "B1", "1.0.0", "stable"));
  std::filesystem::remove(root_of("d") / ".ravn" / "installed.json");

  runtime::ScopedLogCapture logs;
  launcher->recover_and_reload();

  std::vector<std::tuple<runtime::LogLevel, std::string, std::string>> lines;
  // Keeps lines that carry an outcome, shown as game and outcome, and lines whose message starts
  // with "recover", shown as game and error.
  for (const auto& r : logs.records()) {
    if (r.fields.contains("outcome"))
      lines.emplace_back(r.level, r.message,
                         r.fields.value("game", "") + " " + r.fields.value("outcome", ""));
    else if (r.message.starts_with("recover"))
      lines.emplace_back(r.level, r.message, r.fields.value("game", "") + " " + r.fields.value("error", ""));
  }
  using L = runtime::LogLevel;
  const std::vector<std::tuple<runtime::LogLevel, std::string, std::string>> want = {
      {L::Warn, "recovered interrupted transaction", "a RolledForward"},
      {L::Error, "recovery failed; will retry before the next operation",
       "b downloaded data failed verification: torn journal"},
      {L::Warn, "recovered interrupted transaction", "c RolledBack"},
  };
  EXPECT_EQ(lines, want);
  launcher->with_state([](const LauncherState& s) {
    std::vector<std::string> installed;
    for (const auto& [id, i] : s.installed) installed.push_back(id + " " + i.state.build_id);
    // Only `a` at its rolled-forward build and the untouched `e` count as installed. `b`, `c` and
    // `d` are reloaded as not installed.
    EXPECT_EQ(installed, (std::vector<std::string>{"a B2", "e B1"}));
  });
}

}  // namespace
}  // namespace ravn::launcher
