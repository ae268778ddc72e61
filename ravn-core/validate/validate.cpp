#include "ravn-core/validate/validate.hpp"

#include <fmt/format.h>

#include "ravn-core/paths/paths.hpp"
#include "ravn-core/ulid/ulid.hpp"
#include "ravn-core/unicode/unicode.hpp"

namespace ravn {

namespace {

std::unexpected<CoreError> invalid(std::string_view field, std::string_view reason) {
  return std::unexpected(CoreError::invalid(field, reason));
}

bool longer_than(std::string_view text, std::size_t max_chars) {
  // Each character takes at least one byte, so a text of at most max_chars bytes is short
  // enough without counting.
  return text.size() > max_chars && unicode::scalar_count(text) > max_chars;
}

bool blank(std::string_view text) { return unicode::trim_white_space(text).empty(); }

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

CoreResult<void> validate_header(std::uint32_t schema_version, DocKind kind, DocKind expected,
                                 std::string_view game_id) {
  if (schema_version != 1)
    return invalid("schema_version", fmt::format("unsupported version {}", schema_version));
  if (kind != expected) {
    return std::unexpected(
        CoreError::Mismatch{std::string(doc_kind_name(expected)), std::string(doc_kind_name(kind))});
  }
  return validate_identifier("game_id", game_id);
}

CoreResult<void> validate_identifier(std::string_view field, std::string_view value) {
  bool ok =
      !value.empty() && value.size() <= MAX_IDENTIFIER_CHARS && value.front() != '-' && value.back() != '-';
  for (std::size_t i = 0; ok && i < value.size(); ++i) {
    char c = value[i];
    ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  }
  if (!ok) return invalid(field, quote_untrusted(value) + " is not a valid identifier");
  return {};
}

CoreResult<void> validate_ulid(std::string_view value) {
  if (!is_ulid(value)) return invalid("build_id", quote_untrusted(value) + " is not a ULID");
  return {};
}

CoreResult<void> validate_link_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  const bool https = unicode::starts_with_ascii_ci(url, scheme);
  if (!https) return invalid("url", "links must use https://");

  std::string_view rest = url.substr(scheme.size());
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  bool white_space = false;
  unicode::for_each_scalar(url, [&](unicode::Scalar sc, std::size_t) {
    white_space = white_space || (sc.valid && unicode::is_white_space(sc.cp));
  });
  if (host.empty() || host.find('@') != std::string_view::npos || url.size() > MAX_LINK_URL_BYTES ||
      white_space) {
    return invalid("url", quote_untrusted(url) + " is not an acceptable link");
  }
  return {};
}

CoreResult<void> validate_announcements(std::span<const Announcement> announcements) {
  if (announcements.size() > MAX_ANNOUNCEMENTS) return invalid("announcements", "too many");
  for (const Announcement& a : announcements) {
    if (longer_than(a.title, MAX_ANNOUNCEMENT_TITLE_CHARS)) return invalid("announcement.title", "too long");
    if (longer_than(a.body, MAX_ANNOUNCEMENT_BODY_CHARS)) return invalid("announcement.body", "too long");
  }
  return {};
}

CoreResult<void> validate_launch_args(std::span<const std::string> args) {
  if (args.size() > MAX_LAUNCH_ARGS) return invalid("launch_args", "too many arguments");
  for (const std::string& arg : args) {
    if (longer_than(arg, MAX_LAUNCH_ARG_CHARS)) return invalid("launch_args", "argument too long");
    bool control = false;
    unicode::for_each_scalar(
        arg, [&](unicode::Scalar sc, std::size_t) { control = control || (sc.valid && is_control(sc.cp)); });
    if (control) return invalid("launch_args", "control characters are not allowed");
  }
  return {};
}

bool is_listed_path(std::span<const FileEntry> files, std::string_view path) {
  for (const FileEntry& f : files) {
    if (f.path == path) return true;
  }
  return false;
}

CoreResult<void> validate(const GameDoc& doc) {
  if (auto r = validate_header(doc.schema_version, doc.kind, DocKind::Game, doc.game_id); !r) return r;
  if (blank(doc.name)) return invalid("name", "must not be empty");
  if (longer_than(doc.name, MAX_GAME_NAME_CHARS)) return invalid("name", "too long");
  if (longer_than(doc.tagline, MAX_TAGLINE_CHARS)) return invalid("tagline", "too long");
  if (longer_than(doc.description, MAX_GAME_DESCRIPTION_CHARS)) return invalid("description", "too long");
  if (longer_than(doc.developer, MAX_DEVELOPER_CHARS)) return invalid("developer", "too long");
  if (doc.links.size() > MAX_LINKS) return invalid("links", "too many");
  for (const Link& link : doc.links) {
    if (longer_than(link.label, MAX_LINK_LABEL_CHARS)) return invalid("link.label", "too long");
    if (auto r = validate_link_url(link.url); !r) return r;
  }
  return validate_announcements(doc.announcements);
}

CoreResult<void> validate(const ChannelDoc& doc) {
  if (auto r = validate_header(doc.schema_version, doc.kind, DocKind::Channel, doc.game_id); !r) return r;
  if (auto r = validate_identifier("channel", doc.channel); !r) return r;
  if (blank(doc.display_name)) return invalid("display_name", "must not be empty");
  if (longer_than(doc.display_name, MAX_CHANNEL_NAME_CHARS)) return invalid("display_name", "too long");
  if (longer_than(doc.description, MAX_CHANNEL_DESCRIPTION_CHARS)) return invalid("description", "too long");
  return validate_announcements(doc.announcements);
}

CoreResult<void> validate(const PointerDoc& doc) {
  if (auto r = validate_header(doc.schema_version, doc.kind, DocKind::Pointer, doc.game_id); !r) return r;
  if (auto r = validate_identifier("channel", doc.channel); !r) return r;
  if (auto r = validate_ulid(doc.build_id); !r) return r;
  if (doc.previous_build_id) {
    if (auto r = validate_ulid(*doc.previous_build_id); !r) return r;
  }
  if (doc.seq == 0) return invalid("seq", "must be \u2265 1");
  return {};
}

CoreResult<void> validate(const ReleaseManifest& m) {
  if (auto r = validate_header(m.schema_version, m.kind, DocKind::Release, m.game_id); !r) return r;
  if (auto r = validate_ulid(m.build_id); !r) return r;
  if (m.platform != MANIFEST_PLATFORM) return invalid("platform", "unsupported platform " + m.platform);
  if (m.files.empty() || m.files.size() > MAX_MANIFEST_FILES)
    return invalid("files", "must list 1..=200000 files");
  if (auto r = validate_file_list(m.files); !r) return r;
  if (auto r = validate_executable(m.executable); !r) return std::unexpected(std::move(r.error()));
  if (!is_listed_path(m.files, m.executable)) return invalid("executable", "must be one of the listed files");
  if (auto r = validate_launch_args(m.launch_args); !r) return r;
  std::uint64_t sum = 0;
  for (const FileEntry& f : m.files) {
    if (__builtin_add_overflow(sum, f.size, &sum)) {
      return std::unexpected(CoreError::invalid_total_size("overflow"));
    }
  }
  if (sum != m.total_size) {
    return std::unexpected(
        CoreError::invalid_total_size(fmt::format("is {} but files sum to {}", m.total_size, sum)));
  }
  return {};
}

}  // namespace ravn
