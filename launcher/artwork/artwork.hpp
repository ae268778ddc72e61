// The artwork cache and the `ravn-asset` scheme.
//
// Each cached image is `<local>/cache/assets/<sha256>`, exactly the blob's bytes; the file
// name is the only index. `cache_artwork` fills it after a refresh, one image at a time;
// `serve_artwork` serves it to the page:
//
//   AssetResponse r = serve_artwork(*launcher, "/" + digest);
//   // r.status 200: r.headers = content-type, x-content-type-options, cache-control; r.body
//   // r.status 404: empty body, no headers
//
// The request path, leading slashes stripped, must be exactly 64 lowercase hex digits.
// The file is opened once, without waiting, and must be a regular file of its own (a link
// there is refused, a FIFO or device is never waited on), at most kMaxArtworkBytes long
// (a larger one is refused before it is read) and must hash to the digest; one that does
// not hash to it is deleted (a failed delete is ignored); every refusal is answered 404. The content type is
// sniffed from the first bytes (GIF, PNG, JPEG, WebP; otherwise application/octet-stream).
//
// The views offer an image only while the launcher's record of the cache holds it
// (CachedArtwork): cache_artwork records each image it stores, and an image serve_artwork
// does not serve (missing, not a regular file, too large, tampered and so deleted) leaves
// the record, so later views no longer offer it.
//
// cache_artwork: an image listed larger than kMaxArtworkBytes is skipped silently; a failed
// download logs WARN "artwork download failed" (fields game, error) and the next image is
// fetched; a failed write is dropped. Each image (digest and size) is fetched at most once
// a run, in list order, by the first job that lists it, and not at all when the launcher's
// record of the cache holds it by then; every title listing an image that is cached gains
// it. At the end the view of every title that gained an image is emitted, in game-id
// order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/catalog_refresh/catalog_refresh.hpp"
#include "launcher/core/launcher.hpp"

namespace ravn::launcher {

// 16 MiB: an image of exactly this size is fetched and served, one byte more is not.
inline constexpr std::uint64_t kMaxArtworkBytes = 16'777'216;

struct AssetResponse {
  std::uint16_t status = 404;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// "image/gif", "image/png", "image/jpeg", "image/webp" or "application/octet-stream".
std::string_view sniff_content_type(std::string_view bytes);

// Answers one request path (without its query). Reads the file system; takes no lock.
AssetResponse handle_asset_request(const std::filesystem::path& assets_dir, std::string_view path);
// handle_asset_request on the launcher's cache; an image it does not serve leaves the
// launcher's record of the cache (see above). Takes the state lock only for that.
AssetResponse serve_artwork(Launcher& launcher, std::string_view path);

// Downloads the images one after another into the cache (see above). Blocking; the refresh
// runs it on a thread of its own.
void cache_artwork(Launcher& launcher, std::vector<ArtworkJob> jobs);

// The refresh's artwork starter: cache_artwork on a detached thread holding the launcher.
ArtworkStarter artwork_starter(const std::shared_ptr<Launcher>& launcher);

}  // namespace ravn::launcher
