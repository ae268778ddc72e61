#include <fmt/format.h>

#include <memory>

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

namespace {

// A channel entry's documents, verified but not yet recorded. The pointer is verified only
// when the channel document was accepted, as verify_channel does.
struct ChannelDocs {
  CoreResult<VerifiedDoc<ChannelDoc>> channel;
  std::optional<CoreResult<VerifiedDoc<PointerDoc>>> pointer;
};

ChannelDocs verify_channel_docs(const TrustStore& trust, std::string_view game_id, std::string_view channel,
                                const Envelope& channel_envelope,
                                const std::optional<Envelope>& pointer_envelope) {
  ChannelDocs docs{verify_document<ChannelDoc>(trust, channel_envelope, game_id, channel), std::nullopt};
  if (docs.channel && pointer_envelope)
    docs.pointer = verify_document<PointerDoc>(trust, *pointer_envelope, game_id, channel);
  return docs;
}

// The rest of verify_channel once its documents are verified: everything that depends on
// the order of the entries.
CoreResult<VerifiedChannel> record_channel(HighWaterStore& store, std::string_view game_id,
                                           std::string_view channel, ChannelDocs&& docs) {
  if (!docs.channel) return std::unexpected(std::move(docs.channel.error()));
  std::optional<VerifiedDoc<PointerDoc>> pointer;
  if (docs.pointer) {
    if (!*docs.pointer) return std::unexpected(std::move(docs.pointer->error()));
    pointer = std::move(**docs.pointer);
    if (pointer->doc.generation != docs.channel->doc.generation)
      return std::unexpected(
          CoreError::Mismatch{fmt::format("generation {}", docs.channel->doc.generation),
                              fmt::format("pointer generation {}", pointer->doc.generation)});
  }

  const ChannelDoc& c = docs.channel->doc;
  if (auto ok = store.record(DocKey::channel(game_id, channel), c.generation, c.seq, docs.channel->sha256);
      !ok)
    return std::unexpected(std::move(ok.error()));
  if (pointer) {
    const PointerDoc& p = pointer->doc;
    if (auto ok = store.record(DocKey::pointer(game_id, channel), p.generation, p.seq, pointer->sha256); !ok)
      return std::unexpected(std::move(ok.error()));
  }
  return VerifiedChannel{std::move(*docs.channel), std::move(pointer)};
}

}  // namespace

CoreResult<VerifiedChannel> verify_channel(const TrustStore& trust, HighWaterStore& store,
                                           std::string_view game_id, std::string_view channel,
                                           const Envelope& channel_envelope,
                                           const std::optional<Envelope>& pointer_envelope) {
  return record_channel(store, game_id, channel,
                        verify_channel_docs(trust, game_id, channel, channel_envelope, pointer_envelope));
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

namespace {

// A catalog entry's documents, verified but not yet recorded; the channels only when the
// game document was accepted.
struct EntryDocs {
  std::optional<CoreResult<VerifiedDoc<GameDoc>>> game;
  std::vector<ChannelDocs> channels;
};

// Entries per run of the parallel verification: a few signature checks each, so a small
// catalog stays on the calling thread and a large one is shared in even parts.
constexpr std::size_t kEntriesPerRun = 32;

}  // namespace

VerifiedCatalog verify_catalog(const TrustStore& trust, HighWaterStore& store,
                               const std::vector<CatalogGame>& catalog, RejectionLog log) {
  // The signature checks are most of the work and independent of each other: they run on
  // the blocking-work pool first, and the marks, merges and rejections then follow in
  // catalog order over their results.
  // Each entry's documents on the heap of their own: a slot left behind once they have
  // moved on is a pointer, not a record of a thousand bytes, at 100,000 entries.
  std::vector<std::unique_ptr<EntryDocs>> docs(catalog.size());
  runtime::parallel_for(runtime::blocking_pool(), catalog.size(), kEntriesPerRun, [&](std::size_t i) {
    const CatalogGame& entry = catalog[i];
    docs[i] = std::make_unique<EntryDocs>();
    EntryDocs& out = *docs[i];
    out.game = verify_document<GameDoc>(trust, entry.game, entry.id);
    if (!*out.game) return;
    out.channels.reserve(entry.channels.size());
    for (const CatalogChannel& c : entry.channels)
      out.channels.push_back(verify_channel_docs(trust, entry.id, c.id, c.channel, c.pointer));
  });

  VerifiedCatalog result;
  RejectionWarnings warnings(log);
  for (std::size_t i = 0; i < catalog.size(); ++i) {
    const CatalogGame& entry = catalog[i];
    // Each entry's documents move into the result or are dropped here, one entry at a time.
    const std::unique_ptr<EntryDocs> owned = std::move(docs[i]);
    EntryDocs& entry_docs = *owned;
    auto& game = *entry_docs.game;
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

    for (std::size_t k = 0; k < entry.channels.size(); ++k) {
      const CatalogChannel& c = entry.channels[k];
      const std::string rejection_id = entry.id + "/" + c.id;
      auto channel = record_channel(store, entry.id, c.id, std::move(entry_docs.channels[k]));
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
