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
      {"https://dist.example.com:8443/base/./x/../y?q=1#f", false, "https://dist.example.com:8443/base/y?q=1#f"},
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
      {"http://127.0.0.2", true, "distribution origin must be https: http://127.0.0.2/"},
      {"http://dist.example.com", true, "distribution origin must be https: http://dist.example.com/"},
      {"https://user@dist.example.com", false, "distribution origin must be https: https://user@dist.example.com/"},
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
  EXPECT_EQ(client->url("/v1/games/game-a/blobs/00ff"), "https://dist.example.com:8443/v1/games/game-a/blobs/00ff");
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

struct OriginPair {
  std::string a, b;
  bool same;
};

TEST(SameOrigin, ComparesSchemeHostAndEffectivePort) {
  const OriginPair cases[] = {
      {"https://d.example/", "https://d.example:443/other?x#y", true},
      {"https://d.example/", "https://user:pw@d.example/", true},
      {"http://d.example/", "http://d.example:80/", true},
      {"https://d.example/", "http://d.example/", false},
      {"https://d.example/", "http://d.example:443/", false},
      {"https://d.example/", "https://cdn.d.example/", false},
      {"https://d.example/", "https://d.example:8443/", false},
      {"https://D.EXAMPLE/", "https://d.example/", true},
      {"foo:opaque", "foo:other", true},
  };
  for (const auto& c : cases) {
    auto a = http::parse_url(c.a), b = http::parse_url(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(http::same_origin(*a, *b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(http::same_origin(*b, *a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(RedirectPolicy, FollowsFourSameOriginRedirectsOnly) {
  auto origin = *http::parse_url("https://d.example/");
  auto same = *http::parse_url("https://d.example:443/v1/elsewhere");
  auto other = *http::parse_url("https://cdn.d.example/v1/catalog");
  auto plain = *http::parse_url("http://d.example/v1/catalog");
  for (std::size_t n = 1; n <= 4; ++n) EXPECT_EQ(http::redirect_policy(origin, same, n), std::nullopt) << n;
  EXPECT_EQ(http::redirect_policy(origin, same, 5), "too many redirects");
  EXPECT_EQ(http::redirect_policy(origin, other, 5), "too many redirects");
  EXPECT_EQ(http::redirect_policy(origin, other, 1), "redirect to another origin refused");
  EXPECT_EQ(http::redirect_policy(origin, plain, 1), "redirect to another origin refused");
}

TEST(ParseUrl, ResolvesReferencesAgainstABase) {
  auto base = *http::parse_url("https://d.example/a/b?q#f");
  const std::pair<std::string, std::string> cases[] = {
      {"c", "https://d.example/a/c"},
      {"/x/y", "https://d.example/x/y"},
      {"\\x", "https://d.example/x"},
      {"//other.example/y", "https://other.example/y"},
      {"?z", "https://d.example/a/b?z"},
      {"#g", "https://d.example/a/b?q#g"},
      {"../../../c", "https://d.example/c"},
      {"http://d.example/p", "http://d.example/p"},
      {"https:p", "https://d.example/a/p"},
      {"/a b", "https://d.example/a%20b"},
  };
  for (const auto& [ref, expected] : cases) {
    auto url = http::parse_url(ref, &base);
    ASSERT_TRUE(url) << ref << ": " << url.error();
    EXPECT_EQ(url->href(), expected) << ref;
  }
}

}  // namespace
}  // namespace ravn

namespace ravn {
namespace {

// Arbitrary input never breaks the parser, and a parsed URL's text form parses back to
// itself.
TEST(ParseUrl, AnyInputParsesOrFailsAndTextFormsAreStable) {
  const std::string alphabet = "httpsHTTPS:/\\?#@[]%.0123456789abcxyz-_~ \t\x01\x7f\xc3\xa9\xff";
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  auto base = *http::parse_url("https://d.example/a/b");
  for (int i = 0; i < 20000; ++i) {
    std::string input = i % 2 ? "https://" : "";
    std::size_t length = next() % 24;
    for (std::size_t k = 0; k < length; ++k) input += alphabet[next() % alphabet.size()];
    const http::Url* bases[] = {nullptr, &base};
    for (const http::Url* b : bases) {
      auto url = http::parse_url(input, b);
      if (!url) continue;
      auto again = http::parse_url(url->href());
      ASSERT_TRUE(again) << input << " -> " << url->href() << ": " << again.error();
      EXPECT_EQ(again->href(), url->href()) << input;
    }
  }
}

}  // namespace
}  // namespace ravn
