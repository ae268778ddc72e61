// ui_assets: the launcher's page set, built into the program as Brotli-compressed files.
//
//   const ravn::ui_assets::Asset& a = ravn::ui_assets::lookup(uri_path);
//   respond(200, a.content_type, ravn::ui_assets::decompress(a));
//
// The table is generated at build time from the page build's output folder (one entry per
// file, the path being "/" and the file's path inside that folder), sorted by path.
//
// Rules:
// - `lookup` never fails: a path that is not in the table (also "", "/" and any folder) is
//   answered with the entry of "/index.html", so the page's own views own every other address.
// - A query ("?...") or fragment ("#...") on the path is ignored; nothing is percent-decoded
//   (every file name the build writes is plain ASCII), so an encoded name simply misses.
// - `decompress` cannot fail on this table: the generator decodes every entry once after
//   compressing it and stops the build when the bytes differ. A table that still does not
//   decode is a broken program and stops it through `fatal`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace ravn::ui_assets {

struct Asset {
  std::string_view path;          // "/index.html", "/assets/index-3f9a1c2b.js", ...
  std::string_view content_type;  // "text/html; charset=utf-8", "font/woff2", ...
  std::span<const std::uint8_t> brotli;
  std::size_t size;  // bytes after decompression
};

// Every entry, sorted by path.
std::span<const Asset> all();

// The entry for a request path; "/index.html" when the path names none.
const Asset& lookup(std::string_view request_path);

// The entry's original bytes.
std::string decompress(const Asset& asset);

// The content type served for a file name, by its extension ("application/octet-stream"
// for one not known). Shared with the generator, so the table and the rule agree.
std::string_view content_type_for(std::string_view file_name);

}  // namespace ravn::ui_assets
