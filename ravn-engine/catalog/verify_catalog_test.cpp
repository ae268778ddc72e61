#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ravn-engine/catalog/catalog.hpp"
#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/core/signing.hpp"

namespace ravn {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ---- Fixtures ---------------------------------------------------------------------------

struct Warning {
  std::string target;
  std::string message;
  std::map<std::string, std::string> fields;
};

Envelope game_env(std::string_view game, std::uint64_t seq = 1, std::uint64_t generation = 0) {
  return test::game_doc(game, seq).set("generation", generation).envelope();
}
Envelope channel_env(std::string_view game, std::string_view channel, std::uint64_t seq = 1,
                     std::uint64_t generation = 0) {
  return test::channel_doc(game, channel, seq).set("generation", generation).envelope();
}
Envelope pointer_env(std::string_view game, std::string_view channel, std::uint64_t seq = 1,
                     std::uint64_t generation = 0) {
  return test::pointer_doc(game, channel, test::kBuildId, seq).set("generation", generation).envelope();
}

// A channel entry whose documents name `game` and `channel`; no pointer when pointer_seq
// is none.
CatalogChannel channel(std::string_view game, std::string_view id, std::uint64_t seq = 1,
                       std::optional<std::uint64_t> pointer_seq = 1, std::uint64_t generation = 0) {
  CatalogChannel c{std::string(id), channel_env(game, id, seq, generation), std::nullopt};
  if (pointer_seq) c.pointer = pointer_env(game, id, *pointer_seq, generation);
  return c;
}

CatalogGame title(std::string_view id, std::vector<CatalogChannel> channels = {}, std::uint64_t seq = 1,
                  std::uint64_t generation = 0, std::string state = "published") {
  return CatalogGame{std::string(id), std::move(state), game_env(id, seq, generation), std::move(channels)};
}

Envelope bad_signature(Envelope env) {
  env.sig = test::sign("some other bytes");
  return env;
}

struct Fixture {
  TrustStore trust = test::trust_store();
  HighWaterStore store;
  std::optional<runtime::ScopedLogCapture> capture{std::in_place};

  VerifiedCatalog run(std::vector<CatalogGame> catalog) {
    return verify_catalog(trust, store, std::move(catalog));
  }
  // Every record logged since the fixture was made (or last cleared).
  std::vector<Warning> warnings() const {
    std::vector<Warning> out;
    for (const auto& r : capture->records()) {
      EXPECT_EQ(r.level, runtime::LogLevel::Warn);
      Warning w{r.target, r.message, {}};
      for (const auto& [k, v] : r.fields.items())
        w.fields[k] = v.is_string() ? v.get<std::string>() : v.dump();
      out.push_back(std::move(w));
    }
    return out;
  }
  void clear_warnings() {
    capture.reset();
    capture.emplace();
  }
  std::vector<std::string> mark_keys() const {
    std::vector<std::string> keys;
    for (const auto& [k, m] : store.snapshot().marks) keys.push_back(k);
    return keys;
  }
};

std::vector<std::string> keys_of(const auto& map) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  return keys;
}

// ---- Scenarios --------------------------------------------------------------------------

TEST(VerifyCatalog, EmptyCatalogChangesNothing) {
  Fixture f;
  VerifiedCatalog got = f.run({});
  EXPECT_THAT(got.games, IsEmpty());
  EXPECT_THAT(got.rejections, IsEmpty());
  EXPECT_THAT(got.received.games, IsEmpty());
  EXPECT_EQ(f.store.snapshot(), HighWater{});
  EXPECT_THAT(f.warnings(), IsEmpty());
}

TEST(VerifyCatalog, BadGameSignatureDropsTheWholeEntry) {
  Fixture f;
  CatalogGame alpha = title("alpha", {channel("alpha", "stable"), channel("alpha", "beta")});
  alpha.game = bad_signature(alpha.game);
  VerifiedCatalog got = f.run({alpha, title("omega")});
  EXPECT_THAT(got.rejections, ElementsAre(Rejection{"alpha", "bad_signature"}));
  EXPECT_THAT(keys_of(got.games), ElementsAre("omega"));
  EXPECT_THAT(f.mark_keys(), ElementsAre("game:omega"))
      << "alpha's channels are neither verified nor recorded";
  ASSERT_EQ(f.warnings().size(), 1U);
  const Warning w = f.warnings()[0];
  EXPECT_EQ(w.target, "ravn_engine::catalog");
  EXPECT_EQ(w.message, "rejected game document");
  EXPECT_EQ(w.fields, (std::map<std::string, std::string>{
                          {"game", "alpha"}, {"error", CoreError::signature_mismatch().display()}}));
}

TEST(VerifyCatalog, WarningsStopAtTheCapWithOneSummary) {
  Fixture f;
  const std::size_t refused = kMaxRejectionWarnings + 50;
  std::vector<CatalogGame> catalog;
  CatalogGame bad = title("t");
  bad.game = bad_signature(bad.game);
  for (std::size_t i = 0; i < refused; ++i) catalog.push_back(bad);
  catalog.push_back(title("ok", {channel("ok", "stable")}));
  VerifiedCatalog got = f.run(std::move(catalog));

  EXPECT_EQ(got.rejections.size(), refused) << "every refusal is still a rejection";
  EXPECT_THAT(keys_of(got.games), ElementsAre("ok"));
  const std::vector<Warning> warnings = f.warnings();
  ASSERT_EQ(warnings.size(), kMaxRejectionWarnings + 1);
  for (std::size_t i = 0; i < kMaxRejectionWarnings; ++i)
    EXPECT_EQ(warnings[i].message, "rejected game document");
  EXPECT_EQ(warnings.back().message, "further rejected documents not logged");
  EXPECT_EQ(warnings.back().fields, (std::map<std::string, std::string>{{"count", "50"}}));

  // The cap is per verification: the next one logs again, and at the cap no summary.
  f.clear_warnings();
  std::vector<CatalogGame> at_cap(kMaxRejectionWarnings, bad);
  EXPECT_EQ(f.run(std::move(at_cap)).rejections.size(), kMaxRejectionWarnings);
  EXPECT_EQ(f.warnings().size(), kMaxRejectionWarnings);
}

TEST(VerifyCatalog, ChannelsAcceptedAndRefusedOneByOne) {
  Fixture f;
  CatalogChannel beta = channel("alpha", "beta");
  beta.pointer = bad_signature(*beta.pointer);
  VerifiedCatalog got = f.run(
      {title("alpha", {channel("alpha", "stable", 1, std::nullopt), beta, channel("alpha", "dev", 3, 7)}),
       title("solo")});
  EXPECT_THAT(got.rejections, ElementsAre(Rejection{"alpha/beta", "bad_signature"}));
  ASSERT_EQ(f.warnings().size(), 1U);
  EXPECT_EQ(f.warnings()[0].message, "rejected channel document");
  EXPECT_EQ(
      f.warnings()[0].fields,
      (std::map<std::string, std::string>{
          {"game", "alpha"}, {"channel", "beta"}, {"error", CoreError::signature_mismatch().display()}}));

  ASSERT_THAT(keys_of(got.games), ElementsAre("alpha", "solo"));
  const VerifiedGame& alpha = got.games.at("alpha");
  EXPECT_EQ(alpha.id, "alpha");
  EXPECT_EQ(alpha.game.doc.game_id, "alpha");
  EXPECT_FALSE(alpha.archived);
  ASSERT_THAT(keys_of(alpha.channels), ElementsAre("dev", "stable"));
  EXPECT_FALSE(alpha.channels.at("stable").pointer.has_value());
  EXPECT_EQ(alpha.channels.at("dev").id, "dev");
  EXPECT_EQ(alpha.channels.at("dev").channel.doc.seq, 3U);
  ASSERT_TRUE(alpha.channels.at("dev").pointer.has_value());
  EXPECT_EQ(alpha.channels.at("dev").pointer->doc.seq, 7U);
  EXPECT_THAT(got.games.at("solo").channels, IsEmpty());
  EXPECT_THAT(f.mark_keys(), ElementsAre("channel:alpha/dev", "channel:alpha/stable", "game:alpha",
                                         "game:solo", "pointer:alpha/dev"));
}

TEST(VerifyCatalog, ChannelOfAHigherGenerationRaisesTheTitleAndIsRefused) {
  Fixture f;
  const std::vector<CatalogGame> catalog{
      title("alpha",
            {channel("alpha", "a", 1, 1, 2), channel("alpha", "b", 1, 1, 3),
             channel("alpha", "c", 1, std::nullopt, 2), channel("alpha", "d", 1, std::nullopt, 3)},
            1, 2)};
  VerifiedCatalog got = f.run(catalog);
  EXPECT_THAT(got.rejections, ElementsAre(Rejection{"alpha/b", "generation_mismatch"},
                                          Rejection{"alpha/c", "generation_rollback"},
                                          Rejection{"alpha/d", "generation_mismatch"}));
  // Only the refusal by the marks is logged.
  ASSERT_EQ(f.warnings().size(), 1U);
  EXPECT_EQ(f.warnings()[0].fields.at("channel"), "c");
  // The channel accepted before the rise stays in the result; its marks and the game's
  // mark are gone from the store, which now stands at generation 3.
  ASSERT_THAT(keys_of(got.games), ElementsAre("alpha"));
  EXPECT_THAT(keys_of(got.games.at("alpha").channels), ElementsAre("a"));
  EXPECT_THAT(f.mark_keys(), ElementsAre("channel:alpha/b", "channel:alpha/d", "pointer:alpha/b"));
  EXPECT_EQ(f.store.snapshot().generations.at("alpha"), 3U);

  // The same catalog again: the game document itself is now refused.
  f.clear_warnings();
  VerifiedCatalog again = f.run(catalog);
  EXPECT_THAT(again.rejections, ElementsAre(Rejection{"alpha", "generation_rollback"}));
  EXPECT_THAT(again.games, IsEmpty());
  ASSERT_EQ(f.warnings().size(), 1U);
  EXPECT_EQ(f.warnings()[0].message, "rejected game document");
}

TEST(VerifyCatalog, ChannelOfALowerGenerationIsARollback) {
  Fixture f;
  VerifiedCatalog got = f.run({title("alpha", {channel("alpha", "a", 1, 1, 1)}, 1, 2)});
  EXPECT_THAT(got.rejections, ElementsAre(Rejection{"alpha/a", "generation_rollback"}));
}

TEST(VerifyCatalog, ArchivedOnlyForTheExactWord) {
  Fixture f;
  VerifiedCatalog got = f.run({title("a", {}, 1, 0, "archived"), title("b", {}, 1, 0, "Archived"),
                               title("c", {}, 1, 0, "archived "), title("d", {}, 1, 0, "published")});
  ASSERT_THAT(keys_of(got.games), ElementsAre("a", "b", "c", "d"));
  EXPECT_TRUE(got.games.at("a").archived);
  EXPECT_FALSE(got.games.at("b").archived);
  EXPECT_FALSE(got.games.at("c").archived);
  EXPECT_FALSE(got.games.at("d").archived);
  EXPECT_THAT(f.mark_keys(), ElementsAre("game:a", "game:b", "game:c", "game:d"));
}

TEST(VerifyCatalog, TitlesInIdOrderRejectionsInCatalogOrder) {
  Fixture f;
  auto with_bad_channel = [](std::string_view id) {
    CatalogChannel bad = channel(id, "x");
    bad.channel = bad_signature(bad.channel);
    return title(id, {bad});
  };
  VerifiedCatalog got =
      f.run({with_bad_channel("gamma"), with_bad_channel("alpha"), with_bad_channel("beta")});
  EXPECT_THAT(keys_of(got.games), ElementsAre("alpha", "beta", "gamma"));
  EXPECT_THAT(got.rejections,
              ElementsAre(Rejection{"gamma/x", "bad_signature"}, Rejection{"alpha/x", "bad_signature"},
                          Rejection{"beta/x", "bad_signature"}));
}

// A catalog long enough to be verified in several parts at once: what depends on the order
// of the entries (marks, merges, rejections) still follows the catalog's order.
TEST(VerifyCatalog, ALongCatalogKeepsTheCatalogsOrder) {
  Fixture f;
  std::vector<CatalogGame> catalog;
  for (int i = 0; i < 300; ++i) catalog.push_back(title(fmt::format("filler-{:03}", i)));
  CatalogChannel bad = channel("beta", "x");
  bad.channel = bad_signature(bad.channel);
  catalog[10] = title("alpha", {channel("alpha", "a")}, 3);
  catalog[150] = title("beta", {bad});
  catalog[250] = title("alpha", {channel("alpha", "b")}, 2);  // lower seq, after the first
  catalog[290] = title("alpha", {channel("alpha", "c")}, 4);  // higher seq, merges
  catalog[299].game = bad_signature(catalog[299].game);
  VerifiedCatalog got = f.run(std::move(catalog));
  EXPECT_THAT(got.rejections,
              ElementsAre(Rejection{"beta/x", "bad_signature"}, Rejection{"alpha", "sequence_rollback"},
                          Rejection{"filler-299", "bad_signature"}));
  EXPECT_EQ(got.games.size(), 297U);
  EXPECT_EQ(got.games.at("alpha").game.doc.seq, 4U);
  EXPECT_THAT(keys_of(got.games.at("alpha").channels), ElementsAre("a", "c"));
  EXPECT_EQ(f.store.snapshot().marks.at("game:alpha").seq, 4U);
}

TEST(VerifyCatalog, IdsComeFromTheCatalogEntry) {
  Fixture f;
  CatalogGame beta = title("alpha");
  beta.id = "beta";
  VerifiedCatalog got = f.run({beta});
  EXPECT_THAT(got.rejections, ElementsAre(Rejection{"beta", "document_mismatch"}));
  ASSERT_EQ(f.warnings().size(), 1U);
  EXPECT_EQ(f.warnings()[0].fields.at("game"), "beta");
  EXPECT_EQ(f.warnings()[0].fields.at("error"),
            CoreError(CoreError::Mismatch{"game beta", "game alpha"}).display());
}

// ---- The same title or channel listed twice ---------------------------------------------

TEST(VerifyCatalogDuplicates, IdenticalListingsCountOnce) {
  Fixture once;
  Fixture twice;
  const CatalogGame alpha = title("alpha", {channel("alpha", "stable")});
  VerifiedCatalog one = once.run({alpha});
  VerifiedCatalog two = twice.run({alpha, alpha});
  EXPECT_THAT(two.rejections, IsEmpty());
  ASSERT_THAT(keys_of(two.games), ElementsAre("alpha"));
  EXPECT_EQ(two.games.at("alpha").game, one.games.at("alpha").game);
  EXPECT_THAT(keys_of(two.games.at("alpha").channels), ElementsAre("stable"));
  EXPECT_EQ(twice.store.snapshot(), once.store.snapshot());
}

TEST(VerifyCatalogDuplicates, ANotNewerGameKeepsTheArchivedFlag) {
  Fixture f;
  VerifiedCatalog got = f.run({title("alpha", {}, 1, 0, "archived"), title("alpha", {}, 1, 0, "published")});
  EXPECT_TRUE(got.games.at("alpha").archived);
}

TEST(VerifyCatalogDuplicates, AHigherSeqReplacesTheDocumentAndMergesChannels) {
  Fixture f;
  VerifiedCatalog got = f.run({title("alpha", {channel("alpha", "a")}, 1, 0, "archived"),
                               title("alpha", {channel("alpha", "b")}, 2, 0, "published")});
  EXPECT_THAT(got.rejections, IsEmpty());
  const VerifiedGame& alpha = got.games.at("alpha");
  EXPECT_EQ(alpha.game.doc.seq, 2U);
  EXPECT_FALSE(alpha.archived);
  EXPECT_THAT(keys_of(alpha.channels), ElementsAre("a", "b"));
}

TEST(VerifyCatalogDuplicates, AHigherGenerationKeepsOnlyItsOwnChannels) {
  Fixture f;
  VerifiedCatalog got = f.run(
      {title("alpha", {channel("alpha", "a")}, 5), title("alpha", {channel("alpha", "b", 1, 1, 1)}, 1, 1)});
  EXPECT_THAT(got.rejections, IsEmpty());
  const VerifiedGame& alpha = got.games.at("alpha");
  EXPECT_EQ(alpha.game.doc.generation, 1U);
  EXPECT_EQ(alpha.game.doc.seq, 1U);
  EXPECT_THAT(keys_of(alpha.channels), ElementsAre("b"));
}

TEST(VerifyCatalogDuplicates, ALowerSeqIsRefusedAndTheFirstStays) {
  Fixture f;
  VerifiedCatalog got =
      f.run({title("alpha", {channel("alpha", "a")}, 3), title("alpha", {channel("alpha", "b")}, 2)});
  EXPECT_THAT(got.rejections, ElementsAre(Rejection{"alpha", "sequence_rollback"}));
  EXPECT_EQ(got.games.at("alpha").game.doc.seq, 3U);
  EXPECT_THAT(keys_of(got.games.at("alpha").channels), ElementsAre("a"));
}

TEST(VerifyCatalogDuplicates, ChannelsMergeDocumentByDocument) {
  {
    SCOPED_TRACE("a newer channel document without a pointer keeps the first pointer");
    Fixture f;
    VerifiedCatalog got =
        f.run({title("alpha", {channel("alpha", "s", 1, 4), channel("alpha", "s", 2, std::nullopt)})});
    const VerifiedChannelEntry& s = got.games.at("alpha").channels.at("s");
    EXPECT_EQ(s.channel.doc.seq, 2U);
    ASSERT_TRUE(s.pointer.has_value());
    EXPECT_EQ(s.pointer->doc.seq, 4U);
  }
  {
    SCOPED_TRACE("the same channel document with a newer pointer takes the pointer");
    Fixture f;
    VerifiedCatalog got = f.run({title("alpha", {channel("alpha", "s", 3, 1), channel("alpha", "s", 3, 2)})});
    const VerifiedChannelEntry& s = got.games.at("alpha").channels.at("s");
    EXPECT_EQ(s.channel.doc.seq, 3U);
    EXPECT_EQ(s.pointer->doc.seq, 2U);
    EXPECT_THAT(got.rejections, IsEmpty());
  }
  {
    SCOPED_TRACE("an older channel document is refused by the marks and changes nothing");
    Fixture f;
    VerifiedCatalog got = f.run({title("alpha", {channel("alpha", "s", 3, 1), channel("alpha", "s", 2, 5)})});
    EXPECT_THAT(got.rejections, ElementsAre(Rejection{"alpha/s", "sequence_rollback"}));
    const VerifiedChannelEntry& s = got.games.at("alpha").channels.at("s");
    EXPECT_EQ(s.channel.doc.seq, 3U);
    EXPECT_EQ(s.pointer->doc.seq, 1U);
  }
  {
    SCOPED_TRACE("a channel listed under two entries of one title");
    Fixture f;
    VerifiedCatalog got = f.run({title("alpha", {channel("alpha", "s", 1, std::nullopt)}),
                                 title("alpha", {channel("alpha", "s", 1, 6)})});
    EXPECT_EQ(got.games.at("alpha").channels.at("s").pointer->doc.seq, 6U);
  }
}

}  // namespace
}  // namespace ravn
