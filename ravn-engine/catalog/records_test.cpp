/*
 * Table-driven tests of the catalog reader and writer. They cover the accepted forms, the refused
 * forms with their message and position, the title and channel caps through both read_catalog and
 * catalog_from_body, and a write-then-read round trip. Every text is built from one envelope
 * string, kEnv, whose read form is kEnvelope, so results can be compared field by field.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "ravn-core/json/json.hpp"
#include "ravn-engine/catalog/catalog.hpp"

namespace ravn {
namespace {

using ::testing::HasSubstr;

// kEnv and kEnvelope must describe the same envelope: read results are compared against kEnvelope
// and written text against kEnv.
const std::string kEnv = R"({"doc":"QQ==","sig":{"alg":"ed25519","key_id":"0123456789abcdef","sig":"c2ln"}})";
const Envelope kEnvelope{"QQ==", {"ed25519", "0123456789abcdef", "c2ln"}};

// Builds an object-form title; `rest` is spliced in before the closing brace and must start with
// its own comma.
std::string game(const std::string& id, const std::string& rest = "") {
  return R"({"id":")" + id + R"(","state":"published","game":)" + kEnv + rest + "}";
}

// Besides objects, records may be positional arrays: a title as [id, state, game, channels] with
// channels optionally left off, a channel as [id, channel, pointer], and the response as [games].
TEST(CatalogRecords, ReadsTheServersForms) {
  // A title with no channels key reads as an empty list, so this is the expected record for such
  // titles.
  const CatalogGame bare{"alpha", "published", kEnvelope, {}};
  const struct {
    std::string name;
    std::string text;
    CatalogResponse want;
  } cases[] = {
      {"empty catalog", R"({"games":[]})", {}},
      {"game without channels", R"({"games":[)" + game("alpha") + "]}", {{bare}}},
      {"channel without pointer",
       R"({"games":[)" + game("alpha", R"(,"channels":[{"id":"beta","channel":)" + kEnv + "}]") + "]}",
       {{{"alpha", "published", kEnvelope, {{"beta", kEnvelope, std::nullopt}}}}}},
      {"null pointer and a pointer",
       R"({"games":[)" +
           game("alpha", R"(,"channels":[{"id":"b","channel":)" + kEnv +
                             R"(,"pointer":null},{"id":"c","channel":)" + kEnv + R"(,"pointer":)" + kEnv +
                             "}]") +
           "]}",
       {{{"alpha", "published", kEnvelope, {{"b", kEnvelope, std::nullopt}, {"c", kEnvelope, kEnvelope}}}}}},
      {"unknown keys of any type",
       R"({"next":null,"games":[)" + game("alpha", R"(,"extra":[1,{"x":[]}])") + "]}",
       {{bare}}},
      {"game as an array of three", R"({"games":[["alpha","published",)" + kEnv + "]]}", {{bare}}},
      {"channel as an array with null",
       R"({"games":[["alpha","archived",)" + kEnv + R"(,[["b",)" + kEnv + ",null]]]]}",
       {{{"alpha", "archived", kEnvelope, {{"b", kEnvelope, std::nullopt}}}}}},
      {"response as an array", R"([[]])", {}},
      {"duplicate ids both kept in order",
       R"({"games":[)" + game("alpha") + "," + game("alpha") + "]}",
       {{bare, bare}}},
      {"whitespace around",
       " \n"
       R"({"games":[]})"
       "\t\r\n",
       {}},
  };
  for (const auto& c : cases) {
    auto got = read_catalog(c.text);
    // A failed read stops the loop and prints the case name with the error.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Each refusal is matched on a substring of the full message, and every one must carry a position.
TEST(CatalogRecords, Refusals) {
  const struct {
    std::string name;
    std::string text;
    std::string message;
  } cases[] = {
      {"no games", "{}", "missing field `games` at line 1 column 2"},
      {"games twice", R"({"games":[],"games":[]})", "duplicate field `games`"},
      {"games null", R"({"games":null})", "invalid type: null"},
      {"state null", R"({"games":[{"id":"a","state":null,"game":)" + kEnv + "}]}", "invalid type: null"},
      {"id a number", R"({"games":[{"id":1,"state":"x","game":)" + kEnv + "}]}", "invalid type: integer"},
      {"channels null", R"({"games":[)" + game("a", R"(,"channels":null)") + "]}", "invalid type: null"},
      {"channel array of two", R"({"games":[)" + game("a", R"(,"channels":[["b",)" + kEnv + "]]") + "]}",
       "invalid length 2, expected struct CatalogChannel with 3 elements"},
      {"game array of two", R"({"games":[["a","x"]]})",
       "invalid length 2, expected struct CatalogGame with 4 elements"},
      {"empty response array", "[]", "invalid length 0, expected struct CatalogResponse with 1 element"},
      {"game array of five", R"({"games":[["a","x",)" + kEnv + ",[],1]]}", "trailing characters"},
      {"envelope stays strict", R"({"games":[{"id":"a","state":"x","game":{"doc":"QQ==","x":1}}]})",
       "unknown field `x`"},
      {"text after the catalog", R"({"games":[]} [])", "trailing characters"},
      {"not json", "games", "expected value"},
  };
  for (const auto& c : cases) {
    auto got = read_catalog(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_THAT(got.error().full(), HasSubstr(c.message)) << c.name;
    // Even errors raised by the size or structure checks, not just syntax errors, report where in
    // the text they occurred.
    EXPECT_THAT(got.error().full(), HasSubstr(" at line ")) << c.name;
  }
}

// `count` entries of `entry` joined by commas.
std::string repeated(const std::string& entry, std::size_t count) {
  std::string out;
  // One comma per entry reserves one byte more than the joined text needs.
  out.reserve((entry.size() + 1) * count);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ',';
    out += entry;
  }
  return out;
}

TEST(CatalogRecords, EntriesAreCappedBeforeTheyAreRead) {
  // A channel in array form with a null pointer, the shortest channel text, so cases at the caps
  // stay small.
  const std::string channel = R"(["c",)" + kEnv + ",null]";
  const struct {
    std::string name;
    std::size_t titles;
    std::size_t channels;       // of each title but the last
    std::size_t last_channels;  // of the last title
    bool fits;
  } cases[] = {
      {"titles at the cap", kMaxCatalogTitles, 0, 0, true},
      {"one title over", kMaxCatalogTitles + 1, 0, 0, false},
      {"channels of a title at the cap", 2, kMaxCatalogChannelsPerTitle, kMaxCatalogChannelsPerTitle, true},
      {"one channel of a title over", 2, 0, kMaxCatalogChannelsPerTitle + 1, false},
      {"channels in all at the cap", kMaxCatalogChannels / 2, 2, 2, true},
      {"one channel in all over", kMaxCatalogChannels / 2, 2, 3, false},
      {"titles and channels at both caps", kMaxCatalogTitles, 1, 1, true},
  };
  // In the case of one channel too many overall, the total is 2 × (n − 1) + 3 = 2n + 1 for n =
  // kMaxCatalogChannels / 2, which is one over the cap when the cap is even.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto title = [&](std::size_t channels) {
      return R"(["a","x",)" + kEnv + ",[" + repeated(channel, channels) + "]]";
    };
    const std::string text =
        R"({"games":[)" + repeated(title(c.channels), c.titles - 1) + "," + title(c.last_channels) + "]}";
    auto got = read_catalog(text);
    if (c.fits) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(got->games.size(), c.titles);
      EXPECT_EQ(got->games.back().channels.size(), c.last_channels);
      // A catalog that fits must also pass the fetch path, not only the bare reader.
      EXPECT_TRUE(catalog_from_body(text).has_value());
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // Compared exactly, not as a substring, because catalog_from_body keeps the too-large message
    // only on an exact match.
    EXPECT_EQ(got.error().message, "catalog too large");
    auto fetched = catalog_from_body(text);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error(), EngineError{EngineError::Network{"catalog too large"}});
  }
  // Any other body that is not a catalog is the usual decoding failure.
  auto garbage = catalog_from_body("{\"games\":7}");
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error(), EngineError{EngineError::Network{"error decoding response body"}});
}

TEST(CatalogRecords, WritesEveryFieldAndReadsBack) {
  const CatalogResponse catalog{{{"alpha", "archived", kEnvelope, {{"beta", kEnvelope, std::nullopt}}},
                                 {"gamma", "published", kEnvelope, {}}}};
  // The expected text pins both key order and the null written for an absent pointer.
  const std::string text = json::compact(catalog.serialize());
  EXPECT_EQ(text, R"({"games":[{"id":"alpha","state":"archived","game":)" + kEnv +
                      R"(,"channels":[{"id":"beta","channel":)" + kEnv +
                      R"(,"pointer":null}]},{"id":"gamma","state":"published","game":)" + kEnv +
                      R"(,"channels":[]}]})");
  EXPECT_EQ(read_catalog(text), catalog);
  // Pretty-printed output reads back to the same catalog, so whitespace between tokens is not
  // significant.
  EXPECT_EQ(read_catalog(json::pretty(catalog.serialize())), catalog);
  // Records read one by one inside a larger text, as a cache file holds them.
  EXPECT_EQ(json::read_document<CatalogGame>(json::compact(catalog.games[0].serialize())), catalog.games[0]);
}

}  // namespace
}  // namespace ravn
