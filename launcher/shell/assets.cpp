#include "launcher/shell/assets.hpp"

#include "launcher/artwork/artwork.hpp"
#include "launcher/shell/bridge.hpp"
#include "launcher/ui/assets/ui_assets.hpp"

namespace ravn::launcher::shell {
namespace {

using platform::desktop::SchemeReply;

SchemeReply not_found() { return SchemeReply{404, "text/plain", "not found", {}}; }

// The part of `uri` after "scheme://host", or none for another prefix.
std::optional<std::string> path_under(const std::string& uri, std::string_view origin) {
  if (uri.compare(0, origin.size(), origin) != 0) return std::nullopt;
  std::string rest = uri.substr(origin.size());
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

}  // namespace

SchemeReply page_set_reply(const std::string& uri) {
  auto path = path_under(uri, kAppOrigin);
  if (!path) return not_found();
  const auto& asset = ui_assets::lookup(*path);
  return SchemeReply{
      200,
      std::string(asset.content_type),
      ui_assets::decompress(asset),
      {{"Content-Security-Policy", content_security_policy()}, {"X-Content-Type-Options", "nosniff"}}};
}

SchemeReply asset_reply(const std::filesystem::path& assets_dir, const std::string& uri) {
  auto path = path_under(uri, kAssetBase.substr(0, kAssetBase.size() - 1));
  if (!path) return not_found();
  if (auto q = path->find_first_of("?#"); q != std::string::npos) path->resize(q);
  AssetResponse r = handle_asset_request(assets_dir, *path);
  SchemeReply reply{r.status, "application/octet-stream", std::move(r.body), {}};
  for (auto& [name, value] : r.headers) {
    if (name == "content-type") {
      reply.content_type = value;
    } else {
      reply.headers.emplace_back(std::move(name), std::move(value));
    }
  }
  return reply;
}

}  // namespace ravn::launcher::shell
