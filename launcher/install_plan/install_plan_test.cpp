/*
 * Checks that plan_install works out where a title would be installed, how many bytes its release
 * needs, how much space is free and whether the folder already holds that title, all without
 * writing anything. InstallPlanTest runs the real engine against a loopback server that has one
 * published release, so refusals, server faults and space failures come back as the engine reports
 * them. PlanOverAnyEngine runs the same call over the scripted engine, with the file sizes and
 * free space set by the test. Results are turned into "code: message" text so each failure prints
 * and whole tables of cases compare as strings.
 */
#include "launcher/install_plan/install_plan.hpp"

#include <gtest/gtest.h>

#include "launcher/admission/admission.hpp"
#include "launcher/catalog_refresh/catalog_refresh.hpp"
#include "launcher/core/engine_adapter.hpp"
#include "testsupport/engine/release_fixture.hpp"
#include "testsupport/launcher/fixture.hpp"

namespace ravn::launcher {
namespace {

namespace fs = std::filesystem;
using ravn::test::Fault;

// The real engine against the loopback server, with one published release of "demo" on
// "stable" loaded into the launcher's catalog by a refresh.
class InstallPlanTest : public test::LauncherFixture {
 protected:
  // The release is published before the refresh so that the catalog sees it, and the library
  // folder is set last so that a plan with no folder given resolves under it.
  void SetUp() override {
    release = &publisher.publish({{"game.exe", "exe v1"}, {"data/a.pak", "aaa"}});
    real = ravn::test::make_test_engine(server);
    launcher = Launcher::create(
        config, [&](auto) { return std::make_shared<EngineAdapter>(real); }, sink);
    sink->attach(launcher.get());
    // If the refresh does not load "demo", every test would fail as not_found, so SetUp stops here
    // instead.
    refresh_catalog(*launcher);
    ASSERT_TRUE(
        launcher->with_state([](const LauncherState& s) { return s.catalog.games.contains("demo"); }));
    fs::create_directories(library());
    launcher->with_state([&](LauncherState& s) { s.settings.library_dir = library(); });
  }

  // canonical resolves any link in the temporary folder's path, so expected paths match the
  // normalised roots that the plan returns.
  fs::path library() const { return fs::canonical(dir.path()) / "Games"; }
  std::expected<InstallPlan, CommandError> plan(std::string_view channel,
                                                std::optional<std::string> root = std::nullopt,
                                                std::string_view game = "demo") {
    return plan_install(*launcher, game, channel, root);
  }
  // A channel in the catalog with nothing released on it.
  void add_unreleased_channel(const std::string& id) {
    launcher->with_state([&](LauncherState& s) {
      // find("demo") is dereferenced without a check, which relies on SetUp having asserted that
      // "demo" is in the catalog.
      auto& channels = s.catalog.games.find("demo")->second.channels;
      // A copy of the "stable" entry keeps its other fields, and resetting the pointer leaves the
      // new channel with nothing released on it.
      VerifiedChannelEntry entry = channels.at("stable");
      entry.id = id;
      entry.pointer.reset();
      channels.insert_or_assign(id, std::move(entry));
    });
  }

  ravn::test::DistServer server;
  ravn::test::ReleasePublisher publisher{server};
  const ravn::test::PublishedRelease* release = nullptr;
  std::shared_ptr<Engine> real;
};

// Turns a result into "ok" or "code: message", the form the expectations below compare against.
std::string answer(const std::expected<InstallPlan, CommandError>& r) {
  if (r) return "ok";
  return r.error().code + ": " + r.error().message;
}

TEST_F(InstallPlanTest, DefaultFolderIsTheLibraryWithTheGameIdAndNothingIsWritten) {
  // Free space is fixed at 5 bytes so that it is smaller than what the release needs.
  real->set_space_query([](const fs::path&) -> EngineResult<std::uint64_t> { return 5; });
  auto r = plan("stable");
  ASSERT_TRUE(r) << answer(r);
  const std::uint64_t total = release->bundle.manifest.manifest.total_size;
  // The release needs 9 bytes: "exe v1" is 6 and "aaa" is 3.
  EXPECT_EQ(total, 9u);
  // More needed than free is still a plan: the install checks space when it stages.
  EXPECT_EQ(*r, (InstallPlan{library() / "demo", total, 5, false}));
  // The serialised keys come out camelCase and in this order, so the whole string can be compared.
  EXPECT_EQ(serialize_install_plan(*r).dump(),
            R"({"root":")" + (library() / "demo").string() +
                R"(","requiredBytes":9,"availableBytes":5,"existingInstall":false})");
  // Planning has no side effects: no folder is created, nothing is queued and "demo" gets no
  // registration.
  EXPECT_FALSE(fs::exists(library() / "demo"));
  EXPECT_TRUE(queue().empty());
  EXPECT_FALSE(
      launcher->with_state([](const LauncherState& s) { return s.registrations.find("demo") != nullptr; }));
}

TEST_F(InstallPlanTest, AGivenFolderComesBackNormalised) {
  fs::create_directories(dir / "x" / "y");
  // Only the parent folders exist. The "." part is dropped and the root comes back as the
  // canonical parent with "demo" appended.
  auto r = plan("stable", (fs::canonical(dir.path()) / "x" / "." / "y" / "demo").string());
  ASSERT_TRUE(r) << answer(r);
  EXPECT_EQ(r->root, fs::canonical(dir / "x" / "y") / "demo");
  // This plan uses the real space query, so all it can check is that some space was reported.
  EXPECT_GT(r->available_bytes, 0u);
}

// Each refusal comes before everything the rows below it test: a bad folder is reported
// for a channel that does not exist, and an unreleased channel makes no request.
TEST_F(InstallPlanTest, RefusalsComeInOrderAndLeaveNothingBehind) {
  // Sets up one case for each later row: a channel with no release, a folder holding another
  // title, and a folder whose installed.json is not JSON.
  add_unreleased_channel("beta");
  const fs::path other_game = library() / "other";
  test::write_installed(other_game, test::installed_state("other", "B1", "1.0.0", "stable"));
  const fs::path broken = library() / "broken";
  ravn::test::write_file(broken / ".ravn" / "installed.json", "{not json");
  struct Row {
    std::string what;
    std::string_view game;
    std::string_view channel;
    std::optional<std::string> root;
    std::string answer;
  };
  // The first three rows pair a bad folder with the missing channel "nope" and still get the
  // folder error, so the folder is checked before the channel. The no_release row uses the broken
  // folder, so the release check comes before reading installed.json. A title missing from the
  // catalog gives the same sentence as a missing channel.
  const std::vector<Row> rows = {
      {"a folder that is not text", "demo", "nope", std::string("/tmp/\xff/demo"),
       "invalid: The folder name isn't valid text."},
      {"a relative folder", "demo", "nope", std::string("games/demo"),
       "unsafe_location: unsafe install location: games/demo is not an absolute path"},
      {"a system folder", "demo", "nope", std::string("/usr/games/demo"),
       "unsafe_location: unsafe install location: /usr/games/demo is a system location"},
      {"a channel the title lacks", "demo", "nope", std::nullopt, "not_found: This channel isn't available."},
      {"a title not in the catalog", "ghost", "stable", std::nullopt,
       "not_found: This channel isn't available."},
      {"a channel without a release", "demo", "beta", broken.string(),
       "no_release: Nothing has been released on this channel yet."},
      {"an unreadable installed.json", "demo", "stable", broken.string(),
       "io: A file couldn't be read or written. Make sure the install folder is accessible."},
      {"a folder holding another title", "demo", "stable", other_game.string(),
       "wrong_game: installation is for a different game (other)"},
  };
  // The request count is read before the rows and compared after them. That holds even for the io
  // and wrong_game rows, so the folder is probed before anything is fetched.
  const std::size_t requests = server.requests().size();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(answer(plan(row.channel, row.root, row.game)), row.answer);
  }
  EXPECT_EQ(server.requests().size(), requests) << "a refusal above made a request";
  EXPECT_FALSE(fs::exists(library() / "demo"));
  // Refusing the broken folder leaves no install.lock behind in it.
  EXPECT_FALSE(fs::exists(broken / ".ravn" / "install.lock"));
}

TEST_F(InstallPlanTest, AnExistingInstallOfTheTitleNeedsTheWholeReleaseAgain) {
  const fs::path root = library() / "demo";
  test::write_installed(root, test::installed_state("demo", "B1", "9.0.0", "stable"));
  // "fresh" does not exist, so this plan is the baseline with no existing install.
  auto empty = plan("stable", (library() / "fresh").string());
  auto there = plan("stable", root.string());
  ASSERT_TRUE(empty) << answer(empty);
  ASSERT_TRUE(there) << answer(there);
  EXPECT_FALSE(empty->existing_install);
  EXPECT_TRUE(there->existing_install);
  // Finding an install of the same title sets existing_install but does not shrink required_bytes:
  // the whole release is counted again.
  EXPECT_EQ(there->required_bytes, empty->required_bytes);
}

TEST_F(InstallPlanTest, ServerAndSpaceFailuresAreTheEngineErrors) {
  // A fault on every path makes the server unreachable, which the engine reports as a network
  // error.
  server.add_fault("*", Fault::drop_after(0), 0);
  EXPECT_EQ(answer(plan("stable")),
            "network: Couldn't reach the download server. Check your connection and try again.");
  // The faults are cleared so that only the 404 below applies to the next plan.
  server.clear_faults();

  server.add_fault("/v1/games/demo/releases/" + release->build_id, Fault::with_status(404));
  // A 404 from the release endpoint gives not_found with a different sentence from the catalog's
  // missing channel.
  EXPECT_EQ(answer(plan("stable")), "not_found: This game or channel isn't available to you.");

  // A failing space query comes back as an io error with the general file sentence, not the
  // system's "statvfs failed" text.
  real->set_space_query([](const fs::path& p) -> EngineResult<std::uint64_t> {
    return std::unexpected(EngineError::io(p, IoErrorKind::Other, "statvfs failed"));
  });
  EXPECT_EQ(answer(plan("stable")),
            "io: A file couldn't be read or written. Make sure the install folder is accessible.");
}

// A folder the system cannot take is refused before anything runs, by the plan and by the
// install request alike, with the same text.
TEST_F(InstallPlanTest, AdmissionRefusesTheFoldersThePlanRefusesForTheirLength) {
  // Every 200-byte part is under the 255-byte name limit, so only the total length of at least
  // 4096 bytes breaks a rule.
  std::string deep = library().string();
  while (deep.size() < 4096) deep += "/" + std::string(200, 'd');
  // A single 256-byte component, one byte over the name limit.
  const fs::path long_name = library() / std::string(256, 'n');
  const std::vector<std::pair<std::string, std::string>> rows = {
      {long_name.string(), long_name.string() + " has a name longer than 255 bytes"},
      {deep, deep + " is longer than the system allows"},
  };
  for (const auto& [root, rule] : rows) {
    SCOPED_TRACE(rule.substr(rule.size() - 40));
    const std::string refusal = "unsafe_location: unsafe install location: " + rule;
    EXPECT_EQ(answer(plan("stable", root)), refusal);
    // install goes through admission and must refuse with exactly the plan's text.
    auto admitted = install(*launcher, "demo", "stable", root, {});
    EXPECT_EQ(admitted ? "ok" : admitted.error().code + ": " + admitted.error().message, refusal);
  }
  // Neither folder was admitted, so nothing was queued.
  EXPECT_TRUE(queue().empty());
  // A 255-byte name is at the limit and is accepted.
  EXPECT_EQ(answer(plan("stable", (library() / std::string(255, 'n')).string())).substr(0, 2), "ok");
}

// Planning over the scripted engine: the folder probe, the release's size and the space
// query are all the engine port's, so any engine answers them.
class PlanOverAnyEngine : public test::LauncherFixture {
 protected:
  // The scripted files are 7 and 5 bytes, so a plan needs 12, and the scripted free space is 40.
  void SetUp() override {
    start();
    add_catalog(test::catalog_game("demo", "Demo", {test::ChannelSpec{"stable", "B1"}}));
    fs::create_directories(library());
    launcher->with_state([&](LauncherState& s) { s.settings.library_dir = library(); });
    engine->set_files({FileEntry{"game.exe", 7, Sha256Hex{}}, FileEntry{"data/a.pak", 5, Sha256Hex{}}});
    engine->set_space(std::uint64_t{40});
  }
  fs::path library() const { return fs::canonical(dir.path()) / "Games"; }
  // Returns the plan as its JSON text, or as "code: message" on a refusal.
  std::string plan(std::optional<std::string> root = std::nullopt) {
    auto r = plan_install(*launcher, "demo", "stable", root);
    if (!r) return r.error().code + ": " + r.error().message;
    return serialize_install_plan(*r).dump();
  }
};

TEST_F(PlanOverAnyEngine, TheEnginePortAnswersProbeSizeAndSpace) {
  EXPECT_EQ(plan(), R"({"root":")" + (library() / "demo").string() +
                        R"(","requiredBytes":12,"availableBytes":40,"existingInstall":false})");

  const fs::path mine = library() / "mine";
  // An install of "demo" on an older build still counts as an existing install, and it still needs
  // the full 12 bytes.
  test::write_installed(mine, test::installed_state("demo", "B0", "0.9.0", "stable"));
  EXPECT_EQ(plan(mine.string()), R"({"root":")" + mine.string() +
                                     R"(","requiredBytes":12,"availableBytes":40,"existingInstall":true})");

  const fs::path other = library() / "other";
  test::write_installed(other, test::installed_state("other", "B1", "1.0.0", "stable"));
  EXPECT_EQ(plan(other.string()), "wrong_game: installation is for a different game (other)");

  // A scripted space failure maps to the same io sentence that the real engine's failure does.
  engine->set_space(std::unexpected(EngineError::io(library(), IoErrorKind::Other, "statvfs failed")));
  EXPECT_EQ(plan(), "io: A file couldn't be read or written. Make sure the install folder is accessible.");
}

}  // namespace
}  // namespace ravn::launcher
