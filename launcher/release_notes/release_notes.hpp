// Release notes: the patch notes of a channel's current release, fetched afresh for every
// request (nothing is cached or written).
//
//   auto notes = release_notes(*launcher, "sample", "stable");
//   serialize_release_notes(*notes);
//   // null, or {"version":"1.2.0","publishedAt":"2026-03-01T12:00:00Z","markdown":"# Fixes\n..."}
//
// The release is the one the cached catalog's pointer names: its manifest is fetched by
// build id and verified against that pointer, with no installed state (the engine's
// fetch_release).
// "version" comes from that manifest, "publishedAt" from the pointer (null when the time
// cannot be written in RFC 3339), so the two may describe documents published at different
// moments. "markdown" is the notes blob exactly as downloaded, or "" when the manifest
// names none.
//
// The game and channel ids must have passed the identifier check (the command does it).
//
// Outcomes:
//   the catalog lacks the title or the channel, or the channel has no release
//                                        null, without any request
//   the manifest request, its verification or the launcher-version check failed
//                                        the engine error's code and user message
//   notes declared larger than kMaxReleaseNotesBytes
//                                        integrity "downloaded data failed verification: too
//                                        large", before any request
//   the notes request failed             the engine error's code and user message
//   the notes body is longer than declared (stops reading there), shorter, or hashes to
//   another digest                       integrity "downloaded data failed verification: asset
//                                        hash mismatch"
//   the notes are not UTF-8              integrity "Release notes aren't valid text."
//
// Locks: the state lock is held only to copy the pointer out of the catalog; a refresh
// afterwards does not affect the request.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/core/launcher.hpp"

namespace ravn::launcher {

// 1 MiB: notes of exactly this declared size are fetched, one byte more are not.
inline constexpr std::uint64_t kMaxReleaseNotesBytes = 1'048'576;

struct ReleaseNotes {
  std::string version;
  std::optional<std::string> published_at;
  std::string markdown;

  friend bool operator==(const ReleaseNotes&, const ReleaseNotes&) = default;
};

// null, or {"version", "publishedAt", "markdown"} in that order.
nlohmann::ordered_json serialize_release_notes(const std::optional<ReleaseNotes>& notes);

// The notes of the channel's current release (see above); none when the cached catalog
// offers no release there. Blocks on the network; never call it with the state lock held.
std::expected<std::optional<ReleaseNotes>, CommandError> release_notes(Launcher& launcher,
                                                                       std::string_view game_id,
                                                                       std::string_view channel);

}  // namespace ravn::launcher
