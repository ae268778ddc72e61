/*
 * Turns catalog records into ordered JSON and reads a catalog response back from text under size
 * caps. Writing nests response, games and channels, with keys in a fixed order. The games reader
 * caps both the number of titles and the running total of channels across titles, and the channels
 * reader caps each title's own list; both fail with kCatalogTooLarge. catalog_from_body turns any
 * read failure into a network error that keeps the too-large message and reports every other
 * failure as a generic decoding error.
 */
#include <string>

#include "ravn-engine/catalog/catalog.hpp"

namespace ravn {

nlohmann::ordered_json CatalogChannel::serialize() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["channel"] = channel.serialize();
  // An absent pointer is written as an explicit null, so the key is always present.
  out["pointer"] = pointer ? pointer->serialize() : nlohmann::ordered_json(nullptr);
  return out;
}

nlohmann::ordered_json CatalogGame::serialize() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& c : channels) list.push_back(c.serialize());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = id;
  out["state"] = state;
  out["game"] = game.serialize();
  out["channels"] = std::move(list);
  return out;
}

nlohmann::ordered_json CatalogResponse::serialize() const {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& g : games) list.push_back(g.serialize());
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["games"] = std::move(list);
  return out;
}

bool read_catalog_games(json::Reader& r, std::vector<CatalogGame>& games) {
  games.clear();
  if (!r.enter_array()) return false;
  std::size_t channels = 0;
  for (;;) {
    bool has = false;
    if (!r.array_next(has)) return false;
    if (!has) return true;
    // Checked only after the reader reports another element, so exactly kMaxCatalogTitles titles
    // fit and the next one is refused before it is read.
    if (games.size() == kMaxCatalogTitles) return r.fail(std::string(kCatalogTooLarge));
    games.emplace_back();
    if (!json::read_value(r, games.back())) return false;
    // The total grows after each title is fully read, so the title that crosses the cap is read
    // first (its own list is bounded by the per-title cap).
    channels += games.back().channels.size();
    if (channels > kMaxCatalogChannels) return r.fail(std::string(kCatalogTooLarge));
  }
}

bool read_catalog_channels(json::Reader& r, std::vector<CatalogChannel>& channels) {
  return json::read_array_at_most(r, channels, kMaxCatalogChannelsPerTitle, kCatalogTooLarge);
}

json::Result<CatalogResponse> read_catalog(std::string_view text) {
  return json::read_document<CatalogResponse>(text);
}

EngineResult<CatalogResponse> catalog_from_body(std::string_view body) {
  auto catalog = read_catalog(body);
  if (catalog) return std::move(*catalog);
  // The error is told apart only by its message text.
  const bool too_large = catalog.error().message == kCatalogTooLarge;
  return std::unexpected(EngineError{
      EngineError::Network{too_large ? std::string(kCatalogTooLarge) : "error decoding response body"}});
}

}  // namespace ravn
