// Catalog and rollback protection in the engine: the shared high-water store and its file
// `highwater.json`, the catalog as the distribution server sends it, and the verification
// that turns it into the launcher's trusted catalog.
//
// Verification records every accepted document in the store's memory only; saving the
// store is always a separate, explicit step of the caller (a catalog refresh saves after
// verifying and keeps its result only when the save succeeded).
//
// Locks: the store's high-water lock guards the in-memory state and is held only for one
// record or one copy, never across input or output. A save serialises whole saves with a
// second lock (taken before the snapshot and held through the file write), so a save that
// copied the state earlier can never land after a newer one. Order: save lock, then the
// high-water lock; recording never takes the save lock. No caller may hold the high-water
// lock while calling anything here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ravn-core/documents/documents.hpp"
#include "ravn-core/error/core_error.hpp"
#include "ravn-core/hash/hash.hpp"
#include "ravn-core/highwater/highwater.hpp"
#include "ravn-core/json/json.hpp"
#include "ravn-core/sign/sign.hpp"
#include "ravn-engine/error/engine_error.hpp"
#include "ravn-engine/http/distribution_client.hpp"

namespace ravn {

// The target of the catalog's events.
inline constexpr std::string_view kCatalogLogTarget = "ravn_engine::catalog";

// ---------------------------------------------------------------------------------------
// High-water store

// The largest highwater.json read. A mark takes at most about 240 bytes of the file (two
// 48-character identifiers in its key, the largest seq, the digest), so the marks of a
// catalog at its caps (kMaxCatalogTitles titles, kMaxCatalogChannels channels: game,
// channel and pointer marks, the generations) stay under 100 MB; the marks of titles that
// left the catalog are kept, so the limit leaves ten times that.
inline constexpr std::uint64_t kMaxHighWaterFileBytes = 1ULL << 30;

// The process's one copy of the rollback state, shared by the launcher and the engine.
// After open() the memory is the truth and the file its last saved copy; the file is never
// read again.
class HighWaterStore {
 public:
  // A store over `state`. Without a path the state lives in memory only and save() writes
  // nothing.
  explicit HighWaterStore(std::optional<std::filesystem::path> path = std::nullopt, HighWater state = {});
  HighWaterStore(const HighWaterStore&) = delete;
  HighWaterStore& operator=(const HighWaterStore&) = delete;

  // Reads `highwater.json` at `path`. A missing file (or missing folders above it) gives
  // an empty store (nothing is created). Any other read failure, a path through a file
  // included, is Io at the path with that error; content that breaks the reading rules is
  // Io at the path with an "invalid data" error carrying the reader's message. The file is
  // opened once, without waiting, following a link (platform::read_file): a folder is Io
  // "Is a directory (os error 21)", a FIFO, socket or device Io "Not a regular file" (never
  // waited on), a file larger than kMaxHighWaterFileBytes Io of kind invalid data "{}
  // bytes, more than the 1073741824 bytes allowed", refused before it is read. Never
  // writes, renames or deletes anything.
  static EngineResult<std::shared_ptr<HighWaterStore>> open(std::filesystem::path path);

  // HighWater::record under the high-water lock: check and change happen at one instant.
  // Memory only. A failure while the lock is held (memory exhausted) stops the program
  // with "highwater lock"; the state is unchanged by it.
  CoreResult<void> record(const DocKey& key, std::uint64_t generation, std::uint64_t seq,
                          const Sha256Hex& sha256);

  // A copy of both maps taken at one instant. A copy that cannot be made stops the program
  // with "highwater lock".
  HighWater snapshot() const;

  // Writes the state to the file atomically (fsx::write_json), whether or not anything
  // changed. Without a path: success, nothing written. Saving never changes the memory;
  // after a failure the old file is as it was.
  EngineResult<void> save();

  const std::optional<std::filesystem::path>& path() const { return path_; }

  // Tests: a call at each step of a save, on the saving thread. WaitingForAnotherSave: this
  // save found another one in progress and is about to wait for it. Snapshotted: the copy
  // is taken (save lock held, high-water lock free) and not yet written. Set it before any
  // save runs.
  enum class SaveStep : std::uint8_t { WaitingForAnotherSave, Snapshotted };
  void set_save_hook(std::function<void(SaveStep)> hook);

 private:
  std::optional<std::filesystem::path> path_;
  mutable std::mutex state_mutex_;  // the high-water lock
  std::mutex save_mutex_;           // held across snapshot, serialise and write
  HighWater state_;
  std::function<void(SaveStep)> save_hook_;
};

// The file form of `highwater.json` (highwater_file_text, read_highwater) is the core's:
// ravn-core/highwater/highwater.hpp.

// ---------------------------------------------------------------------------------------
// Catalog wire records
//
// Transport only: the envelopes are neither decoded nor verified here, ids are taken as
// received, lists keep the server's order. Undeclared keys are skipped (the server may add
// fields); the envelopes inside are read strictly.

struct CatalogChannel {
  std::string id;                   // the channel id the catalog lists it under
  Envelope channel;                 // the signed ChannelDoc
  std::optional<Envelope> pointer;  // the signed PointerDoc; none: nothing released yet

  // {"id", "channel", "pointer"}; no pointer is written as null.
  nlohmann::ordered_json serialize() const;
  friend bool operator==(const CatalogChannel&, const CatalogChannel&) = default;
};

struct CatalogGame {
  std::string id;                        // the game id the catalog lists it under
  std::string state;                     // publication state; only "archived" is told apart
  Envelope game;                         // the signed GameDoc
  std::vector<CatalogChannel> channels;  // absent: empty

  // {"id", "state", "game", "channels"}; the channels also when empty.
  nlohmann::ordered_json serialize() const;
  friend bool operator==(const CatalogGame&, const CatalogGame&) = default;
};

struct CatalogResponse {
  std::vector<CatalogGame> games;

  // {"games": [...]}
  nlohmann::ordered_json serialize() const;
  friend bool operator==(const CatalogResponse&, const CatalogResponse&) = default;
};

// The most a catalog may hold: a server sending more is refused as a whole (each entry
// costs signature checks and memory). The caps agree with each other: a catalog at the entry
// caps, one channel per title on average, is about 140 MB with documents of a few hundred
// bytes, so the body cap (kCatalogBodyCap, 256 MiB) leaves each title with one channel about 2.6 KB; a
// catalog the entry caps accept is not refused for its size unless its documents are unusually large. Titles
// and channel entries are counted over the whole catalog; a title may list at most
// kMaxCatalogChannelsPerTitle of them.
inline constexpr std::size_t kMaxCatalogTitles = 100'000;
inline constexpr std::size_t kMaxCatalogChannels = 100'000;
inline constexpr std::size_t kMaxCatalogChannelsPerTitle = 64;
// The error (message) of a catalog over any of the caps.
inline constexpr std::string_view kCatalogTooLarge = "catalog too large";

// The `games` and `channels` lists, read with the caps above: one title more, or one
// channel more in a title, fails with "catalog too large" at that entry before it is read;
// channel entries past the catalog's total fail at the end of the title that brought them.
bool read_catalog_games(json::Reader& r, std::vector<CatalogGame>& games);
bool read_catalog_channels(json::Reader& r, std::vector<CatalogChannel>& channels);

// A whole catalog text: one CatalogResponse with only whitespace around it.
json::Result<CatalogResponse> read_catalog(std::string_view text);

// A catalog reply body read as the catalog: a catalog over the entry caps is Network
// "catalog too large"; any other reading failure is Network "error decoding response
// body", as for every other body.
EngineResult<CatalogResponse> catalog_from_body(std::string_view body);

// GET "/v1/catalog" on the distribution client, its body read with `catalog_from_body`.
// Errors: those of `DistributionClient::fetch_catalog_body` (Network, NotFound, Http,
// Cancelled when `stop` fires; a body over kCatalogBodyCap is Network "catalog too
// large"), then those of `catalog_from_body`.
EngineResult<CatalogResponse> fetch_catalog(const DistributionClient& client, const StopCheck& stop = {});

}  // namespace ravn

template <>
struct ravn::json::Record<ravn::CatalogChannel> : ravn::json::Lenient {
  static constexpr std::string_view name = "CatalogChannel";
  static constexpr auto fields = std::tuple{
      field("id", &CatalogChannel::id), field("channel", &CatalogChannel::channel),
      object_optional_field("pointer", &CatalogChannel::pointer).with(&deserialize_option_envelope)};
};
template <>
struct ravn::json::Record<ravn::CatalogGame> : ravn::json::Lenient {
  static constexpr std::string_view name = "CatalogGame";
  static constexpr auto fields = std::tuple{
      field("id", &CatalogGame::id), field("state", &CatalogGame::state), field("game", &CatalogGame::game),
      optional_field("channels", &CatalogGame::channels).with(&read_catalog_channels)};
};
template <>
struct ravn::json::Record<ravn::CatalogResponse> : ravn::json::Lenient {
  static constexpr std::string_view name = "CatalogResponse";
  static constexpr auto fields =
      std::tuple{field("games", &CatalogResponse::games).with(&read_catalog_games)};
};

namespace ravn {

// ---------------------------------------------------------------------------------------
// Signed-document and channel verification

// An accepted catalog document.
template <class Doc>
struct VerifiedDoc {
  Doc doc;             // read, validated, of the expected title (and channel)
  Sha256Hex sha256;    // of exactly `bytes`: what the high-water marks store
  std::string key_id;  // the trusted key the signature verified under
  Bytes bytes;         // the exact decoded bytes that were signed, hashed and read

  friend bool operator==(const VerifiedDoc&, const VerifiedDoc&) = default;
};

// The one sequence by which a catalog envelope becomes a trusted document, for Doc =
// GameDoc, ChannelDoc or PointerDoc. In order, stopping at the first failure: a base64
// text too long to decode to at most MAX_DOCUMENT_SIZE bytes (Malformed "document too
// large", before decoding), base64 decoding (Malformed "envelope doc is not base64: ..."),
// the size cap (Malformed "document too large" above MAX_DOCUMENT_SIZE decoded bytes,
// before any signature work), the signature (TrustStore::verify's error), reading (Malformed with the
// reader's message, line and column), validation (the validator's error), the game id (Mismatch "game {}" /
// "game {}"), and, when an expected channel is given, the channel (Mismatch "channel {}" /
// "channel {}", "channel -" for a document naming none). Nothing of the document is read
// before its signature has verified. Pure: no state, any thread.
template <class Doc>
CoreResult<VerifiedDoc<Doc>> verify_document(const TrustStore& trust, const Envelope& envelope,
                                             std::string_view expected_game_id,
                                             std::optional<std::string_view> expected_channel = std::nullopt);

extern template CoreResult<VerifiedDoc<GameDoc>> verify_document<GameDoc>(const TrustStore&, const Envelope&,
                                                                          std::string_view,
                                                                          std::optional<std::string_view>);
extern template CoreResult<VerifiedDoc<ChannelDoc>> verify_document<ChannelDoc>(
    const TrustStore&, const Envelope&, std::string_view, std::optional<std::string_view>);
extern template CoreResult<VerifiedDoc<PointerDoc>> verify_document<PointerDoc>(
    const TrustStore&, const Envelope&, std::string_view, std::optional<std::string_view>);

// A verified channel entry; `pointer` is absent exactly when the entry carried none.
struct VerifiedChannel {
  VerifiedDoc<ChannelDoc> channel;
  std::optional<VerifiedDoc<PointerDoc>> pointer;
};

// Verifies one channel entry of a title and records its marks. In order, stopping at the
// first failure (returned unchanged): the channel document, the pointer document (both
// before anything is recorded), generation agreement (Mismatch "generation {}" /
// "pointer generation {}"), the channel's mark, then the pointer's mark. A refused pointer
// mark leaves the channel's mark recorded. Memory only; takes the high-water lock once per
// record.
CoreResult<VerifiedChannel> verify_channel(const TrustStore& trust, HighWaterStore& store,
                                           std::string_view game_id, std::string_view channel,
                                           const Envelope& channel_envelope,
                                           const std::optional<Envelope>& pointer_envelope);

// ---------------------------------------------------------------------------------------
// Catalog verification

// One accepted channel of a title.
struct VerifiedChannelEntry {
  std::string id;  // the catalog channel entry's id (equal to the document's channel)
  VerifiedDoc<ChannelDoc> channel;
  std::optional<VerifiedDoc<PointerDoc>> pointer;  // none: nothing released on it
};

// The most rejection warnings one catalog verification logs.
inline constexpr std::size_t kMaxRejectionWarnings = 100;

// One accepted title.
struct VerifiedGame {
  std::string id;  // the catalog entry's id (equal to the document's game_id)
  VerifiedDoc<GameDoc> game;
  std::map<std::string, VerifiedChannelEntry, std::less<>> channels;  // by channel id; may be empty
  bool archived = false;  // the entry's state is exactly "archived"
};

// One refused game document or channel entry.
struct Rejection {
  std::string id;    // the game id, or the game id and channel id joined by "/"
  std::string code;  // the failure's code word, or "generation_mismatch"

  friend bool operator==(const Rejection&, const Rejection&) = default;
};

// The launcher's trusted view of a catalog.
struct VerifiedCatalog {
  std::vector<Rejection> rejections;  // in the order the refusals happened
  CatalogResponse received;           // returned empty; the caller stores the catalog here
  std::map<std::string, VerifiedGame, std::less<>> games;  // accepted titles by game id
};

// Verifies a whole catalog entry by entry, in catalog order, recording every accepted
// document in the store's memory (never saving). A refused game document drops its entry
// with all its channels; a refused channel entry drops only itself; each refusal becomes a
// Rejection and, except "generation_mismatch", a WARN event "rejected game document"
// (fields game, error) or "rejected channel document" (fields game, channel, error).
// At most kMaxRejectionWarnings such warnings are logged per call; when more refusals
// would have been logged, one WARN "further rejected documents not logged" (field count:
// how many) ends the call. The events go through runtime::log (target
// ravn_engine::catalog).
// Titles and channels listed more than once are merged: a game document of a higher
// generation replaces the title and discards its channels; a higher seq at the same
// generation replaces the document and the archived flag; channels merge by id, each of
// the channel and pointer documents kept at its highest seq. Never fails as a whole.
// With RejectionLog::Quiet nothing is logged (a catalog whose refusals were reported when
// it was received); the rejections are returned all the same. The catalog is only read: the
// caller keeps it (the launcher stores it as received), so a large catalog is not copied.
// The documents' checks run on the calling thread and on free threads of the blocking-work
// pool at once (runtime::parallel_for); the marks, merges, rejections and warnings follow on
// the calling thread in catalog order.
enum class RejectionLog : bool { Warn, Quiet };
VerifiedCatalog verify_catalog(const TrustStore& trust, HighWaterStore& store,
                               const std::vector<CatalogGame>& catalog,
                               RejectionLog log = RejectionLog::Warn);

}  // namespace ravn
