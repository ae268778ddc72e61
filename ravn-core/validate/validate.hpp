// Content rules of the signed documents, applied after a document's signature has been
// verified and its bytes read into a record. One validator per document kind, built from
// shared rules that other parts of the launcher also apply on their own (identifiers from
// the command line, launch data of an installed title).
//
// Every function is pure. Each rule list runs in a fixed order and returns the first
// failure; texts are counted in Unicode scalar values unless a limit says bytes, and an
// upper limit includes its value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ravn-core/documents/documents.hpp"
#include "ravn-core/error/core_error.hpp"

namespace ravn {

// Limits, in characters unless named bytes.
inline constexpr std::size_t MAX_IDENTIFIER_CHARS = 48;
inline constexpr std::size_t MAX_GAME_NAME_CHARS = 120;
inline constexpr std::size_t MAX_TAGLINE_CHARS = 300;
inline constexpr std::size_t MAX_GAME_DESCRIPTION_CHARS = 20000;
inline constexpr std::size_t MAX_DEVELOPER_CHARS = 120;
inline constexpr std::size_t MAX_LINKS = 20;
inline constexpr std::size_t MAX_LINK_LABEL_CHARS = 80;
inline constexpr std::size_t MAX_LINK_URL_BYTES = 2048;
inline constexpr std::size_t MAX_ANNOUNCEMENTS = 50;
inline constexpr std::size_t MAX_ANNOUNCEMENT_TITLE_CHARS = 200;
inline constexpr std::size_t MAX_ANNOUNCEMENT_BODY_CHARS = 20000;
inline constexpr std::size_t MAX_CHANNEL_NAME_CHARS = 80;
inline constexpr std::size_t MAX_CHANNEL_DESCRIPTION_CHARS = 2000;
inline constexpr std::size_t MAX_MANIFEST_FILES = 200000;
inline constexpr std::size_t MAX_LAUNCH_ARGS = 32;
inline constexpr std::size_t MAX_LAUNCH_ARG_CHARS = 512;
inline constexpr std::string_view MANIFEST_PLATFORM = "windows-x64";

// Schema version 1, the expected kind (else Mismatch with both kind names), then the
// game id as an identifier.
CoreResult<void> validate_header(std::uint32_t schema_version, DocKind kind, DocKind expected,
                                 std::string_view game_id);

// 1 to 48 of a-z, 0-9 and "-", not starting or ending with "-". Reported under `field`
// with the value in quoted form.
CoreResult<void> validate_identifier(std::string_view field, std::string_view value);

// A ULID in canonical text form; always reported under "build_id".
CoreResult<void> validate_ulid(std::string_view value);

// An https link (scheme in any case) with a non-empty host part free of "@", at most 2048
// bytes and without white space; reported under "url".
CoreResult<void> validate_link_url(std::string_view url);

// At most 50 announcements; titles and bodies within their limits, in list order.
CoreResult<void> validate_announcements(std::span<const Announcement> announcements);

// At most 32 arguments, each at most 512 characters and free of control characters
// (U+0000 to U+001F, U+007F to U+009F); reported under "launch_args".
CoreResult<void> validate_launch_args(std::span<const std::string> args);

// Whether some entry's path equals `path` byte for byte.
bool is_listed_path(std::span<const FileEntry> files, std::string_view path);

// The validator of each document kind.
CoreResult<void> validate(const GameDoc& doc);
CoreResult<void> validate(const ChannelDoc& doc);
CoreResult<void> validate(const PointerDoc& doc);
CoreResult<void> validate(const ReleaseManifest& manifest);

}  // namespace ravn
