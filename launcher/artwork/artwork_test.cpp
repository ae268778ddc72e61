#include "launcher/artwork/artwork.hpp"

#include <gtest/gtest.h>

#include "platform/fs/fs.hpp"
#include "ravn-core/hash/hash.hpp"
#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/launcher/serving_fixture.hpp"

namespace ravn::launcher {
namespace {

namespace rt = ravn::test;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "image data";

TEST(SniffContentType, Table) {
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"GIF89a...", "image/gif"},
      {kPng, "image/png"},
      {std::string("\xFF\xD8\xFF", 3), "image/jpeg"},
      {"RIFF\x01\x02\x03\x04WEBP", "image/webp"},
      {"RIFF\x01\x02\x03\x04WEB", "application/octet-stream"},
      {std::string("\x89PN", 3), "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [bytes, type] : cases) EXPECT_EQ(sniff_content_type(bytes), type) << bytes;
}

TEST(AssetRequest, ServesAnIntactImageWithItsHeaders) {
  rt::TempDir dir;
  const std::string digest = rt::digest_of(kPng);
  rt::write_file(dir / digest, kPng);
  for (const std::string& path : {"/" + digest, "///" + digest}) {
    AssetResponse r = handle_asset_request(dir.path(), path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kPng);
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"content-type", "image/png"},
                             {"x-content-type-options", "nosniff"},
                             {"cache-control", "max-age=31536000, immutable"}}));
  }
}

TEST(AssetRequest, BadPathsAreNotFound) {
  rt::TempDir dir;
  const std::string digest = rt::digest_of(kPng);
  rt::write_file(dir / digest, kPng);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& path : {upper, "/" + digest.substr(1), "/" + digest + "0", "/" + digest + ".png",
                                  "/../" + digest.substr(3), std::string("/")}) {
    AssetResponse r = handle_asset_request(dir.path(), path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_TRUE(r.body.empty());
    EXPECT_TRUE(r.headers.empty());
  }
}

TEST(AssetRequest, TamperedFileIsDeletedAndALinkIsNotFollowed) {
  rt::TempDir dir;
  const std::string digest = rt::digest_of(kPng);
  rt::write_file(dir / digest, kPng + "changed");
  EXPECT_EQ(handle_asset_request(dir.path(), "/" + digest).status, 404);
  EXPECT_FALSE(platform::link_status(dir / digest));

  rt::write_file(dir / "elsewhere", kPng);
  std::filesystem::create_symlink(dir / "elsewhere", dir / digest);
  EXPECT_EQ(handle_asset_request(dir.path(), "/" + digest).status, 404);
}

class ArtworkCache : public test::ServingFixture {};

TEST_F(ArtworkCache, SizeLimitFailuresAndWhoGainedAnImage) {
  start_serving();
  add_catalog(test::catalog_game("a", "A", {}));
  add_catalog(test::catalog_game("b", "B", {}));
  add_catalog(test::catalog_game("c", "C", {}));
  const std::string a_img = "a image", c_img = "c image";
  serving->serve_asset(a_img);
  serving->serve_asset(c_img);
  auto blob = [](std::string_view content, std::uint64_t size) {
    return BlobRef{sha256_of(content), size, std::nullopt};
  };
  std::vector<ArtworkJob> jobs = {
      {"c", blob(c_img, c_img.size())},      {"b", blob("too big", kMaxArtworkBytes + 1)},  // never requested
      {"b", blob("edge", kMaxArtworkBytes)},  // requested (and not served)
      {"b", blob(a_img, a_img.size() + 1)},   // shorter than listed
      {"a", blob(a_img, a_img.size())},
  };
  sink->clear();
  runtime::ScopedLogCapture logs;
  cache_artwork(*launcher, jobs);
  EXPECT_EQ(serving->asset_requests(),
            (std::vector<std::string>{rt::digest_of(c_img), rt::digest_of("edge"), rt::digest_of(a_img),
                                      rt::digest_of(a_img)}));
  EXPECT_EQ(rt::read_file(config.assets_dir() / rt::digest_of(a_img)), a_img);
  std::vector<std::string> emitted;
  for (const auto& v : sink->games()) emitted.push_back(v.id);
  EXPECT_EQ(emitted, (std::vector<std::string>{"a", "c"}));
  int failed = 0;
  for (const auto& r : logs.records()) failed += r.message == "artwork download failed" ? 1 : 0;
  EXPECT_EQ(failed, 2);
}

}  // namespace
}  // namespace ravn::launcher
