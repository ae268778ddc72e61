// Feeds arbitrary bytes to the reader of `highwater.json`, the one file of rollback state
// the launcher reads back from disk.
//
// A text that reads must survive a save and a second read unchanged, and forgetting a
// title's marks must remove exactly the marks whose key parses to that title (the
// definition the indexed removal replaces), leaving every other mark and the generations.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ravn-core/highwater/highwater.hpp"
#include "ravn-core/json/json.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// forget_game_marks by its definition: parse every key, drop those of `game_id`.
ravn::HighWater forget_by_parsing(ravn::HighWater state, std::string_view game_id) {
  for (auto it = state.marks.begin(); it != state.marks.end();) {
    auto key = ravn::DocKey::parse(it->first);
    if (key && key->game_id() == game_id)
      it = state.marks.erase(it);
    else
      ++it;
  }
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = ravn::read_highwater(text);
  if (!state) {
    check(!state.error().message.empty());
    return 0;
  }

  const std::string saved = ravn::highwater_file_text(*state);
  auto again = ravn::read_highwater(saved);
  check(again.has_value() && *again == *state);
  check(ravn::highwater_file_text(*again) == saved);

  // Every title named by a key or a generation, and a few odd ids.
  auto forget = [&](std::string_view game_id) {
    ravn::HighWater indexed = *state;
    indexed.forget_game_marks(game_id);
    check(indexed == forget_by_parsing(*state, game_id));
  };
  for (const auto& [key, mark] : state->marks) {
    if (auto parsed = ravn::DocKey::parse(key)) forget(parsed->game_id());
  }
  for (const auto& [game, generation] : state->generations) forget(game);
  forget("");
  forget("a/b");

  // Recording a new mark of a known title at a higher generation leaves only that mark of
  // the title and raises its generation.
  if (!state->generations.empty()) {
    const auto& [game, generation] = *state->generations.begin();
    if (generation < UINT64_MAX) {
      ravn::HighWater raised = *state;
      const auto digest = ravn::Sha256Hex::parse(std::string(64, 'a'));
      check(digest.has_value());
      check(raised.record(ravn::DocKey::game(game), generation + 1, 1, *digest).has_value());
      check(raised.generation_of(game) == generation + 1);
      ravn::HighWater expected = forget_by_parsing(*state, game);
      expected.generations[game] = generation + 1;
      expected.marks.insert_or_assign(ravn::DocKey::game(game).key_text(), ravn::Mark{1, *digest});
      check(raised == expected);
    }
  }
  return 0;
}
