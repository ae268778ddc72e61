#include "launcher/release_notes/release_notes.hpp"

#include <utility>

#include "launcher/records/records.hpp"
#include "ravn-core/unicode/unicode.hpp"

namespace ravn::launcher {

nlohmann::ordered_json serialize_release_notes(const std::optional<ReleaseNotes>& notes) {
  if (!notes) return nullptr;
  nlohmann::ordered_json out;
  out["version"] = notes->version;
  out["publishedAt"] = notes->published_at ? nlohmann::ordered_json(*notes->published_at) : nullptr;
  out["markdown"] = notes->markdown;
  return out;
}

std::expected<std::optional<ReleaseNotes>, CommandError> release_notes(Launcher& launcher,
                                                                       std::string_view game_id,
                                                                       std::string_view channel) {
  auto pointer = launcher.with_state([&](const LauncherState& s) -> std::optional<PointerDoc> {
    auto game = s.catalog.games.find(game_id);
    if (game == s.catalog.games.end()) return std::nullopt;
    auto entry = game->second.channels.find(channel);
    if (entry == game->second.channels.end() || !entry->second.pointer) return std::nullopt;
    return entry->second.pointer->doc;
  });
  if (!pointer) return std::optional<ReleaseNotes>{};

  auto release = launcher.engine().fetch_release(*pointer);
  if (!release) return std::unexpected(CommandError::from_engine(std::move(release.error())));

  ReleaseNotes notes;
  notes.version = release->version;
  if (std::string at = rfc3339(pointer->published_at); !at.empty()) notes.published_at = std::move(at);
  if (release->notes) {
    auto bytes = launcher.engine().fetch_asset(game_id, *release->notes, kMaxReleaseNotesBytes);
    if (!bytes) return std::unexpected(CommandError::from_engine(std::move(bytes.error())));
    if (!unicode::is_valid_utf8(*bytes)) return std::unexpected(CommandError::of(Refusal::NotesNotText));
    notes.markdown = std::move(*bytes);
  }
  return notes;
}

}  // namespace ravn::launcher
