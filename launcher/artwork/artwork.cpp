#include "launcher/artwork/artwork.hpp"

#include <map>
#include <set>
#include <thread>
#include <utility>

#include "platform/fs/fs.hpp"
#include "ravn-core/hash/hash.hpp"
#include "ravn-engine/fsx/fsx.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher {

namespace {
bool is_digest_path(std::string_view p) {
  if (p.size() != 64) return false;
  for (char c : p) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
}  // namespace

std::string_view sniff_content_type(std::string_view b) {
  if (b.starts_with("GIF8")) return "image/gif";
  if (b.size() >= 4 && static_cast<unsigned char>(b[0]) == 0x89 && b.substr(1, 3) == "PNG")
    return "image/png";
  if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
      static_cast<unsigned char>(b[2]) == 0xFF) {
    return "image/jpeg";
  }
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  return "application/octet-stream";
}

AssetResponse handle_asset_request(const std::filesystem::path& assets_dir, std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  if (!is_digest_path(path)) return {};
  const std::filesystem::path file = assets_dir / std::string(path);
  // Only a regular file of its own, of a size an image may have, is read whole, judged by
  // what the one open holds: this runs on the window's thread, which a FIFO exchanged in
  // after a look would hold for good.
  auto folder = platform::Dir::open_followed(assets_dir);
  if (!folder) return {};
  auto opened = folder->open_file_at(path, platform::File::Mode::Read);
  if (!opened) return {};
  auto bytes = platform::read_capped(*opened, kMaxArtworkBytes);
  if (!bytes) return {};
  std::string body = std::move(*bytes);
  if (sha256_hex(body) != path) {
    (void)platform::remove_file(file);
    return {};
  }
  AssetResponse r;
  r.status = 200;
  r.headers = {{"content-type", std::string(sniff_content_type(body))},
               {"x-content-type-options", "nosniff"},
               {"cache-control", "max-age=31536000, immutable"}};
  r.body = std::move(body);
  return r;
}

AssetResponse serve_artwork(Launcher& launcher, std::string_view path) {
  AssetResponse r = handle_asset_request(launcher.assets().dir, path);
  if (r.status == 200) return r;
  while (path.starts_with('/')) path.remove_prefix(1);
  if (auto digest = Sha256Hex::parse(path)) {
    launcher.with_state([&](LauncherState& s) {
      if (s.artwork.holds(*digest)) s.artwork.removed(*digest);
    });
  }
  return r;
}

void cache_artwork(Launcher& launcher, std::vector<ArtworkJob> jobs) {
  std::set<std::string> gained;
  // Titles share images: each image (digest and listed size) is fetched once, by the first
  // job that lists it; the later ones only learn whether it is cached (true) or failed this
  // run (false). A title listing a wrong size gets no say over the others' image.
  std::map<std::pair<Sha256Hex, std::uint64_t>, bool> outcome;
  for (const auto& job : jobs) {
    if (job.blob.size > kMaxArtworkBytes) continue;
    auto [known, first] = outcome.try_emplace({job.blob.sha256, job.blob.size}, false);
    if (!first) {
      if (known->second) gained.insert(job.game_id);
      continue;
    }
    // Stored since the refresh listed it, by an earlier run still going when it started.
    if (launcher.with_state([&](const LauncherState& s) { return s.artwork.holds(job.blob.sha256); })) {
      known->second = true;
      gained.insert(job.game_id);
      continue;
    }
    auto bytes = launcher.engine().fetch_asset(job.game_id, job.blob, kMaxArtworkBytes);
    if (!bytes) {
      runtime::log(runtime::LogLevel::Warn, kLauncherLogTarget, "artwork download failed",
                   nlohmann::ordered_json{{"game", job.game_id}, {"error", bytes.error().display()}});
      continue;
    }
    if (fsx::write_atomic(launcher.assets().dir / job.blob.sha256.str(), *bytes)) {
      launcher.with_state([&](LauncherState& s) { s.artwork.stored(job.blob.sha256); });
      known->second = true;
      gained.insert(job.game_id);
    }
  }
  for (const auto& id : gained) launcher.emit_game(id);
}

ArtworkStarter artwork_starter(const std::shared_ptr<Launcher>& launcher) {
  std::weak_ptr<Launcher> weak = launcher;
  return [weak](std::vector<ArtworkJob> jobs) {
    auto strong = weak.lock();
    if (!strong) return;
    std::thread([strong = std::move(strong), jobs = std::move(jobs)]() mutable {
      try {
        cache_artwork(*strong, std::move(jobs));
      } catch (const std::exception& e) {
        runtime::log(runtime::LogLevel::Warn, kLauncherLogTarget, "artwork download failed",
                     nlohmann::ordered_json{{"error", e.what()}});
      }
    }).detach();
  };
}

}  // namespace ravn::launcher
