// Game registrations: the launcher's own record of each title it has installed or is
// installing, one pretty JSON file per title, `<data dir>/games/<gameId>.json`:
//
//   {
//     "gameId": "sample",
//     "root": "/home/u/Games/sample",
//     "channel": "stable",
//     "autoUpdate": null,                 // the title's own choice; null: the setting applies
//     "name": "Sample Quest",             // copies from the catalog, so the title can still
//     "artwork": {"banner": {"sha256": "…", "size": 12}},   // be shown once it leaves it
//     "category": "game",
//     "shortcuts": ["/home/u/Desktop/sample.desktop"]
//   }
//
// Reading (parse_registration): gameId, root and channel are required; the rest default
// (no choice, empty name, no images, "game", no shortcuts). Unknown top-level keys are
// skipped, but inside "artwork" only icon/banner/background/logo and inside an image only
// sha256/size/media_type are allowed; an image may be null or absent (so the older form
// with four members, some null, reads too); a sha256 must be 64 lowercase hex characters;
// the category is "game" or "software"; a key given twice, a wrong type, or artwork null
// refuse the file. The record written as the array of its values is accepted too.
//
// Writing: keys in the order above; "artwork" holds only the images present; an image
// without a media type has no "media_type" member.
//
// Every operation on a store runs with the launcher's state lock held, so a file and its
// entry change together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravn-core/documents/documents.hpp"
#include "ravn-core/json/json.hpp"
#include "ravn-engine/catalog/catalog.hpp"
#include "ravn-engine/error/engine_error.hpp"

namespace ravn::launcher {

inline constexpr std::string_view kRegistryLogTarget = "ravn_launcher_lib::registry";
// Larger registration files are refused as unreadable.
inline constexpr std::uint64_t kMaxRegistrationBytes = 1U << 20;

struct Registration {
  std::string game_id;
  std::filesystem::path root;
  std::string channel;
  std::optional<bool> auto_update;
  std::string name;
  Artwork artwork;
  Category category = Category::Game;
  std::vector<std::filesystem::path> shortcuts;

  friend bool operator==(const Registration&, const Registration&) = default;
};

struct RegistrationStore {
  std::filesystem::path dir;
  std::map<std::string, Registration, std::less<>> entries;

  const Registration* find(std::string_view game_id) const;
  std::filesystem::path file_of(std::string_view game_id) const;
};

nlohmann::ordered_json registration_to_json(const Registration& r);
json::Result<Registration> parse_registration(std::string_view text);

// Loads every registration of the games folder; never fails. A folder that cannot be
// listed gives an empty store. Only names ending in ".json" with a non-empty stem are
// read, in byte order of their names. A file that cannot be read or parsed is skipped with
// WARN "ignoring unreadable registration" (fields `path`, `error`: the display text of an
// I/O error at the file); one whose gameId is not an identifier is skipped silently. Each
// file is opened once, without waiting, following a link; a folder is passed over silently,
// and what else the open holds that is not a regular file ("... Not a regular file": a
// FIFO, socket or device, never waited on) or is larger than kMaxRegistrationBytes ("...
// {} bytes, more than the 1048576 bytes allowed", refused before it is read) is
// unreadable. When two files carry the same gameId, the one named "<gameId>.json" wins;
// among others the later name wins.
RegistrationStore load_registrations(const std::filesystem::path& dir);

// Writes the registration's file atomically, then replaces its entry. Core Invalid when
// the id is not an identifier (nothing written); Io when the write fails (entry unchanged).
EngineResult<void> write_registration(RegistrationStore& store, Registration registration);

// Removes the entry, then deletes its file; a missing file is success. Core Invalid when
// the id is not an identifier (nothing removed); Io at the file for another failure (the
// entry stays removed).
EngineResult<void> remove_registration(RegistrationStore& store, std::string_view game_id);

// The registrations whose copies of the catalog's name, artwork or category differ from
// the catalog's game document, as updated copies, in game-id order. Titles the catalog
// does not list are left alone.
std::vector<Registration> sync_registrations(const RegistrationStore& store,
                                             const std::map<std::string, VerifiedGame, std::less<>>& games);

}  // namespace ravn::launcher
