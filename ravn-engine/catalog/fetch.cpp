// The catalog request: the transport's generic document read, decoded as the catalog.
#include "ravn-engine/catalog/catalog.hpp"

namespace ravn {

EngineResult<CatalogResponse> fetch_catalog(const DistributionClient& client, const StopCheck& stop) {
  auto body = client.fetch_catalog_body(stop);
  if (!body) {
    if (body.error() == EngineError{EngineError::Network{std::string(kBodyTooLarge)}})
      return std::unexpected(EngineError{EngineError::Network{std::string(kCatalogTooLarge)}});
    return std::unexpected(body.error());
  }
  return catalog_from_body(*body);
}

}  // namespace ravn
