#include "ravn-core/highwater/highwater.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ravn {
namespace {

Sha256Hex digest(char c) { return *Sha256Hex::parse(std::string(64, c)); }

using Marks = std::map<std::string, Mark, std::less<>>;
using Generations = std::map<std::string, std::uint64_t, std::less<>>;

struct Step {
  DocKey key;
  std::uint64_t generation;
  std::uint64_t seq;
  char digest;
  std::optional<CoreError> refusal;  // none: accepted
  Marks marks;                       // the whole state afterwards
  Generations generations;
};

// Two titles, alpha and beta, from an empty state: new, unchanged, conflict, rollback, a
// second slot, another title, a generation rise through a game and then a pointer.
TEST(HighWaterRecord, WorkedSequence) {
  const Sha256Hex A = digest('a'), D = digest('d'), E = digest('e'), X = digest('f');
  const Marks after1{{"game:alpha", {5, A}}};
  const Marks after6{{"channel:alpha/stable", {1, D}}, {"game:alpha", {5, A}}, {"game:beta", {2, X}}};
  const Marks after7{{"game:alpha", {1, E}}, {"game:beta", {2, X}}};
  const std::vector<Step> steps{
      {DocKey::game("alpha"), 0, 5, 'a', std::nullopt, after1, {}},
      {DocKey::game("alpha"), 0, 5, 'a', std::nullopt, after1, {}},
      {DocKey::game("alpha"), 0, 5, 'b', CoreError::SequenceConflict{"game:alpha", 5}, after1, {}},
      {DocKey::game("alpha"), 0, 4, 'c', CoreError::SequenceRollback{"game:alpha", 4, 5}, after1, {}},
      {DocKey::channel("alpha", "stable"),
       0,
       1,
       'd',
       std::nullopt,
       Marks{{"channel:alpha/stable", {1, D}}, {"game:alpha", {5, A}}},
       {}},
      {DocKey::game("beta"), 0, 2, 'f', std::nullopt, after6, {}},
      {DocKey::game("alpha"), 1, 1, 'e', std::nullopt, after7, {{"alpha", 1}}},
      {DocKey::channel("alpha", "stable"),
       0,
       9,
       '9',
       CoreError::GenerationRollback{"alpha", 0, 1},
       after7,
       {{"alpha", 1}}},
      {DocKey::channel("alpha", "stable"),
       1,
       1,
       'd',
       std::nullopt,
       Marks{{"channel:alpha/stable", {1, D}}, {"game:alpha", {1, E}}, {"game:beta", {2, X}}},
       {{"alpha", 1}}},
      {DocKey::pointer("alpha", "stable"),
       2,
       1,
       'a',
       std::nullopt,
       Marks{{"game:beta", {2, X}}, {"pointer:alpha/stable", {1, A}}},
       {{"alpha", 2}}},
  };

  HighWater state;
  int row = 0;
  for (const Step& s : steps) {
    ++row;
    SCOPED_TRACE("row " + std::to_string(row));
    const HighWater before = state;
    const auto checked = state.check(s.key, s.generation, s.seq, digest(s.digest));
    EXPECT_EQ(state, before) << "check changes nothing";
    const auto recorded = state.record(s.key, s.generation, s.seq, digest(s.digest));
    if (s.refusal) {
      ASSERT_FALSE(recorded.has_value());
      EXPECT_EQ(recorded.error(), *s.refusal);
      EXPECT_EQ(checked.error(), *s.refusal);
      EXPECT_EQ(state, before);
    } else {
      EXPECT_TRUE(recorded.has_value()) << recorded.error();
      EXPECT_TRUE(checked.has_value());
    }
    EXPECT_EQ(state.marks, s.marks);
    EXPECT_EQ(state.generations, s.generations);
  }
}

TEST(HighWaterRecord, RefusalsCarryTheirCodeWords) {
  HighWater state;
  ASSERT_TRUE(state.record(DocKey::game("alpha"), 3, 5, digest('a')));
  EXPECT_EQ(state.record(DocKey::game("alpha"), 2, 9, digest('a')).error().code(), "generation_rollback");
  EXPECT_EQ(state.record(DocKey::game("alpha"), 3, 4, digest('a')).error().code(), "sequence_rollback");
  EXPECT_EQ(state.record(DocKey::game("alpha"), 3, 5, digest('b')).error().code(), "sequence_conflict");
  // The largest numbers compare as unsigned 64-bit values.
  EXPECT_TRUE(state.record(DocKey::game("alpha"), UINT64_MAX, 0, digest('c')));
  EXPECT_EQ(state.generation_of("alpha"), UINT64_MAX);
  EXPECT_EQ(state.record(DocKey::game("alpha"), 3, UINT64_MAX, digest('c')).error(),
            CoreError(CoreError::GenerationRollback{"alpha", 3, UINT64_MAX}));
}

TEST(DocKey, KeyTextsRoundTrip) {
  EXPECT_EQ(DocKey::game("alpha").key_text(), "game:alpha");
  EXPECT_EQ(DocKey::channel("alpha", "stable").key_text(), "channel:alpha/stable");
  EXPECT_EQ(DocKey::pointer("alpha", "stable").key_text(), "pointer:alpha/stable");
  for (const DocKey& k : {DocKey::game("alpha"), DocKey::channel("alpha", "beta"),
                          DocKey::pointer("a-1", "x"), DocKey::game(""), DocKey::channel("", "")})
    EXPECT_EQ(DocKey::parse(k.key_text()), k) << k.key_text();
}

TEST(DocKey, Parse) {
  const struct {
    std::string text;
    std::optional<DocKey> want;
  } cases[] = {
      {"game:alpha", DocKey::game("alpha")},
      {"channel:alpha/stable", DocKey::channel("alpha", "stable")},
      {"pointer:alpha/beta/x", DocKey::pointer("alpha", "beta/x")},
      {"game:", DocKey::game("")},
      {"game:a:b/c", DocKey::game("a:b/c")},
      {"channel:/", DocKey::channel("", "")},
      {"channel:alpha", std::nullopt},
      {"Game:alpha", std::nullopt},
      {"release:alpha", std::nullopt},
      {"game", std::nullopt},
      {"games:alpha", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DocKey::parse(c.text), c.want) << c.text;
}

TEST(HighWaterForget, RemovesOnlyTheTitlesParsableMarks) {
  HighWater state;
  for (const char* key : {"game:alpha", "channel:alpha/x", "pointer:alpha/x", "game:alphabet",
                          "channel:beta/alpha", "alpha", "pointer:alpha"})
    state.marks[key] = Mark{1, digest('a')};
  state.generations["alpha"] = 4;
  state.forget_game_marks("alpha");
  Marks want;
  for (const char* key : {"game:alphabet", "channel:beta/alpha", "alpha", "pointer:alpha"})
    want[key] = Mark{1, digest('a')};
  EXPECT_EQ(state.marks, want);
  EXPECT_EQ(state.generations, (Generations{{"alpha", 4}}));
}

// Odd ids (possible only in keys read from a file) are judged exactly as parsing each key
// and comparing its game would judge them.
TEST(HighWaterForget, MatchesParsingEveryKey) {
  const std::vector<std::string> keys{
      "game:",        "channel:/x",    "pointer:/",   "game:a",        "game:a/b",
      "game:a:b",     "channel:a/b/x", "channel:a/b", "pointer:a:b/c", "channel:a",
      "channel:ab/x", "pointer:a-/x",  "game:a/",     "x:a/b",         ""};
  for (std::string_view game : {"", "a", "a/b", "a:b", "ab", "b", "a/"}) {
    HighWater state;
    for (const auto& k : keys) state.marks[k] = Mark{1, digest('a')};
    state.forget_game_marks(game);
    Marks want;
    for (const auto& k : keys) {
      auto parsed = DocKey::parse(k);
      if (!parsed || parsed->game_id() != game) want[k] = Mark{1, digest('a')};
    }
    EXPECT_EQ(state.marks, want) << "forget " << game;
  }
}

TEST(HighWaterRecord, GenerationZeroEntryActsAsNone) {
  // An entry of 0 (possible only from a file) means the same as none and is not rewritten
  // by a record at generation 0.
  HighWater state;
  state.generations["alpha"] = 0;
  ASSERT_TRUE(state.record(DocKey::game("alpha"), 0, 1, digest('a')));
  EXPECT_EQ(state.generations, (Generations{{"alpha", 0}}));
  ASSERT_TRUE(state.record(DocKey::game("alpha"), 1, 1, digest('b')));
  EXPECT_EQ(state.generations, (Generations{{"alpha", 1}}));
}

}  // namespace
}  // namespace ravn
