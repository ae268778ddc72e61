#include "launcher/updater/feed.hpp"

#include <gtest/gtest.h>

namespace ravn::launcher {
namespace {

const Version kRunning = Version::parse("0.1.5").value();

TEST(UpdateFeed, VersionsPlatformsAndForms) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;               // non-empty: a failed check starting with this
    std::optional<std::string> url;  // the offered package address; none: no update
  };
  const std::string entry = R"({"url":"https://d/launcher/releases/a.exe","signature":"S"})";
  const Case cases[] = {
      {"newer", R"({"version":"0.2.0","platforms":{"windows-x86_64-nsis":)" + entry + "}}", "",
       "https://d/launcher/releases/a.exe"},
      {"equal", R"({"version":"0.1.5","platforms":{"windows-x86_64-nsis":)" + entry + "}}", "", std::nullopt},
      {"older", R"({"version":"0.1.4","url":"u","signature":"s"})", "", std::nullopt},
      {"leading v", R"({"version":"vv0.1.6","url":"https://d/launcher/releases/b.exe","signature":"s"})", "",
       "https://d/launcher/releases/b.exe"},
      {"pre-release of the next", R"({"version":"0.1.6-beta.1","url":"u","signature":"s"})", "", "u"},
      {"pre-release of the running", R"({"version":"0.1.5-rc.1","url":"u","signature":"s"})", "",
       std::nullopt},
      {"nsis key first",
       R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"plain","signature":"s"},"windows-x86_64-nsis":{"url":"nsis","signature":"s"}}})",
       "", "nsis"},
      {"plain windows key",
       R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"plain","signature":"s"}}})", "", "plain"},
      {"platforms without ours",
       R"({"version":"0.2.0","platforms":{"linux-x86_64":{"url":"l","signature":"s"}}})",
       "update feed has no entry for this platform", std::nullopt},
      {"platforms win over top level",
       R"({"version":"0.2.0","url":"top","signature":"s","platforms":{"windows-x86_64":{"url":"p","signature":"s"}}})",
       "", "p"},
      {"no address", R"({"version":"0.2.0","url":"u"})", "update feed has no package address", std::nullopt},
      {"no address, older", R"({"version":"0.0.1"})", "update feed has no package address", std::nullopt},
      {"entry without signature", R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"p"}}})",
       "update feed is not valid: ", std::nullopt},
      {"no version", R"({"url":"u","signature":"s"})", "update feed is not valid: ", std::nullopt},
      {"not semver", R"({"version":"0.2","url":"u","signature":"s"})",
       "update feed version is not a semantic version: ", std::nullopt},
      {"not an object", R"(["0.2.0","u","s"])", "update feed is not valid: ", std::nullopt},
      {"not JSON", "<html>", "update feed is not valid: ", std::nullopt},
      {"unknown members and notes",
       R"({"version":"0.2.0","notes":"n","pub_date":"2026-01-01T00:00:00Z","extra":[1],"url":"u","signature":"s"})",
       "", "u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_update_feed(c.body, kRunning);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->has_value(), c.url.has_value());
    if (c.url) {
      EXPECT_EQ((*r)->url, *c.url);
    }
  }
}

TEST(UpdateFeed, OfferCarriesVersionNotesAndSignature) {
  auto r = read_update_feed(R"({"version":"v0.2.0","notes":"Fixes","url":"u","signature":"sig"})", kRunning);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(
      **r,
      (UpdateOffer{
          .version = "v0.2.0", .notes = "Fixes", .pub_date = std::nullopt, .url = "u", .signature = "sig"}));
}

TEST(UpdateUrl, ManifestUrlAndPackageAddressRule) {
  const http::Url manifest = update_manifest_url("https://dist.example.com");
  EXPECT_EQ(manifest.href(), "https://dist.example.com/launcher/latest.json");
  struct Case {
    std::string url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://dist.example.com/launcher/releases/RavnLauncher_0.2.0_x64-setup.exe", true},
      {"https://dist.example.com:443/launcher/releases/a.exe", true},
      {"https://DIST.example.com/launcher/releases/a.exe", true},
      {"https://dist.example.com/launcher/releases/a.exe#part", true},
      {"https://other.example.com/launcher/releases/a.exe", false},
      {"https://dist.example.com:8443/launcher/releases/a.exe", false},
      {"http://dist.example.com/launcher/releases/a.exe", false},
      {"https://dist.example.com/launcher/a.exe", false},
      {"https://dist.example.com/launcher/releases", false},
      {"https://dist.example.com/launcher/releases/../../v1/a.exe", false},
      {"https://dist.example.com/launcher/releases/a..exe", false},
      {"https://dist.example.com/launcher/releases/%2e%2e/%2e%2e/a.exe", false},
      {"https://dist.example.com/launcher/releases/%2e%2e%2f%2e%2e%2fa.exe", false},
      {"https://dist.example.com/launcher/releases/a%20b.exe", false},
      {"https://dist.example.com/launcher/releases/a.exe?x=1", false},
      {"https://dist.example.com/launcher/releases/a.exe?", false},
      {"https://user@dist.example.com/launcher/releases/a.exe", false},
      {"/launcher/releases/a.exe", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = check_update_url(c.url, manifest);
    EXPECT_EQ(r.has_value(), c.accepted);
    if (!r) {
      EXPECT_EQ(r.error().code, "update_rejected");
      EXPECT_EQ(r.error().message, "The launcher update points to an unexpected location and was ignored.");
    }
  }
}

}  // namespace
}  // namespace ravn::launcher
