// Release fetch and resolution against the loopback distribution server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravn-core/hash/hash.hpp"
#include "ravn-engine/engine/engine.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace ravn {
namespace {

using ::testing::HasSubstr;

// Every test gets a fresh loopback server, a publisher that writes signed releases to it, and an
// engine aimed at it. The members are built in declaration order, so `server` must stay first
// because both of the others take it.
class ReleaseTest : public ::testing::Test {
 protected:
  test::DistServer server;
  test::ReleasePublisher publisher{server};
  std::shared_ptr<Engine> engine = test::make_test_engine(server);

  // Parses the published pointer's bytes back into the PointerDoc that fetch_release takes, so a
  // test can fetch without going through catalog resolution.
  static PointerDoc pointer_of(const test::PublishedRelease& r) { return *read_pointer_doc(r.pointer.bytes); }
  // Builds an installed state of the test title at the given generation and version. Callers pass
  // only versions that parse, since the result is dereferenced.
  static InstalledState installed_at(std::uint64_t generation, std::string version,
                                     std::string channel = "stable") {
    InstalledState s;
    s.game_id = std::string(test::kGameId);
    s.channel = std::move(channel);
    s.version = *Version::parse(version);
    s.generation = generation;
    return s;
  }
  // Counts only requests whose path holds "/releases/", so catalog traffic is left out. Each
  // comparison adds 1 or 0.
  std::size_t release_requests() {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path.find("/releases/") != std::string::npos;
    return n;
  }
};

// With no installed state, fetch_release goes straight to the pointer's build. The bundle's
// channel and generation ("beta", 4) come from the pointer, and the last request names the build
// id rather than the channel.
TEST_F(ReleaseTest, FetchReturnsTheVerifiedReleaseWithThePointersChannelAndGeneration) {
  const auto& r = publisher.publish({{"game.exe", "x"}}, {.channel = "beta", .generation = 4});
  auto bundle = engine->fetch_release(pointer_of(r), nullptr);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(*bundle, r.bundle);
  EXPECT_EQ(bundle->channel, "beta");
  EXPECT_EQ(bundle->generation, 4u);
  EXPECT_EQ(server.requests().back().path, "/v1/games/demo/releases/" + r.build_id);
}

// The offer is generation 2, version 1.2.0. An installed generation 3 is refused even on another
// channel. At an equal generation, 1.10.0 counts as newer than 1.2.0, so versions compare by
// number, not by text. check_against_installed runs before the client is called, so the request
// count is unchanged.
TEST_F(ReleaseTest, ARollbackOfTheInstalledBuildIsRefusedBeforeAnyRequest) {
  const auto& r = publisher.publish({{"game.exe", "x"}}, {.version = "1.2.0", .generation = 2});
  const std::size_t before = server.requests().size();
  const InstalledState newer_generation = installed_at(3, "1.0.0", "other");
  auto refused = engine->fetch_release(pointer_of(r), &newer_generation);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "generation_rollback");
  const InstalledState newer_version = installed_at(2, "1.10.0");
  EXPECT_EQ(engine->fetch_release(pointer_of(r), &newer_version).error().code(), "unauthorized_downgrade");
  EXPECT_EQ(server.requests().size(), before);
}

// resolve_release records and saves the pointer's mark before fetch_release compares it with
// installed generation 3. The refusal therefore leaves the mark in place, and no release request
// is ever sent.
TEST_F(ReleaseTest, ResolutionRaisesThePointersMarkEvenWhenTheOfferIsThenRefused) {
  publisher.publish({{"game.exe", "x"}}, {.generation = 2});
  const InstalledState installed = installed_at(3, "1.0.0");
  auto refused = engine->resolve_release(test::kGameId, "stable", &installed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "generation_rollback");
  EXPECT_EQ(release_requests(), 0u);
  EXPECT_EQ(engine->highwater().snapshot().marks.count(DocKey::pointer(test::kGameId, "stable").key_text()),
            1u);
}

// Lookups match exactly. A different case ("Demo"), a trailing space ("stable ") and an
// unpublished channel ("beta") are all NotFound, while the published title and channel resolve.
TEST_F(ReleaseTest, ResolutionOfAMissingTitleChannelOrPointerIsNotFound) {
  publisher.publish({{"game.exe", "x"}});
  for (auto [game, channel] :
       {std::pair{"Demo", "stable"}, std::pair{"demo", "stable "}, std::pair{"demo", "beta"}}) {
    SCOPED_TRACE(std::string(game) + "/" + channel);
    auto missing = engine->resolve_release(game, channel, nullptr);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<EngineError::NotFound>()) << missing.error();
  }
  auto found = engine->resolve_release(test::kGameId, "stable", nullptr);
  EXPECT_TRUE(found) << found.error();
}

// A catalog listing the title twice: the first listing is the one resolved (a channel only
// the second has is not found), and its pointer's mark reaches highwater.json.
TEST(ReleaseResolution, TheFirstListingIsResolvedAndItsMarkSaved) {
  test::DistServer server;
  test::ReleasePublisher publisher{server};
  test::TempDir dir;
  const auto path = dir.path() / "highwater.json";
  // The store sits on a real file, so the saved mark can be read back by reopening it below.
  auto engine = test::make_test_engine(server, std::make_shared<HighWaterStore>(path));
  const auto& first = publisher.publish({{"game.exe", "one"}});
  const auto& second = publisher.publish({{"game.exe", "two"}});
  // A beta pointer to the second build, listed only in the second listing of the title.
  auto beta = test::pointer_doc(test::kGameId, "beta", second.build_id, 7)
                  .for_manifest_bytes(second.manifest.bytes)
                  .signed_doc();
  // One catalog channel entry: its id, a signed channel document and the pointer's serialized
  // envelope.
  auto channel = [](std::string_view id, const test::SignedDoc& pointer) {
    return test::OJson{{"id", std::string(id)},
                       {"channel", test::channel_doc(test::kGameId, id).envelope().serialize()},
                       {"pointer", pointer.envelope.serialize()}};
  };
  auto listing = [](test::OJson channels) {
    return test::OJson{{"id", test::kGameId},
                       {"state", "published"},
                       {"game", test::game_doc().envelope().serialize()},
                       {"channels", std::move(channels)}};
  };
  // The catalog lists the same title twice. Stable points to the first build in the first listing
  // and to the second build in the second.
  server.put("/v1/catalog",
             test::OJson{{"games",
                          test::OJson::array({listing(test::OJson::array({channel("stable", first.pointer)})),
                                              listing(test::OJson::array({channel("stable", second.pointer),
                                                                          channel("beta", beta)}))})}}
                 .dump());

  // resolve_release stops at the first game whose id matches, so stable resolves to the first
  // build.
  auto resolved = engine->resolve_release(test::kGameId, "stable", nullptr);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->manifest.manifest.build_id, first.build_id);
  auto saved = HighWaterStore::open(path);
  ASSERT_TRUE(saved) << saved.error();
  const auto marks = (*saved)->snapshot().marks;
  auto mark = marks.find(DocKey::pointer(test::kGameId, "stable").key_text());
  ASSERT_NE(mark, marks.end()) << "the pointer's mark was not saved";
  // The reopened store's mark holds the digest of the first pointer's bytes, which shows that
  // save() reached the file.
  EXPECT_EQ(mark->second.sha256.str(), sha256_hex(first.pointer.bytes));

  // Beta exists only in the second listing, which resolution never searches.
  auto missing = engine->resolve_release(test::kGameId, "beta", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<EngineError::NotFound>()) << missing.error();
}

// The served manifest is validly signed for the same build but has version 9.9.9. Its bytes no
// longer match the pointer's digest and size, which gives document_mismatch.
TEST_F(ReleaseTest, AServedManifestThatIsNotThePointersIsRefused) {
  const auto& r = publisher.publish({{"game.exe", "x"}});
  const std::string path = "/v1/games/demo/releases/" + r.build_id;

  // Validly signed, but other bytes than the pointer names.
  auto other = test::manifest_doc(test::kGameId, r.build_id).set("version", "9.9.9").signed_doc();
  server.put(path, other.envelope.serialize().dump());
  EXPECT_EQ(engine->fetch_release(pointer_of(r), nullptr).error().code(), "document_mismatch");

  // An envelope whose doc is not base64 fails in decode_envelope_doc, before any signature check,
  // as malformed.
  Envelope broken = r.manifest.envelope;
  broken.doc = "not*base64";
  server.put(path, broken.serialize().dump());
  auto undecodable = engine->fetch_release(pointer_of(r), nullptr);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().code(), "malformed");
  EXPECT_THAT(undecodable.error().display(), HasSubstr("envelope doc is not base64: "));
}

// The release passes the installed, signature and pointer checks, because check_launcher_version
// runs last in fetch_release. The error carries the required version.
TEST_F(ReleaseTest, AReleaseForANewerLauncherFailsAfterEveryOtherCheck) {
  const auto& r = publisher.publish({{"game.exe", "x"}}, {.min_launcher_version = "0.2.0"});
  EXPECT_EQ(engine->fetch_release(pointer_of(r), nullptr).error(),
            (EngineError{EngineError::LauncherTooOld{"0.2.0"}}));
}

// Against launcher 0.1.5, an equal or older requirement passes. A pre-release of 0.1.5 ranks below
// 0.1.5 and passes. Per this table, a build-metadata suffix makes 0.1.5+build.7 rank above the
// launcher.
TEST(LauncherVersion, RequiredVersionsAgainstTheLauncher) {
  const Version launcher = *Version::parse("0.1.5");
  struct Case {
    const char* required;
    bool passes;
  };
  for (auto [required, passes] : {Case{"0.1.5", true}, Case{"0.1.6", false}, Case{"0.1.5-rc.1", true},
                                  Case{"0.1.5+build.7", false}, Case{"0.0.9", true}, Case{"1.0.0", false}}) {
    SCOPED_TRACE(required);
    ReleaseManifest m;
    m.min_launcher_version = *Version::parse(required);
    auto r = check_launcher_version(launcher, m);
    EXPECT_EQ(r.has_value(), passes);
    if (!passes) {
      EXPECT_EQ(r.error(), (EngineError{EngineError::LauncherTooOld{required}}));
    }
  }
}

// The limit is given in KiB per second and stored in bytes, so 100 becomes 102,400. max/512 times
// 1024 would overflow, so the rate saturates at max instead of wrapping. Concurrency starts at 4
// and is clamped to 1..16: 0 becomes 1 and 40 becomes 16, and download_options follows it.
TEST(EngineSettings, BandwidthSaturatesAndConcurrencyIsClamped) {
  test::DistServer server;
  auto engine = test::make_test_engine(server);
  EXPECT_EQ(engine->limiter().rate(), 0u);
  EXPECT_EQ(engine->concurrency(), 4u);
  engine->set_bandwidth_limit_kbps(100);
  EXPECT_EQ(engine->limiter().rate(), 102'400u);
  engine->set_bandwidth_limit_kbps(std::numeric_limits<std::uint64_t>::max() / 512);
  EXPECT_EQ(engine->limiter().rate(), std::numeric_limits<std::uint64_t>::max());
  engine->set_bandwidth_limit_kbps(0);
  EXPECT_EQ(engine->limiter().rate(), 0u);
  for (auto [setting, expected] : {std::pair{0ull, 1ull}, {1ull, 1ull}, {16ull, 16ull}, {40ull, 16ull}}) {
    engine->set_download_concurrency(setting);
    EXPECT_EQ(engine->concurrency(), expected);
    EXPECT_EQ(engine->download_options().concurrency, expected);
  }
}

// Both paths fold to "data/a.pak". The index keeps one entry, the later one, with size 2.
TEST(CaseFoldedIndex, TheLaterOfTwoPathsDifferingInCaseWins) {
  InstalledState s;
  s.files = {{"Data/A.pak", 1, Sha256Hex()}, {"data/a.PAK", 2, Sha256Hex()}};
  auto index = case_folded_index(s);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index.at("data/a.pak")->size, 2u);
}

}  // namespace
}  // namespace ravn
