// The signed document records: the release manifest with its file entries, blob
// references and artwork, and the catalog's game, channel and pointer documents.
//
// Every record is read strictly (ravn-core/json): an undeclared, repeated or missing
// member refuses the document, and the JSON array of the field values in declaration
// order is accepted as well as the object form. Reading only checks the JSON shape and the
// value types; the content rules (schema version, kind, identifiers, limits, paths) run
// afterwards in ravn-core/validate.
//
// Nothing here writes a document back: a signed document is kept as the exact bytes that
// were verified. The only writers are the JSON helpers for the launcher's own records
// (artwork and file entries copied into state files).
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ravn-core/hash/hash.hpp"
#include "ravn-core/json/json.hpp"
#include "ravn-core/semver/semver.hpp"
#include "ravn-core/time/time.hpp"

namespace ravn {

// The kind every signed document names in its `kind` member.
enum class DocKind : std::uint8_t { Game, Channel, Pointer, Release };
// "game", "channel", "pointer", "release": the JSON names, also used in messages.
std::string_view doc_kind_name(DocKind kind);

// Whether a title is a game or a program.
enum class Category : std::uint8_t { Game, Software };
// "game", "software".
std::string_view category_name(Category category);

// Content the distribution server stores under its SHA-256 digest.
struct BlobRef {
  Sha256Hex sha256;
  std::uint64_t size = 0;
  std::optional<std::string> media_type;

  friend bool operator==(const BlobRef&, const BlobRef&) = default;
};

// The images of a title, a channel or a build; each may be absent.
struct Artwork {
  std::optional<BlobRef> icon;
  std::optional<BlobRef> banner;
  std::optional<BlobRef> background;
  std::optional<BlobRef> logo;

  bool empty() const { return !icon && !banner && !background && !logo; }
  friend bool operator==(const Artwork&, const Artwork&) = default;
};

// One file of a build: its relative path ("/" separators), size and content digest.
struct FileEntry {
  std::string path;
  std::uint64_t size = 0;
  Sha256Hex sha256;

  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// One build of a title.
struct ReleaseManifest {
  std::uint32_t schema_version = 0;
  DocKind kind = DocKind::Release;
  std::string game_id;
  DateTime published_at;
  std::string build_id;
  Version version;
  std::string platform;
  std::string executable;
  std::vector<std::string> launch_args;  // absent: empty
  std::vector<FileEntry> files;
  std::uint64_t total_size = 0;
  std::optional<BlobRef> notes;    // absent or null: none
  std::optional<Artwork> artwork;  // absent or null: none
  Version min_launcher_version;

  friend bool operator==(const ReleaseManifest&, const ReleaseManifest&) = default;
};

// A labelled web link of a title.
struct Link {
  std::string label;
  std::string url;

  friend bool operator==(const Link&, const Link&) = default;
};

// A news item of a title or a channel.
struct Announcement {
  std::string id;
  std::string title;
  std::string body;
  DateTime published_at;

  friend bool operator==(const Announcement&, const Announcement&) = default;
};

// The signed document of a title.
struct GameDoc {
  std::uint32_t schema_version = 0;
  DocKind kind = DocKind::Game;
  std::string game_id;
  std::uint64_t generation = 0;  // absent: 0
  std::uint64_t seq = 0;
  DateTime published_at;
  Category category = Category::Game;  // absent: Game
  std::string name;
  std::string tagline;      // absent: empty
  std::string description;  // absent: empty
  std::string developer;    // absent: empty
  Artwork artwork;          // absent: no images; null refused
  std::vector<Link> links;
  std::vector<Announcement> announcements;

  friend bool operator==(const GameDoc&, const GameDoc&) = default;
};

// The signed document of one channel of a title.
struct ChannelDoc {
  std::uint32_t schema_version = 0;
  DocKind kind = DocKind::Channel;
  std::string game_id;
  std::uint64_t generation = 0;  // absent: 0
  std::string channel;
  std::uint64_t seq = 0;
  DateTime published_at;
  std::string display_name;
  std::string description;         // absent: empty
  std::optional<Artwork> artwork;  // absent or null: none
  std::vector<Announcement> announcements;

  friend bool operator==(const ChannelDoc&, const ChannelDoc&) = default;
};

// The signed document naming the current build of a channel.
struct PointerDoc {
  std::uint32_t schema_version = 0;
  DocKind kind = DocKind::Pointer;
  std::string game_id;
  std::uint64_t generation = 0;  // absent: 0
  std::string channel;
  std::uint64_t seq = 0;
  DateTime published_at;
  std::string build_id;
  Version version;
  Sha256Hex manifest_sha256;
  std::uint64_t manifest_size = 0;
  bool rollback = false;                         // absent: false; null refused
  std::optional<std::string> previous_build_id;  // absent or null: none

  friend bool operator==(const PointerDoc&, const PointerDoc&) = default;
};

// ---- Reading whole documents --------------------------------------------------------
// Each takes the exact document bytes and returns the record or the reading failure
// (message, line, column); callers report a failure as Malformed(error.full()).

json::Result<ReleaseManifest> read_release_manifest(std::string_view bytes);
json::Result<GameDoc> read_game_doc(std::string_view bytes);
json::Result<ChannelDoc> read_channel_doc(std::string_view bytes);
json::Result<PointerDoc> read_pointer_doc(std::string_view bytes);

// ---- Writing the launcher's own records ---------------------------------------------
// Every key in field order; an absent value is written as null.

nlohmann::ordered_json blob_ref_to_json(const BlobRef& blob);
// {"icon": ..., "banner": ..., "background": ..., "logo": ...}
nlohmann::ordered_json artwork_to_json(const Artwork& artwork);
// {"path": ..., "size": ..., "sha256": ...}
nlohmann::ordered_json file_entry_to_json(const FileEntry& entry);

}  // namespace ravn

// ---- Value readers and record declarations ------------------------------------------
// These let other records embed the document records (the installed-state record reads
// its file list as FileEntry records, the catalog reads artwork) by the same rules.

template <>
struct ravn::json::Value<ravn::DocKind> {
  static bool read(Reader& r, DocKind& out);
};
template <>
struct ravn::json::Value<ravn::Category> {
  static bool read(Reader& r, Category& out);
};

template <>
struct ravn::json::Record<ravn::BlobRef> : ravn::json::Strict {
  static constexpr std::string_view name = "BlobRef";
  static constexpr auto fields = std::tuple{field("sha256", &BlobRef::sha256), field("size", &BlobRef::size),
                                            optional_field("media_type", &BlobRef::media_type)};
};

template <>
struct ravn::json::Record<ravn::Artwork> : ravn::json::Strict {
  static constexpr std::string_view name = "Artwork";
  static constexpr auto fields =
      std::tuple{optional_field("icon", &Artwork::icon), optional_field("banner", &Artwork::banner),
                 optional_field("background", &Artwork::background), optional_field("logo", &Artwork::logo)};
};

template <>
struct ravn::json::Record<ravn::FileEntry> : ravn::json::Strict {
  static constexpr std::string_view name = "FileEntry";
  static constexpr auto fields = std::tuple{field("path", &FileEntry::path), field("size", &FileEntry::size),
                                            field("sha256", &FileEntry::sha256)};
};

namespace ravn {
// A manifest's file list: a JSON array of FileEntry records, read with room reserved for
// about as many entries as the rest of the document can hold, so that a long list is not
// copied as it grows.
bool read_file_list(json::Reader& r, std::vector<FileEntry>& out);
}  // namespace ravn

template <>
struct ravn::json::Record<ravn::ReleaseManifest> : ravn::json::Strict {
  static constexpr std::string_view name = "ReleaseManifest";
  static constexpr auto fields =
      std::tuple{field("schema_version", &ReleaseManifest::schema_version),
                 field("kind", &ReleaseManifest::kind),
                 field("game_id", &ReleaseManifest::game_id),
                 field("published_at", &ReleaseManifest::published_at),
                 field("build_id", &ReleaseManifest::build_id),
                 field("version", &ReleaseManifest::version),
                 field("platform", &ReleaseManifest::platform),
                 field("executable", &ReleaseManifest::executable),
                 optional_field("launch_args", &ReleaseManifest::launch_args),
                 field("files", &ReleaseManifest::files).with(&read_file_list),
                 field("total_size", &ReleaseManifest::total_size),
                 optional_field("notes", &ReleaseManifest::notes),
                 optional_field("artwork", &ReleaseManifest::artwork),
                 field("min_launcher_version", &ReleaseManifest::min_launcher_version)};
};

template <>
struct ravn::json::Record<ravn::Link> : ravn::json::Strict {
  static constexpr std::string_view name = "Link";
  static constexpr auto fields = std::tuple{field("label", &Link::label), field("url", &Link::url)};
};

template <>
struct ravn::json::Record<ravn::Announcement> : ravn::json::Strict {
  static constexpr std::string_view name = "Announcement";
  static constexpr auto fields =
      std::tuple{field("id", &Announcement::id), field("title", &Announcement::title),
                 field("body", &Announcement::body), field("published_at", &Announcement::published_at)};
};

template <>
struct ravn::json::Record<ravn::GameDoc> : ravn::json::Strict {
  static constexpr std::string_view name = "GameDoc";
  static constexpr auto fields = std::tuple{field("schema_version", &GameDoc::schema_version),
                                            field("kind", &GameDoc::kind),
                                            field("game_id", &GameDoc::game_id),
                                            optional_field("generation", &GameDoc::generation),
                                            field("seq", &GameDoc::seq),
                                            field("published_at", &GameDoc::published_at),
                                            optional_field("category", &GameDoc::category),
                                            field("name", &GameDoc::name),
                                            optional_field("tagline", &GameDoc::tagline),
                                            optional_field("description", &GameDoc::description),
                                            optional_field("developer", &GameDoc::developer),
                                            optional_field("artwork", &GameDoc::artwork),
                                            optional_field("links", &GameDoc::links),
                                            optional_field("announcements", &GameDoc::announcements)};
};

template <>
struct ravn::json::Record<ravn::ChannelDoc> : ravn::json::Strict {
  static constexpr std::string_view name = "ChannelDoc";
  static constexpr auto fields = std::tuple{field("schema_version", &ChannelDoc::schema_version),
                                            field("kind", &ChannelDoc::kind),
                                            field("game_id", &ChannelDoc::game_id),
                                            optional_field("generation", &ChannelDoc::generation),
                                            field("channel", &ChannelDoc::channel),
                                            field("seq", &ChannelDoc::seq),
                                            field("published_at", &ChannelDoc::published_at),
                                            field("display_name", &ChannelDoc::display_name),
                                            optional_field("description", &ChannelDoc::description),
                                            optional_field("artwork", &ChannelDoc::artwork),
                                            optional_field("announcements", &ChannelDoc::announcements)};
};

template <>
struct ravn::json::Record<ravn::PointerDoc> : ravn::json::Strict {
  static constexpr std::string_view name = "PointerDoc";
  static constexpr auto fields =
      std::tuple{field("schema_version", &PointerDoc::schema_version),
                 field("kind", &PointerDoc::kind),
                 field("game_id", &PointerDoc::game_id),
                 optional_field("generation", &PointerDoc::generation),
                 field("channel", &PointerDoc::channel),
                 field("seq", &PointerDoc::seq),
                 field("published_at", &PointerDoc::published_at),
                 field("build_id", &PointerDoc::build_id),
                 field("version", &PointerDoc::version),
                 field("manifest_sha256", &PointerDoc::manifest_sha256),
                 field("manifest_size", &PointerDoc::manifest_size),
                 optional_field("rollback", &PointerDoc::rollback),
                 optional_field("previous_build_id", &PointerDoc::previous_build_id)};
};
