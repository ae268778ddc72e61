// Operation records, status and pending updates, and the view builder.
#include "launcher/core/state.hpp"

#include <gtest/gtest.h>

#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/launcher/fakes.hpp"

namespace ravn::launcher {
namespace {

using test::catalog_game;
using test::ChannelSpec;
using test::installed_state;
using test::registration;

// A folder that does not exist and an empty artwork record: the status cases need no images.
const AssetPlace kNoAssets{"/nonexistent/assets", "http://assets/"};

// Every request uses root "/g/x" with no displace list or shortcuts; only channel and kind vary.
OperationRequest request(std::string channel = "stable", OperationKind kind = OperationKind::Install) {
  return OperationRequest{std::move(channel), "/g/x", {}, {}, kind};
}

// First checks queue place and request replacement. Then it sets every field of b, drops b from
// the queue and checks which fields insert_operation resets and which it keeps.
TEST(InsertOperation, ReplacesRequestClearsWaitingMarksKeepsRunningFieldsAndPlace) {
  LauncherState s;
  s.insert_operation("a", request());
  s.insert_operation("b", request());
  // Re-inserting a queued id keeps its place.
  s.insert_operation("a", request("beta", OperationKind::Update));
  EXPECT_EQ(s.queue, (std::deque<std::string>{"a", "b"}));
  EXPECT_EQ(s.operation("a")->request->channel, "beta");

  // The reference stays valid across insert_operation because the existing record is reused, so
  // the checks below read the same object.
  Operation& b = *s.operation("b");
  b.paused = true;
  b.error = OperationError{"network", "m", true};
  b.conflicts = std::vector<std::string>{"x"};
  // The numbers only make progress present; their values are not checked.
  b.progress = OperationProgress{OperationPhase::Downloading, 1, 2, 3, 4, 5, 6};
  b.staging_key = "k";
  b.control = OperationControl{};
  b.verifying = true;
  // With b off the queue, inserting it again appends it after a.
  s.remove_from_queue("b");
  s.insert_operation("b", request());
  EXPECT_EQ(s.queue, (std::deque<std::string>{"a", "b"}));
  EXPECT_FALSE(b.paused);
  EXPECT_FALSE(b.error);
  EXPECT_FALSE(b.conflicts);
  EXPECT_TRUE(b.progress);
  EXPECT_EQ(b.staging_key, "k");
  EXPECT_TRUE(b.control);
  EXPECT_TRUE(b.verifying);
}

// The status column of a view, from the operation record, queue, running set and installs.
TEST(Status, Table) {
  // Each setup runs on a state already listing g with a stable channel at build B1.
  struct Case {
    std::string_view name;
    std::function<void(LauncherState&)> setup;
    GameStatus want;
  };
  // Installs B1 1.0.0 on stable, the build the base catalog offers, so no update is pending.
  const auto installed = [](LauncherState& s) {
    s.registrations.entries["g"] = registration("g", "/g/g");
    s.store_installed("g", "/g/g", installed_state("g", "B1", "1.0.0", "stable"));
  };
  // Inserts a record, which also queues g, then lets the case adjust the record and state.
  const auto with_op = [](std::function<void(Operation&, LauncherState&)> f) {
    return [f](LauncherState& s) {
      s.insert_operation("g", request());
      f(*s.operation("g"), s);
    };
  };
  const Case cases[] = {
      {"nothing", [](LauncherState&) {}, GameStatus::NotInstalled},
      {"installed", installed, GameStatus::Installed},
      {"update offered",
       [&](LauncherState& s) {
         installed(s);
         // Replaces the base entry with stable at B2 1.1.0, newer than the installed B1.
         s.catalog.games["g"] = catalog_game("g", "G", {ChannelSpec{"stable", "B2", "1.1.0"}});
       },
       GameStatus::UpdateAvailable},
      {"running",
       [&](LauncherState& s) {
         installed(s);
         // Any process id works; only presence in running matters.
         s.running["g"] = 7;
       },
       GameStatus::Running},
      {"queued", with_op([](Operation&, LauncherState&) {}), GameStatus::Queued},
      {"installing", with_op([](Operation& o, LauncherState&) { o.started = true; }), GameStatus::Installing},
      {"updating", with_op([](Operation& o, LauncherState&) {
         o.started = true;
         o.request->kind = OperationKind::Update;
       }),
       GameStatus::Updating},
      {"repairing", with_op([](Operation& o, LauncherState&) {
         o.started = true;
         o.request->kind = OperationKind::Repair;
       }),
       GameStatus::Repairing},
      {"started without request", with_op([](Operation& o, LauncherState&) {
         o.started = true;
         // A started record without a request reports Updating.
         o.request.reset();
       }),
       GameStatus::Updating},
      {"verifying wins", with_op([](Operation& o, LauncherState&) {
         o.started = true;
         // Verifying is tested before started.
         o.verifying = true;
       }),
       GameStatus::Verifying},
      {"paused", with_op([](Operation& o, LauncherState& s) {
         o.paused = true;
         // The queue is cleared so the record is paused and nothing else.
         s.queue.clear();
       }),
       GameStatus::Paused},
      {"failed", with_op([](Operation& o, LauncherState& s) {
         o.error = OperationError{};
         s.queue.clear();
       }),
       GameStatus::Error},
      {"conflicts", with_op([](Operation& o, LauncherState& s) {
         o.conflicts.emplace();
         s.queue.clear();
       }),
       GameStatus::Error},
      {"record off the queue falls through",
       [&](LauncherState& s) {
         installed(s);
         // Written directly, so g is not queued and the blank record falls through to Installed.
         s.operations["g"] = Operation{};
       },
       GameStatus::Installed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherState s;
    // Listing g in every case guarantees a view even when nothing is installed.
    s.catalog.games["g"] = catalog_game("g", "G", {ChannelSpec{"stable", "B1"}});
    c.setup(s);
    auto v = game_view(s, kNoAssets, "g");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->status, c.want);
  }
}

TEST(PendingUpdate, Table) {
  struct Case {
    std::string_view name;
    std::string installed_channel;
    std::string installed_version;
    std::uint64_t installed_generation;
    ChannelSpec offered;
    bool pending;
  };
  // Installed 1.0.0 against 0.9.0 at equal generation is a refused downgrade unless marked
  // rollback. A higher offered generation is an update despite the lower version. A lower offered
  // generation is refused even with a higher version or rollback. Installed on beta while
  // registered on stable, a lower version is offered. 1.0.0-rc.1 orders below 1.0.0, so it is a
  // downgrade. A channel with no release offers nothing.
  const Case cases[] = {
      {"newer build", "stable", "1.0.0", 0, {"stable", "B2", "1.1.0"}, true},
      {"same build", "stable", "1.0.0", 0, {"stable", "B1", "2.0.0"}, false},
      {"lower version same generation", "stable", "1.0.0", 1, {"stable", "B2", "0.9.0", 1}, false},
      {"lower version marked rollback", "stable", "1.0.0", 1, {"stable", "B2", "0.9.0", 1, true}, true},
      {"higher generation lower version", "stable", "1.0.0", 1, {"stable", "B2", "0.9.0", 2}, true},
      {"lower generation higher version", "stable", "1.0.0", 2, {"stable", "B2", "3.0.0", 1}, false},
      {"lower generation marked rollback", "stable", "1.0.0", 2, {"stable", "B2", "0.9.0", 1, true}, false},
      {"switched channel lower version", "beta", "1.0.0", 0, {"stable", "B2", "0.5.0"}, true},
      {"pre-release below release", "stable", "1.0.0", 0, {"stable", "B2", "1.0.0-rc.1"}, false},
      {"channel without release", "stable", "1.0.0", 0, {"stable", std::nullopt}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherState s;
    s.registrations.entries["g"] = registration("g", "/g/g", "stable");
    // Registered on stable in every case, so the installed channel decides whether the downgrade
    // rule applies.
    ASSERT_TRUE(s.store_installed(
        "g", "/g/g",
        installed_state("g", "B1", c.installed_version, c.installed_channel, c.installed_generation)));
    s.catalog.games["g"] = catalog_game("g", "G", {c.offered});
    EXPECT_EQ(pending_update(s, "g").has_value(), c.pending);
  }
  LauncherState s;
  // An empty state has no installed state, so nothing is pending.
  EXPECT_FALSE(pending_update(s, "g"));
}

// Each install registers "/g/<id>" on the given channel and stores version 1.0.0 there; assets
// point into a fresh temp folder.
class Views : public ::testing::Test {
 protected:
  void install(const std::string& id, const std::string& build, std::string channel = "stable") {
    s.registrations.entries[id] = registration(id, "/g/" + id, channel);
    ASSERT_TRUE(s.store_installed(id, "/g/" + id, installed_state(id, build, "1.0.0", channel)));
  }
  GameView view(std::string_view id) {
    auto v = game_view(s, assets, id);
    EXPECT_TRUE(v);
    // EXPECT rather than ASSERT so the helper can return a value; a missing view gives a default
    // GameView.
    return v ? *v : GameView{};
  }
  ravn::test::TempDir tmp;
  AssetPlace assets{tmp / "assets", "http://assets/"};
  LauncherState s;
};

TEST_F(Views, CatalogTitleNotInstalled) {
  s.catalog.games["g"] =
      catalog_game("g", "G", {ChannelSpec{"stable", "B1"}, ChannelSpec{"beta", std::nullopt}});
  GameView v = view("g");
  EXPECT_FALSE(v.install);
  EXPECT_EQ(v.status, GameStatus::NotInstalled);
  ASSERT_EQ(v.channels.size(), 2U);
  EXPECT_EQ(v.channels[0].id, "beta");  // byte order of channel ids
  EXPECT_FALSE(v.channels[0].version);
  // The stable channel carries B1, but nothing is installed, so it has no size.
  EXPECT_EQ(v.channels[1].build_id, "B1");
  EXPECT_FALSE(v.channels[1].size_bytes);
  // No image is cached, so every artwork slot is absent and the JSON is empty.
  EXPECT_EQ(to_json(v.artwork).dump(), "{}");
}

TEST_F(Views, InstalledSizeOnlyOnTheInstalledBuildsChannel) {
  s.catalog.games["g"] =
      catalog_game("g", "G", {ChannelSpec{"stable", "B2", "1.1.0"}, ChannelSpec{"old", "B1"}});
  // B1 is what "old" offers, while stable offers the newer B2.
  install("g", "B1");
  GameView v = view("g");
  EXPECT_EQ(v.status, GameStatus::UpdateAvailable);
  EXPECT_EQ(v.channels[0].id, "old");
  // The installed state's summed size, 3345 here, shows only on the channel offering B1.
  EXPECT_EQ(v.channels[0].size_bytes, 3345U);
  EXPECT_FALSE(v.channels[1].size_bytes);
  ASSERT_TRUE(v.install);
  EXPECT_EQ(v.install->size_bytes, 3345U);
  EXPECT_EQ(v.install->root, "/g/g");
}

TEST_F(Views, TitleThatLeftTheCatalogShowsItsRegistration) {
  install("g", "B1");
  // Edited after storing: store_installed checks only the folder, and the view reads these fields
  // each time.
  s.registrations.entries["g"].name = "Kept Name";
  s.registrations.entries["g"].category = Category::Software;
  s.registrations.entries["g"].artwork.icon =
      BlobRef{*Sha256Hex::parse(std::string(64, 'c')), 3, std::nullopt};
  // The icon counts as cached only because stored() recorded it; no file is written.
  s.artwork.stored(*Sha256Hex::parse(std::string(64, 'c')));
  GameView v = view("g");
  EXPECT_EQ(v.availability, Availability::Unavailable);
  EXPECT_EQ(v.name, "Kept Name");
  EXPECT_EQ(v.category, Category::Software);
  EXPECT_TRUE(v.channels.empty());
  EXPECT_EQ(v.artwork.icon, "http://assets/" + std::string(64, 'c'));
  // A registered title that is neither offered nor installed has no view.
  s.installed.clear();
  // The registration remains, but without an installed state or a catalog entry there is no view.
  EXPECT_FALSE(game_view(s, assets, "g"));
}

TEST_F(Views, ArtworkOnlyForRegularCachedFilesAndNoLookOverALaterChange) {
  // No channels: only artwork matters here.
  VerifiedGame g = catalog_game("g", "G", {});
  const Sha256Hex a = *Sha256Hex::parse(std::string(64, 'a')), b = *Sha256Hex::parse(std::string(64, 'b')),
                  c = *Sha256Hex::parse(std::string(64, 'c')), d = *Sha256Hex::parse(std::string(64, 'd'));
  g.game.doc.artwork.icon = BlobRef{a, 1, std::nullopt};
  g.game.doc.artwork.banner = BlobRef{b, 1, std::nullopt};
  g.game.doc.artwork.logo = BlobRef{c, 1, std::nullopt};
  g.game.doc.artwork.background = BlobRef{d, 1, std::nullopt};
  std::set<Sha256Hex> digests;
  add_artwork_digests(g.game.doc.artwork, digests);
  s.catalog.games["g"] = std::move(g);
  ravn::test::write_file(assets.dir / a.view(), "x");
  std::filesystem::create_directories(assets.dir / b.view());
  // a is a regular file, b a directory, c a link to a, and d has nothing.
  std::filesystem::create_symlink(assets.dir / a.view(), assets.dir / c.view());
  // d: no file at all. What a look finds is offered, and the view reads no file itself.
  s.artwork.apply(look_at_artwork(assets.dir, digests, s.artwork.changes()));
  // The view still offers a after its file is gone, since it reads only the cached record.
  std::filesystem::remove(assets.dir / a.view());
  const std::string only_a = R"({"icon":"http://assets/)" + a.str() + R"("})";
  EXPECT_EQ(to_json(view("g").artwork).dump(), only_a);

  // A look begun before the launcher stored or removed an image is not applied over it.
  const ArtworkLook before_store = look_at_artwork(assets.dir, digests, s.artwork.changes());
  s.artwork.stored(a);
  // The look is stamped before the store, so it is dropped.
  s.artwork.apply(before_store);
  EXPECT_EQ(to_json(view("g").artwork).dump(), only_a);
  // d now exists on disk, but only a later look can record it.
  ravn::test::write_file(assets.dir / d.view(), "x");
  const ArtworkLook before_removal = look_at_artwork(assets.dir, digests, s.artwork.changes());
  s.artwork.removed(d);
  // The removal moved the count, so this look is dropped and d stays absent.
  s.artwork.apply(before_removal);
  EXPECT_EQ(to_json(view("g").artwork).dump(), only_a);
  // A fresh look finds a gone and d present, so only the background remains.
  s.artwork.apply(look_at_artwork(assets.dir, digests, s.artwork.changes()));
  EXPECT_EQ(to_json(view("g").artwork).dump(), R"({"background":"http://assets/)" + d.str() + R"("})");
}

TEST_F(Views, UpdatesBlockedOnlyWhileOnlineWhenTheChannelIsGone) {
  // The catalog lists g but only with a beta channel, while the install is on stable.
  s.catalog.games["g"] = catalog_game("g", "G", {ChannelSpec{"beta", "B9"}});
  install("g", "B1", "stable");
  EXPECT_FALSE(view("g").install->updates_blocked);
  s.online = true;
  EXPECT_TRUE(view("g").install->updates_blocked);
  // With stable listed again, updates are no longer blocked.
  s.catalog.games["g"] = catalog_game("g", "G", {ChannelSpec{"stable", "B1"}});
  EXPECT_FALSE(view("g").install->updates_blocked);
}

TEST_F(Views, ProgressOnlyWhileRunningPausedOrVerifyingErrorsAlways) {
  s.catalog.games["g"] = catalog_game("g", "G", {ChannelSpec{"stable", "B1"}});
  s.insert_operation("g", request());
  Operation& op = *s.operation("g");
  op.progress = OperationProgress{OperationPhase::Downloading, 5, 10, 0, 1, 1, 1};
  EXPECT_FALSE(view("g").progress);  // queued: no stale progress
  op.paused = true;
  // Paused is one of the states that show progress.
  EXPECT_EQ(view("g").progress, op.progress);
  op.paused = false;
  op.error = OperationError{"network", "m", true};
  s.queue.clear();
  GameView failed = view("g");
  EXPECT_EQ(failed.status, GameStatus::Error);
  // The failed record still holds progress, yet the view hides it while copying the error.
  EXPECT_FALSE(failed.progress);
  EXPECT_EQ(failed.error, op.error);
}

TEST_F(Views, InstalledWithoutRegistrationIsSkippedWithAnError) {
  // Written straight into the map, skipping store_installed, so the title has no registration.
  s.installed["ghost"] = StoredInstall{installed_state("ghost", "B1", "1.0.0", "stable"), 1};
  runtime::ScopedLogCapture logs;
  EXPECT_FALSE(game_view(s, assets, "ghost"));
  Snapshot snap = build_snapshot(s, assets);
  EXPECT_TRUE(snap.games.empty());
  // Two lines: one from the direct game_view call and one from the call inside build_snapshot.
  EXPECT_EQ(logs.records(runtime::LogLevel::Error, kLauncherLogTarget, "installed implies registered").size(),
            2U);
}

TEST_F(Views, StoreInstalledNeedsTheRegistrationOfThatFolder) {
  // No registration at all.
  EXPECT_FALSE(s.store_installed("g", "/g/g", installed_state("g", "B1", "1.0.0", "stable")));
  s.registrations.entries["g"] = registration("g", "/g/other");
  // A registration for another folder is refused too.
  EXPECT_FALSE(s.store_installed("g", "/g/g", installed_state("g", "B1", "1.0.0", "stable")));
  EXPECT_TRUE(s.installed.empty());
}

TEST_F(Views, SnapshotSortsByLowercaseNameStably) {
  s.catalog.games["b"] = catalog_game("b", "alpha", {});
  // a and b tie on key "alpha", so their id order decides.
  s.catalog.games["a"] = catalog_game("a", "ALPHA", {});
  s.catalog.games["c"] = catalog_game("c", "Beta", {});
  s.catalog.games["d"] = catalog_game("d", "Ärger", {});
  s.catalog.games["e"] = catalog_game("e", "zeta", {});
  install("f", "B1");
  s.registrations.entries["f"].name = "Mid";
  s.queue = {"e", "a"};
  Snapshot snap = build_snapshot(s, assets);
  std::vector<std::string> order;
  for (const auto& g : snap.games) order.push_back(g.id);
  // "mid" sorts between "beta" and "zeta". "ärger" is last because strings compare bytes as
  // unsigned and ä's first UTF-8 byte is above every ASCII letter.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "f", "e", "d"}));
  // The queue is copied in its own order, not sorted.
  EXPECT_EQ(snap.queue, (std::vector<std::string>{"e", "a"}));
  // A renamed title is sorted by its new name.
  s.catalog.games["e"].game.doc.name = "Aaron";
  // The changed name makes sort_key compute a new key, "aaron", which sorts first.
  EXPECT_EQ(build_snapshot(s, assets).games.front().id, "e");
}

TEST(Lowercase, FullMapping) {
  // "İ" maps to "i" plus a combining dot above, so the result is longer in bytes.
  EXPECT_EQ(lowercase("ÄBC İ"), "äbc i̇");
  // The invalid byte 0xff is kept as it is while the valid "A" is lowered.
  EXPECT_EQ(lowercase(std::string("A\xff", 2)), std::string("a\xff", 2));
}

}  // namespace
}  // namespace ravn::launcher
