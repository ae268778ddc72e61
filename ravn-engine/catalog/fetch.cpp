// The catalog request: the transport's generic document read, decoded as the catalog.
#include "ravn-engine/catalog/catalog.hpp"

namespace ravn {

EngineResult<CatalogResponse> fetch_catalog(const DistributionClient& client, const StopCheck& stop) {
  auto body = client.fetch_catalog_body(stop);
  if (!body) return std::unexpected(body.error());
  return catalog_from_body(*body);
}

}  // namespace ravn
