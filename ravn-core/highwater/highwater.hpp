// The high-water rules: the pure in-memory logic that keeps a replayed or older signed
// document from being accepted after a newer one.
//
// For every document slot (a title's game document, each channel document, each channel's
// pointer document) the state remembers the highest sequence number accepted with the
// digest of that document's exact bytes, and for every title the highest generation
// accepted. A lower generation, or a lower seq at the same generation, is refused; another
// document reusing an accepted seq is a conflict; the very same document again is accepted
// and changes nothing. A higher generation is accepted whatever the seqs and clears every
// mark of its title, so the title's documents may number their sequences afresh.
//
// No locking, input or output here: the engine's HighWaterStore holds a HighWater under
// its lock and persists it in the file form below (`highwater.json`), which is read and
// written here as text.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "ravn-core/error/core_error.hpp"
#include "ravn-core/hash/hash.hpp"
#include "ravn-core/json/json.hpp"

namespace ravn {

// One signed-document slot of a title. Its key text is "game:{game}",
// "channel:{game}/{channel}" or "pointer:{game}/{channel}"; nothing is escaped.
class DocKey {
 public:
  struct Game {
    std::string game_id;
    friend bool operator==(const Game&, const Game&) = default;
  };
  struct Channel {
    std::string game_id;
    std::string channel;
    friend bool operator==(const Channel&, const Channel&) = default;
  };
  struct Pointer {
    std::string game_id;
    std::string channel;
    friend bool operator==(const Pointer&, const Pointer&) = default;
  };
  using Variant = std::variant<Game, Channel, Pointer>;

  DocKey(Game key) : v(std::move(key)) {}     // NOLINT: implicit from each kind
  DocKey(Channel key) : v(std::move(key)) {}  // NOLINT
  DocKey(Pointer key) : v(std::move(key)) {}  // NOLINT

  static DocKey game(std::string_view game_id) { return Game{std::string(game_id)}; }
  static DocKey channel(std::string_view game_id, std::string_view channel) {
    return Channel{std::string(game_id), std::string(channel)};
  }
  static DocKey pointer(std::string_view game_id, std::string_view channel) {
    return Pointer{std::string(game_id), std::string(channel)};
  }

  // The slot a key text names, or none. The prefix word must be exactly "game", "channel"
  // or "pointer"; for the channel kinds the ids are split at the first '/' after the colon.
  // The ids themselves are not checked (either may be empty).
  static std::optional<DocKey> parse(std::string_view text);

  std::string key_text() const;
  // The title every kind belongs to.
  const std::string& game_id() const;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }

  Variant v;

  friend bool operator==(const DocKey&, const DocKey&) = default;
};

// One accepted document: its seq and the digest of its exact bytes.
struct Mark {
  std::uint64_t seq = 0;
  Sha256Hex sha256;

  friend bool operator==(const Mark&, const Mark&) = default;
};

// The whole anti-rollback state. Both maps order their keys byte by byte.
struct HighWater {
  // Key text to the mark of that slot, for every slot accepted at its title's generation.
  // A key read from a file that does not parse stays here untouched.
  std::map<std::string, Mark, std::less<>> marks;
  // Game id to the highest generation accepted; a title without an entry stands at 0.
  // Entries are only ever raised: never lowered, removed or created at 0.
  std::map<std::string, std::uint64_t, std::less<>> generations;

  // The title's generation (0 when it has no entry).
  std::uint64_t generation_of(std::string_view game_id) const;

  // Whether a document (its slot, generation, seq and digest) may be accepted, without
  // changing anything: the generation rule first (lower: GenerationRollback; higher:
  // accepted), then at equal generations the slot's mark (none or a lower seq: accepted;
  // a higher seq: SequenceRollback; the same seq: accepted when the digest is the same,
  // else SequenceConflict).
  CoreResult<void> check(const DocKey& key, std::uint64_t generation, std::uint64_t seq,
                         const Sha256Hex& sha256) const;

  // check(), then apply an accepted document: a higher generation first forgets every mark
  // of the title and raises its entry; then the slot's mark becomes {seq, sha256}. A
  // refusal leaves the state exactly as it was. Everything that allocates is done before
  // the first change, so an allocation failure (std::bad_alloc) also leaves the state
  // exactly as it was.
  CoreResult<void> record(const DocKey& key, std::uint64_t generation, std::uint64_t seq, Sha256Hex sha256);

  // Removes every mark whose key parses to a slot of `game_id` (byte-for-byte comparison).
  // Unparsable keys and other titles' marks stay; generations are not touched. Costs a
  // lookup per key kind plus the marks removed, not a pass over every mark.
  void forget_game_marks(std::string_view game_id);

  friend bool operator==(const HighWater&, const HighWater&) = default;

 private:
  // The marks of one title: its game key, and its channel and pointer keys as two ranges.
  using MarkIt = std::map<std::string, Mark, std::less<>>::iterator;
  struct TitleMarks {
    MarkIt game;
    std::pair<MarkIt, MarkIt> ranges[2];
  };
  TitleMarks find_title_marks(std::string_view game_id);
  void erase_title_marks(const TitleMarks& found) noexcept;
};

// The text of `highwater.json`: {"marks": {key: {"seq", "sha256"}}, "generations":
// {game: n}}, keys in byte order, "generations" left out when it has no entry, in the
// state-file layout (json::pretty). Written in one pass over the sorted maps. A key that is
// not valid UTF-8 (never read or built so) stops the program with "state serialises".
std::string highwater_file_text(const HighWater& state);

// Reads `highwater.json` leniently: top level an object (or an array of at most two
// elements: marks, generations); both members optional, each at most once; other members
// ignored; a mark is {"seq", "sha256"} (other members ignored) or [seq, sha256]; the same
// map key twice: the later wins; only whitespace around the value.
json::Result<HighWater> read_highwater(std::string_view text);

}  // namespace ravn
