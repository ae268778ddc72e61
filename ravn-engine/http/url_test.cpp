#include "ravn-engine/http/url.hpp"

#include <gtest/gtest.h>

namespace ravn {
namespace {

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
      {"c", "https://d.example/a/c"},        {"/x/y", "https://d.example/x/y"},
      {"\\x", "https://d.example/x"},        {"//other.example/y", "https://other.example/y"},
      {"?z", "https://d.example/a/b?z"},     {"#g", "https://d.example/a/b?q#g"},
      {"../../../c", "https://d.example/c"}, {"http://d.example/p", "http://d.example/p"},
      {"https:p", "https://d.example/a/p"},  {"/a b", "https://d.example/a%20b"},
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
