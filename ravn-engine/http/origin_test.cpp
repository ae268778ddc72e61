#include <gtest/gtest.h>

#include "ravn-engine/http/distribution_client.hpp"

namespace ravn {
namespace {

struct OriginCase {
  std::string input;
  bool allow_insecure;
  std::string expected;  // the normalised origin, or the full error display
};

TEST(DistributionOrigin, AcceptsRefusesAndNormalises) {
  const OriginCase cases[] = {
      {"https://dist.example.com", false, "https://dist.example.com/"},
      {"HTTPS://Dist.Example.COM:443", false, "https://dist.example.com/"},
      {"  https://dist.example.com/\n", false, "https://dist.example.com/"},
      {"https://dist.example.com:8443/base/./x/../y?q=1#f", false,
       "https://dist.example.com:8443/base/y?q=1#f"},
      {"https://[0:0:0:0:0:0:0:1]:443/", false, "https://[::1]/"},
      {"https://bücher.example/", false, "https://xn--bcher-kva.example/"},
      {"https://d%2Eexample", false, "https://d.example/"},
      {"https://[::ffff:127.0.0.1]", false, "https://[::ffff:7f00:1]/"},
      {"https://[1:0:0:2:0:0:3:4]", false, "https://[1::2:0:0:3:4]/"},
      {"https://[1:0:0:2:0:0:0:3]", false, "https://[1:0:0:2::3]/"},
      {"https://[::]:8443", false, "https://[::]:8443/"},
      {"https://127.1", false, "https://127.0.0.1/"},
      {"https://1.2.3.4.5", false, "bad distribution origin: invalid IPv4 address"},
      {"https://foo.09", false, "bad distribution origin: invalid IPv4 address"},
      {"http://localhost:8080", true, "http://localhost:8080/"},
      {"http://127.0.0.1", true, "http://127.0.0.1/"},
      {"http://[::1]:9000", true, "http://[::1]:9000/"},
      // Parsed to 127.0.0.1 first, so it counts as loopback.
      {"http://0x7f.1:81", true, "http://127.0.0.1:81/"},
      {"http://localhost:8080", false, "distribution origin must be https: http://localhost:8080/"},
      {"http://127.0.0.1:8080", false, "distribution origin must be https: http://127.0.0.1:8080/"},
      {"http://[::1]", false, "distribution origin must be https: http://[::1]/"},
      {"http://127.0.0.2", true, "distribution origin must be https: http://127.0.0.2/"},
      {"http://dist.example.com", true, "distribution origin must be https: http://dist.example.com/"},
      {"https://user@dist.example.com", false,
       "distribution origin must be https: https://user@dist.example.com/"},
      {"https://user:pw@dist.example.com", false,
       "distribution origin must be https: https://user:pw@dist.example.com/"},
      {"ftp://dist.example.com", false, "distribution origin must be https: ftp://dist.example.com/"},
      // The authority is judged on the parsed URL, which always has one for https.
      {"https:dist.example.com", false, "https://dist.example.com/"},
      {"https:/dist.example.com", false, "https://dist.example.com/"},
      {"mailto:someone", false, "distribution origin must be https: mailto:someone"},
      {"dist.example.com", false, "bad distribution origin: relative URL without a base"},
      {"", false, "bad distribution origin: relative URL without a base"},
      {"https://", false, "bad distribution origin: empty host"},
      {"https://dist.example.com:65536", false, "bad distribution origin: invalid port number"},
      {"https://dist.example.com:8x", false, "bad distribution origin: invalid port number"},
      {"https://exa mple.com", false, "bad distribution origin: invalid domain character"},
      {"https://[::1", false, "bad distribution origin: invalid IPv6 address"},
      {"https://256.0.0.1", false, "bad distribution origin: invalid IPv4 address"},
  };
  for (const auto& c : cases) {
    auto client = DistributionClient::create(c.input, c.allow_insecure, "RavnLauncher/0.1.5 (Windows)");
    if (client) {
      EXPECT_EQ(client->origin().href(), c.expected) << c.input;
    } else {
      EXPECT_TRUE(client.error().is<EngineError::UnsafeLocation>()) << c.input;
      EXPECT_EQ(client.error().get<EngineError::UnsafeLocation>()->text, c.expected) << c.input;
    }
  }
}

TEST(DistributionOrigin, RequestUrlsReplacePathQueryAndFragment) {
  auto client = DistributionClient::create("https://Dist.Example.com:8443/base/path?q#frag", false, "ua");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->url("/v1/catalog"), "https://dist.example.com:8443/v1/catalog");
  EXPECT_EQ(client->url("/v1/games/game-a/blobs/00ff"),
            "https://dist.example.com:8443/v1/games/game-a/blobs/00ff");
  // Plain paths are joined as text, the rest parsed: both must give what the parser gives.
  for (const char* path : {"/v1/games/Game_A.x~1/blobs/00ff", "/v1/games/a b/blobs/x", "/v1/./x", "/v1/../x",
                           "/v1/games/../../x", "/v1/x/.", "/v1/.x/..y", "//other.example/x", "/v1/%2e%2e/x",
                           "/v1/x?q#f", "/v1/\\x", "/v1/caf\xc3\xa9", "/v1/x/"}) {
    EXPECT_EQ(client->url(path), http::parse_url(path, &client->origin())->href()) << path;
  }
}

TEST(DistributionOrigin, UserAgentMustBeAHeaderValue) {
  EXPECT_TRUE(DistributionClient::create("https://d.example", false, "RavnLauncher/0.1.5 (Windows)"));
  EXPECT_TRUE(DistributionClient::create("https://d.example", false, "Ravn\tLauncher"));
  for (const std::string& bad : {std::string("Ravn\r\nX-Injected: 1"), std::string("Ravn\0x", 6),
                                 std::string("Ravnl\xc3\xa9"), std::string("Ravn\x7f")}) {
    auto client = DistributionClient::create("https://d.example", false, bad);
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().is<EngineError::Network>()) << client.error().debug();
  }
}

}  // namespace
}  // namespace ravn
