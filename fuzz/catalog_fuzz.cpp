// Feeds arbitrary bytes to the reader of the catalog, the reply body a distribution
// server sends (and the launcher's cache of it).
//
// A text that reads must stay within the entry caps and survive writing and a second read
// unchanged; the body conversion must agree with the reader.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ravn-core/json/json.hpp"
#include "ravn-engine/catalog/catalog.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto catalog = ravn::read_catalog(text);
  auto body = ravn::catalog_from_body(text);
  check(catalog.has_value() == body.has_value());
  if (!catalog) {
    check(!catalog.error().message.empty());
    const bool too_large = catalog.error().message == ravn::kCatalogTooLarge;
    check(body.error() ==
          ravn::EngineError{ravn::EngineError::Network{too_large ? std::string(ravn::kCatalogTooLarge)
                                                                 : "error decoding response body"}});
    return 0;
  }
  check(*body == *catalog);
  check(catalog->games.size() <= ravn::kMaxCatalogTitles);
  std::size_t channels = 0;
  for (const auto& game : catalog->games) {
    check(game.channels.size() <= ravn::kMaxCatalogChannelsPerTitle);
    channels += game.channels.size();
  }
  check(channels <= ravn::kMaxCatalogChannels);

  const std::string written = ravn::json::compact(catalog->serialize());
  auto again = ravn::read_catalog(written);
  check(again.has_value() && *again == *catalog);
  for (const auto& game : catalog->games) {
    auto one = ravn::json::read_document<ravn::CatalogGame>(ravn::json::compact(game.serialize()));
    check(one.has_value() && *one == game);
  }
  return 0;
}
