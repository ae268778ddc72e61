#include "ravn-core/highwater/highwater.hpp"

namespace ravn {

std::optional<DocKey> DocKey::parse(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view word = text.substr(0, colon);
  const std::string_view rest = text.substr(colon + 1);
  if (word == "game") return DocKey::game(rest);
  if (word != "channel" && word != "pointer") return std::nullopt;
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view game_id = rest.substr(0, slash);
  const std::string_view channel = rest.substr(slash + 1);
  return word == "channel" ? DocKey::channel(game_id, channel) : DocKey::pointer(game_id, channel);
}

std::string DocKey::key_text() const {
  struct Text {
    std::string operator()(const Game& k) const { return "game:" + k.game_id; }
    std::string operator()(const Channel& k) const { return "channel:" + k.game_id + "/" + k.channel; }
    std::string operator()(const Pointer& k) const { return "pointer:" + k.game_id + "/" + k.channel; }
  };
  return std::visit(Text{}, v);
}

const std::string& DocKey::game_id() const {
  return std::visit([](const auto& k) -> const std::string& { return k.game_id; }, v);
}

std::uint64_t HighWater::generation_of(std::string_view game_id) const {
  auto it = generations.find(game_id);
  return it == generations.end() ? 0 : it->second;
}

CoreResult<void> HighWater::check(const DocKey& key, std::uint64_t generation, std::uint64_t seq,
                                  const Sha256Hex& sha256) const {
  const std::uint64_t have = generation_of(key.game_id());
  if (generation < have)
    return std::unexpected(CoreError::GenerationRollback{key.game_id(), generation, have});
  if (generation > have) return {};

  std::string text = key.key_text();
  auto it = marks.find(text);
  if (it == marks.end() || seq > it->second.seq) return {};
  if (seq < it->second.seq)
    return std::unexpected(CoreError::SequenceRollback{std::move(text), seq, it->second.seq});
  if (sha256 == it->second.sha256) return {};
  return std::unexpected(CoreError::SequenceConflict{std::move(text), seq});
}

CoreResult<void> HighWater::record(const DocKey& key, std::uint64_t generation, std::uint64_t seq,
                                   Sha256Hex sha256) {
  if (auto ok = check(key, generation, seq, sha256); !ok) return ok;

  // Every allocation happens before the state changes: a failure part-way (the marks
  // forgotten but the generation not raised) would let older documents in again. The new
  // entries are built as detached map nodes; inserting a node and erasing never allocate.
  using Marks = decltype(marks);
  using Generations = decltype(generations);
  Marks mark_holder;
  mark_holder.emplace(key.key_text(), Mark{seq, std::move(sha256)});
  Marks::node_type mark_node = mark_holder.extract(mark_holder.begin());

  const bool raise = generation > generation_of(key.game_id());
  Generations::node_type generation_node;
  TitleMarks forgotten;
  if (raise) {
    forgotten = find_title_marks(key.game_id());
    if (generations.find(key.game_id()) == generations.end()) {
      Generations generation_holder;
      generation_holder.emplace(key.game_id(), generation);
      generation_node = generation_holder.extract(generation_holder.begin());
    }
  }

  // From here on nothing allocates.
  if (raise) {
    erase_title_marks(forgotten);
    if (generation_node)
      generations.insert(std::move(generation_node));
    else
      generations.find(key.game_id())->second = generation;
  }
  if (auto it = marks.find(mark_node.key()); it != marks.end())
    it->second = std::move(mark_node.mapped());
  else
    marks.insert(std::move(mark_node));
  return {};
}

HighWater::TitleMarks HighWater::find_title_marks(std::string_view game_id) {
  // The same outcome as parsing every key and comparing its game, found through the key
  // order instead of a pass over all marks: a key parses to this title exactly when it is
  // "game:{id}", or, for an id without '/', when it starts with "channel:{id}/" or
  // "pointer:{id}/" (the channel kinds split their ids at the first '/').
  TitleMarks found;
  found.game = marks.find(std::string("game:").append(game_id));
  found.ranges[0] = found.ranges[1] = {marks.end(), marks.end()};
  if (game_id.find('/') != std::string_view::npos) return found;
  std::size_t i = 0;
  for (std::string_view word : {"channel:", "pointer:"}) {
    const std::string prefix = std::string(word).append(game_id).append("/");
    auto first = marks.lower_bound(prefix);
    auto last = first;
    while (last != marks.end() && last->first.starts_with(prefix)) ++last;
    found.ranges[i++] = {first, last};
  }
  return found;
}

void HighWater::erase_title_marks(const TitleMarks& found) noexcept {
  // The ranges go first: the end of one range may be the game key's entry (or the start of
  // the next range), which must still be valid when that range is erased.
  for (const auto& [first, last] : found.ranges) marks.erase(first, last);
  if (found.game != marks.end()) marks.erase(found.game);
}

void HighWater::forget_game_marks(std::string_view game_id) { erase_title_marks(find_title_marks(game_id)); }

}  // namespace ravn
