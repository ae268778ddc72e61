#include <gtest/gtest.h>

#include "ravn-engine/catalog/catalog.hpp"
#include "testsupport/core/signing.hpp"
#include "testsupport/engine/dist_server.hpp"

namespace ravn {
namespace {

TEST(FetchCatalog, ReadsCatalogRecordsAndAnythingElseIsANetworkError) {
  test::DistServer server;
  auto game = test::game_doc();
  CatalogResponse sent{{CatalogGame{"demo", "published", game.envelope(), {}}}};
  server.put("/v1/catalog", sent.serialize().dump(2) + "\n");
  auto client = DistributionClient::create(server.origin(), true, "RavnLauncher/0.1.5 (Windows)");
  ASSERT_TRUE(client) << client.error().debug();
  auto got = fetch_catalog(*client);
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(*got, sent);

  server.put("/v1/catalog", R"({"games":[{"id":"demo"}]})");
  auto bad = fetch_catalog(*client);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (EngineError{EngineError::Network{"error decoding response body"}}));

  // Statuses map as for every request, and a set stop ends the request.
  server.add_fault("/v1/catalog", test::Fault::with_status(503, R"({"error":"maintenance"})"));
  EXPECT_EQ(fetch_catalog(*client).error(), (EngineError{EngineError::Http{503, "maintenance"}}));
  EXPECT_EQ(fetch_catalog(*client, [] { return true; }).error(), EngineError(EngineError::Cancelled{}));
}

// The body cap and the entry caps refuse alike: a body at the cap is read (here a valid
// catalog padded with blanks), one byte more is "catalog too large". (A body whose length
// is not announced is cut at the same cap by the transport, tested there.)
TEST(FetchCatalog, BodyCapIsCatalogTooLarge) {
  test::DistServer server;
  auto client = DistributionClient::create(server.origin(), true, "RavnLauncher/0.1.5 (Windows)");
  ASSERT_TRUE(client) << client.error().debug();
  std::string body = R"({"games":[]})";
  body.resize(kCatalogBodyCap, ' ');
  server.put("/v1/catalog", body);
  auto at_cap = fetch_catalog(*client);
  ASSERT_TRUE(at_cap) << at_cap.error().debug();
  EXPECT_TRUE(at_cap->games.empty());

  body.push_back(' ');
  server.put("/v1/catalog", std::move(body));
  const EngineError too_large{EngineError::Network{"catalog too large"}};
  EXPECT_EQ(fetch_catalog(*client).error(), too_large);
}

}  // namespace
}  // namespace ravn
