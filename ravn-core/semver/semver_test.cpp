#include "ravn-core/semver/semver.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ravn {
namespace {

Version v(std::string_view text) {
  auto r = Version::parse(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? *r : *Version::parse("0.0.0");
}

TEST(Version, ParsesAndKeepsItsText) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  };
  const std::vector<Case> cases = {
      {"0.0.0", 0, 0, 0, "", ""},
      {"1.2.3", 1, 2, 3, "", ""},
      {"10.20.30", 10, 20, 30, "", ""},
      {"1.0.0-alpha", 1, 0, 0, "alpha", ""},
      {"1.0.0-alpha.1", 1, 0, 0, "alpha.1", ""},
      {"1.0.0-0.3.7", 1, 0, 0, "0.3.7", ""},
      {"1.0.0-x.7.z.92", 1, 0, 0, "x.7.z.92", ""},
      {"1.0.0-x-y-z.--", 1, 0, 0, "x-y-z.--", ""},
      {"1.0.0-0a.00a", 1, 0, 0, "0a.00a", ""},  // leading zeros are fine when not numeric
      {"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
      {"1.0.0+007.exp-sha.5114f85", 1, 0, 0, "", "007.exp-sha.5114f85"},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, "beta", "exp.sha.5114f85"},
      {"1.0.0-rc.1+build-1", 1, 0, 0, "rc.1", "build-1"},
      {"1.0.0+a-b", 1, 0, 0, "", "a-b"},
      {"18446744073709551615.18446744073709551615.18446744073709551615", UINT64_MAX, UINT64_MAX, UINT64_MAX,
       "", ""},
      {"1.0.0-99999999999999999999999", 1, 0, 0, "99999999999999999999999", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Version::parse(c.text);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->major(), c.major);
    EXPECT_EQ(r->minor(), c.minor);
    EXPECT_EQ(r->patch(), c.patch);
    EXPECT_EQ(r->pre(), c.pre);
    EXPECT_EQ(r->build(), c.build);
    EXPECT_EQ(r->str(), c.text);
  }
}

TEST(Version, RefusesWhatIsNotASemanticVersion) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"", "empty text"},
      {"1", "expected major.minor.patch"},
      {"1.2", "expected major.minor.patch"},
      {"1.2.3.4", "expected major.minor.patch"},
      {"v1.2.3", "major number must be decimal digits"},
      {" 1.2.3", "major number must be decimal digits"},
      {"1.2.3 ", "patch number must be decimal digits"},
      {"01.2.3", "major number has a leading zero"},
      {"1.02.3", "minor number has a leading zero"},
      {"1.2.03", "patch number has a leading zero"},
      {"1..3", "empty minor number"},
      {"1.2.", "empty patch number"},
      {".2.3", "empty major number"},
      {"-1.2.3", "expected major.minor.patch"},
      {"1.2.-3", "empty patch number"},
      {"18446744073709551616.0.0", "major number is too large"},
      {"0.0.99999999999999999999", "patch number is too large"},
      {"1.2.3-", "empty pre-release"},
      {"1.2.3+", "empty build metadata"},
      {"1.2.3-+b", "empty pre-release"},
      {"1.2.3-a..b", "empty identifier in pre-release"},
      {"1.2.3-a.", "empty identifier in pre-release"},
      {"1.2.3-01", "numeric pre-release identifier has a leading zero"},
      {"1.2.3-rc.00", "numeric pre-release identifier has a leading zero"},
      {"1.2.3-rc_1", "pre-release identifiers may hold only ASCII letters, digits and '-'"},
      {"1.2.3-r\xC3\xA9", "pre-release identifiers may hold only ASCII letters, digits and '-'"},
      {"1.2.3+a..b", "empty identifier in build metadata"},
      {"1.2.3+a+b", "build metadata identifiers may hold only ASCII letters, digits and '-'"},
      {"1.2.3+a b", "build metadata identifiers may hold only ASCII letters, digits and '-'"},
      {"１.2.3", "major number must be decimal digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = Version::parse(c.text);
    ASSERT_FALSE(r.has_value()) << r->str();
    EXPECT_EQ(r.error(), std::string("invalid semantic version: ") + c.message);
  }
}

// Each list is strictly ascending in the launcher's version order.
TEST(Version, TotalOrder) {
  const std::vector<std::vector<const char*>> chains = {
      // numbers compare as numbers, major first
      {"0.0.1", "0.1.0", "0.9.9", "0.10.0", "1.2.0", "1.10.0", "2.0.0", "18446744073709551615.0.0"},
      // Semantic Versioning 2.0.0's own precedence example
      {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11",
       "1.0.0-rc.1", "1.0.0"},
      {"1.0.0-alpha.9", "1.0.0-alpha.10"},
      {"1.0.0-9", "1.0.0-10", "1.0.0-99999999999999999999", "1.0.0-100000000000000000000", "1.0.0-A",
       "1.0.0-a"},
      // build metadata as the last tie-break, none lowest
      {"1.0.0", "1.0.0+5"},
      {"1.0.0+9", "1.0.0+10"},
      {"1.0.0+b10", "1.0.0+b9"},
      {"1.0.0+7", "1.0.0+07", "1.0.0+007", "1.0.0+8"},
      {"1.0.0+99", "1.0.0+a", "1.0.0+a.1", "1.0.0+a.b", "1.0.0+ab"},
      {"1.0.0+0", "1.0.0+0.0", "1.0.0+1"},
      {"1.0.0-rc.1", "1.0.0-rc.1+b", "1.0.0", "1.0.0+a", "1.0.1-0"},
  };
  for (const auto& chain : chains) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      for (std::size_t j = 0; j < chain.size(); ++j) {
        SCOPED_TRACE(std::string(chain[i]) + " vs " + chain[j]);
        const Version a = v(chain[i]);
        const Version b = v(chain[j]);
        EXPECT_EQ(a <=> b, i <=> j);
        EXPECT_EQ(a == b, i == j);
      }
    }
  }
}

TEST(Version, EqualOnlyWhenAllPartsAreEqual) {
  EXPECT_EQ(v("1.0.0-rc.1+b.2") <=> v("1.0.0-rc.1+b.2"), std::strong_ordering::equal);
  EXPECT_EQ(v("1.0.0+5"), v("1.0.0+5"));
  EXPECT_NE(v("1.0.0+5"), v("1.0.0+05"));
  EXPECT_NE(v("1.0.0"), v("1.0.0+0"));
}

TEST(Version, JsonReadingAndWriting) {
  auto ok = json::read_document<Version>("\"1.0.0-rc.1+build.7\"");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->str(), "1.0.0-rc.1+build.7");

  auto bad = json::read_document<Version>("\"v1.0.0\"");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid semantic version: major number must be decimal digits");

  auto number = json::read_document<Version>("1.0");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().message, "invalid type: floating point `1.0`, expected a string");

  nlohmann::ordered_json j = {{"version", *ok}};
  EXPECT_EQ(j.dump(), "{\"version\":\"1.0.0-rc.1+build.7\"}");
}

}  // namespace
}  // namespace ravn
