#include "launcher/updater/feed.hpp"

#include <map>

#include "ravn-core/fatal/fatal.hpp"
#include "ravn-core/json/json.hpp"

namespace ravn::launcher {
namespace {

struct FeedPlatform {
  std::string url;
  std::string signature;
};

struct FeedDocument {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, FeedPlatform>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

}  // namespace
}  // namespace ravn::launcher

template <>
struct ravn::json::Record<ravn::launcher::FeedPlatform> : ravn::json::Lenient {
  static constexpr bool array_form = false;
  static constexpr std::string_view name = "FeedPlatform";
  static constexpr auto fields = std::tuple{field("url", &ravn::launcher::FeedPlatform::url),
                                            field("signature", &ravn::launcher::FeedPlatform::signature)};
};

template <>
struct ravn::json::Record<ravn::launcher::FeedDocument> : ravn::json::Lenient {
  static constexpr bool array_form = false;
  static constexpr std::string_view name = "FeedDocument";
  static constexpr auto fields =
      std::tuple{field("version", &ravn::launcher::FeedDocument::version),
                 optional_field("notes", &ravn::launcher::FeedDocument::notes),
                 optional_field("pub_date", &ravn::launcher::FeedDocument::pub_date),
                 optional_field("platforms", &ravn::launcher::FeedDocument::platforms),
                 optional_field("url", &ravn::launcher::FeedDocument::url),
                 optional_field("signature", &ravn::launcher::FeedDocument::signature)};
};

namespace ravn::launcher {

http::Url update_manifest_url(std::string_view origin) {
  auto url = http::parse_url(std::string(origin) + "/launcher/latest.json");
  if (!url) fatal("distribution origin is a valid URL");
  return std::move(*url);
}

std::expected<std::optional<UpdateOffer>, std::string> read_update_feed(std::string_view body,
                                                                        const Version& running) {
  auto doc = json::read_document<FeedDocument>(body);
  if (!doc) return std::unexpected("update feed is not valid: " + doc.error().full());

  std::string_view version_text = doc->version;
  while (version_text.starts_with('v')) version_text.remove_prefix(1);
  auto version = Version::parse(version_text);
  if (!version) return std::unexpected("update feed version is not a semantic version: " + version.error());

  if (!doc->platforms && (!doc->url || !doc->signature))
    return std::unexpected(std::string("update feed has no package address"));
  if (*version <= running) return std::optional<UpdateOffer>();

  UpdateOffer offer{.version = doc->version, .notes = doc->notes, .pub_date = doc->pub_date};
  if (doc->platforms) {
    // The platform entry is looked up only for an offered update: a feed for an older
    // release need not name this platform.
    const FeedPlatform* entry = nullptr;
    for (std::string_view key : kPlatformKeys) {
      if (auto it = doc->platforms->find(std::string(key)); it != doc->platforms->end()) {
        entry = &it->second;
        break;
      }
    }
    if (entry == nullptr) return std::unexpected(std::string("update feed has no entry for this platform"));
    offer.url = entry->url;
    offer.signature = entry->signature;
  } else {
    offer.url = *doc->url;
    offer.signature = *doc->signature;
  }
  return std::optional<UpdateOffer>(std::move(offer));
}

std::expected<void, CommandError> check_update_url(std::string_view package_url, const http::Url& manifest) {
  const auto rejected = std::unexpected(CommandError::of(Refusal::UpdateRejected));
  auto u = http::parse_url(package_url);
  if (!u) return rejected;
  if (u->scheme != manifest.scheme) return rejected;
  if (u->host != manifest.host) return rejected;
  if (u->effective_port() != manifest.effective_port()) return rejected;
  if (!u->path.starts_with("/launcher/releases/")) return rejected;
  if (u->path.find("..") != std::string::npos) return rejected;
  if (u->path.find('%') != std::string::npos) return rejected;
  if (u->query) return rejected;
  if (!u->username.empty()) return rejected;
  return {};
}

}  // namespace ravn::launcher
