#include <fmt/format.h>

#include "ravn-core/manifest/manifest.hpp"
#include "ravn-core/validate/validate.hpp"
#include "ravn-engine/catalog/catalog.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn {
namespace {

// What differs between the three catalog document kinds.
template <class Doc>
struct DocKindTraits;

template <>
struct DocKindTraits<GameDoc> {
  static json::Result<GameDoc> read(std::string_view bytes) { return read_game_doc(bytes); }
  static std::optional<std::string_view> channel_of(const GameDoc&) { return std::nullopt; }
};
template <>
struct DocKindTraits<ChannelDoc> {
  static json::Result<ChannelDoc> read(std::string_view bytes) { return read_channel_doc(bytes); }
  static std::optional<std::string_view> channel_of(const ChannelDoc& d) { return d.channel; }
};
template <>
struct DocKindTraits<PointerDoc> {
  static json::Result<PointerDoc> read(std::string_view bytes) { return read_pointer_doc(bytes); }
  static std::optional<std::string_view> channel_of(const PointerDoc& d) { return d.channel; }
};

}  // namespace

template <class Doc>
CoreResult<VerifiedDoc<Doc>> verify_document(const TrustStore& trust, const Envelope& envelope,
                                             std::string_view expected_game_id,
                                             std::optional<std::string_view> expected_channel) {
  // Strict base64 decodes every 4 characters to 3 bytes, less at most 2 of padding: a text
  // too long for any document under the cap is refused before it is decoded.
  if (envelope.doc.size() / 4 * 3 > MAX_DOCUMENT_SIZE + 2)
    return std::unexpected(CoreError::malformed("document too large"));
  auto bytes = decode_envelope_doc(envelope);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() > MAX_DOCUMENT_SIZE) return std::unexpected(CoreError::malformed("document too large"));

  auto key_id = trust.verify(*bytes, envelope.sig);
  if (!key_id) return std::unexpected(std::move(key_id.error()));

  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto doc = DocKindTraits<Doc>::read(text);
  if (!doc) return std::unexpected(CoreError::malformed(doc.error().full()));

  if (auto valid = validate(*doc); !valid) return std::unexpected(std::move(valid.error()));

  if (doc->game_id != expected_game_id)
    return std::unexpected(
        CoreError::Mismatch{fmt::format("game {}", expected_game_id), "game " + doc->game_id});
  if (expected_channel) {
    const std::optional<std::string_view> named = DocKindTraits<Doc>::channel_of(*doc);
    if (named != expected_channel)
      return std::unexpected(CoreError::Mismatch{fmt::format("channel {}", *expected_channel),
                                                 fmt::format("channel {}", named.value_or("-"))});
  }

  Sha256Hex sha256 = sha256_of(std::span<const std::uint8_t>(*bytes));
  return VerifiedDoc<Doc>{std::move(*doc), std::move(sha256), std::move(*key_id), std::move(*bytes)};
}

template CoreResult<VerifiedDoc<GameDoc>> verify_document<GameDoc>(const TrustStore&, const Envelope&,
                                                                   std::string_view,
                                                                   std::optional<std::string_view>);
template CoreResult<VerifiedDoc<ChannelDoc>> verify_document<ChannelDoc>(const TrustStore&, const Envelope&,
                                                                         std::string_view,
                                                                         std::optional<std::string_view>);
template CoreResult<VerifiedDoc<PointerDoc>> verify_document<PointerDoc>(const TrustStore&, const Envelope&,
                                                                         std::string_view,
                                                                         std::optional<std::string_view>);

CoreResult<VerifiedChannel> verify_channel(const TrustStore& trust, HighWaterStore& store,
                                           std::string_view game_id, std::string_view channel,
                                           const Envelope& channel_envelope,
                                           const std::optional<Envelope>& pointer_envelope) {
  auto verified_channel = verify_document<ChannelDoc>(trust, channel_envelope, game_id, channel);
  if (!verified_channel) return std::unexpected(std::move(verified_channel.error()));

  std::optional<VerifiedDoc<PointerDoc>> pointer;
  if (pointer_envelope) {
    auto verified_pointer = verify_document<PointerDoc>(trust, *pointer_envelope, game_id, channel);
    if (!verified_pointer) return std::unexpected(std::move(verified_pointer.error()));
    pointer = std::move(*verified_pointer);
    if (pointer->doc.generation != verified_channel->doc.generation)
      return std::unexpected(
          CoreError::Mismatch{fmt::format("generation {}", verified_channel->doc.generation),
                              fmt::format("pointer generation {}", pointer->doc.generation)});
  }

  const ChannelDoc& c = verified_channel->doc;
  if (auto ok =
          store.record(DocKey::channel(game_id, channel), c.generation, c.seq, verified_channel->sha256);
      !ok)
    return std::unexpected(std::move(ok.error()));
  if (pointer) {
    const PointerDoc& p = pointer->doc;
    if (auto ok = store.record(DocKey::pointer(game_id, channel), p.generation, p.seq, pointer->sha256); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  return VerifiedChannel{std::move(*verified_channel), std::move(pointer)};
}

namespace {

// Folds a newly verified channel into the title's entry of the same id: each of the
// channel and pointer documents is kept at its highest seq; equal seqs keep what is there.
void merge_channel(VerifiedChannelEntry& entry, VerifiedChannel&& fresh) {
  if (fresh.channel.doc.seq > entry.channel.doc.seq) entry.channel = std::move(fresh.channel);
  if (fresh.pointer && (!entry.pointer || fresh.pointer->doc.seq > entry.pointer->doc.seq))
    entry.pointer = std::move(fresh.pointer);
}

}  // namespace

namespace {

// The rejection warnings of one verification: the first kMaxRejectionWarnings are logged,
// the rest only counted, so a hostile catalog cannot flood the log.
class RejectionWarnings {
 public:
  explicit RejectionWarnings(RejectionLog log) : quiet_(log == RejectionLog::Quiet) {}
  void warn(std::string_view message, nlohmann::ordered_json fields) {
    if (quiet_) return;
    if (logged_ == kMaxRejectionWarnings) {
      ++suppressed_;
      return;
    }
    ++logged_;
    runtime::log(runtime::LogLevel::Warn, kCatalogLogTarget, message, std::move(fields));
  }
  // The one summary line of the warnings that were only counted.
  void finish() {
    if (suppressed_ > 0)
      runtime::log(runtime::LogLevel::Warn, kCatalogLogTarget, "further rejected documents not logged",
                   {{"count", suppressed_}});
  }

 private:
  bool quiet_;
  std::size_t logged_ = 0;
  std::size_t suppressed_ = 0;
};

}  // namespace

VerifiedCatalog verify_catalog(const TrustStore& trust, HighWaterStore& store,
                               const std::vector<CatalogGame>& catalog, RejectionLog log) {
  VerifiedCatalog result;
  RejectionWarnings warnings(log);
  for (const CatalogGame& entry : catalog) {
    auto game = verify_document<GameDoc>(trust, entry.game, entry.id);
    CoreResult<void> recorded;
    if (game)
      recorded = store.record(DocKey::game(entry.id), game->doc.generation, game->doc.seq, game->sha256);
    if (!game || !recorded) {
      const EngineError error(game ? std::move(recorded.error()) : std::move(game.error()));
      warnings.warn("rejected game document", {{"game", entry.id}, {"error", error.display()}});
      result.rejections.push_back(Rejection{entry.id, error.code()});
      continue;
    }

    const bool archived = entry.state == "archived";
    auto found = result.games.find(entry.id);
    if (found == result.games.end()) {
      found = result.games.emplace(entry.id, VerifiedGame{entry.id, std::move(*game), {}, archived}).first;
    } else {
      VerifiedGame& title = found->second;
      const GameDoc& have = title.game.doc;
      const GameDoc& now = game->doc;
      const bool newer_generation = now.generation > have.generation;
      if (newer_generation) title.channels.clear();
      if (newer_generation || (now.generation == have.generation && now.seq > have.seq)) {
        title.game = std::move(*game);
        title.archived = archived;
      }
    }
    VerifiedGame& title = found->second;

    for (const CatalogChannel& c : entry.channels) {
      const std::string rejection_id = entry.id + "/" + c.id;
      auto channel = verify_channel(trust, store, entry.id, c.id, c.channel, c.pointer);
      if (!channel) {
        const EngineError error(std::move(channel.error()));
        warnings.warn("rejected channel document",
                      {{"game", entry.id}, {"channel", c.id}, {"error", error.display()}});
        result.rejections.push_back(Rejection{rejection_id, error.code()});
        continue;
      }
      if (channel->channel.doc.generation != title.game.doc.generation) {
        result.rejections.push_back(Rejection{rejection_id, "generation_mismatch"});
        continue;
      }
      auto existing = title.channels.find(c.id);
      if (existing == title.channels.end())
        title.channels.emplace(
            c.id, VerifiedChannelEntry{c.id, std::move(channel->channel), std::move(channel->pointer)});
      else
        merge_channel(existing->second, std::move(*channel));
    }
  }
  warnings.finish();
  return result;
}

}  // namespace ravn
