#include "launcher/artwork/artwork.hpp"

#include <gtest/gtest.h>

#include "launcher/cache/cache.hpp"
#include "platform/fs/fs.hpp"
#include "ravn-core/hash/hash.hpp"
#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/base/bounded.hpp"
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

// What the page's request for a cached image meets at its name: only a regular file of its
// own is served, judged by the one open, so nothing there holds the window's thread.
TEST_F(ArtworkCache, AnImageIsServedOnlyFromARegularFileAndNothingThereWaits) {
  start_serving();
  const std::string digest = rt::digest_of(kPng);
  const auto at = config.assets_dir() / digest;
  const auto elsewhere = config.local_dir / "elsewhere";
  const struct {
    const char* name;
    std::function<void()> plant;
    int status;
  } cases[] = {
      {"the image", [&] { rt::write_file(at, kPng); }, 200},
      {"a FIFO", [&] { rt::make_fifo(at); }, 404},
      {"a link to a FIFO",
       [&] {
         rt::make_fifo(elsewhere / "fifo");
         std::filesystem::create_symlink(elsewhere / "fifo", at);
       },
       404},
      {"a link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", at); }, 404},
      {"a sparse file over the limit",
       [&] {
         rt::write_file(at, kPng);
         std::filesystem::resize_file(at, kMaxArtworkBytes + 1);
       },
       404},
      {"a folder", [&] { std::filesystem::create_directories(at / "inside"); }, 404},
      // The cache is the launcher's alone: a link there is not followed even to the image.
      {"a link to the image",
       [&] {
         rt::write_file(elsewhere / "image", kPng);
         std::filesystem::create_symlink(elsewhere / "image", at);
       },
       404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(config.assets_dir());
    c.plant();
    const AssetResponse r =
        rt::finished_or_stop([&] { return serve_artwork(*launcher, "/" + digest); }, c.name);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, kPng);
    }
    std::filesystem::remove_all(at);
    std::filesystem::remove_all(elsewhere);
  }
  // An intact image one byte over the limit is not read either.
  const std::string big = kPng + std::string(kMaxArtworkBytes + 1 - kPng.size(), 'x');
  rt::write_file(config.assets_dir() / rt::digest_of(big), big);
  EXPECT_EQ(serve_artwork(*launcher, "/" + rt::digest_of(big)).status, 404);
}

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

BlobRef blob_of(std::string_view content) {
  return BlobRef{sha256_of(content), content.size(), std::nullopt};
}

// The snapshot's artwork for the one title: what the page is offered.
TEST_F(ArtworkCache, ViewsOfferWhatTheLauncherStoredUntilItRemovesIt) {
  start_serving();
  const std::string icon = kPng + "icon", banner = kPng + "banner";
  VerifiedGame g = test::catalog_game("a", "A", {});
  g.game.doc.artwork.icon = blob_of(icon);
  g.game.doc.artwork.banner = blob_of(banner);
  add_catalog(std::move(g));
  serving->serve_asset(icon);
  serving->serve_asset(banner);
  const auto url = [&](std::string_view content) { return launcher->assets().base + rt::digest_of(content); };
  const auto offered = [&] { return launcher->snapshot().games.at(0).artwork; };
  const std::vector<ArtworkJob> both = {{"a", blob_of(icon)}, {"a", blob_of(banner)}};
  EXPECT_EQ(offered(), ArtworkUrls{});

  cache_artwork(*launcher, both);
  const ArtworkUrls cached{url(icon), url(banner), std::nullopt, std::nullopt};
  EXPECT_EQ(offered(), cached);
  ASSERT_FALSE(sink->games().empty());
  EXPECT_EQ(sink->games().back().artwork, cached);

  // The views read the launcher's record, not the folder: an image deleted behind its back
  // is offered until the page asks for it; a tampered one is deleted when asked for.
  std::filesystem::remove(config.assets_dir() / rt::digest_of(banner));
  rt::write_file(config.assets_dir() / rt::digest_of(icon), kPng + "tampered");
  EXPECT_EQ(offered(), cached);
  EXPECT_EQ(serve_artwork(*launcher, "/" + rt::digest_of(banner)).status, 404);
  EXPECT_EQ(offered(), (ArtworkUrls{url(icon), std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(serve_artwork(*launcher, "/" + rt::digest_of(icon)).status, 404);
  EXPECT_FALSE(platform::link_status(config.assets_dir() / rt::digest_of(icon)));
  EXPECT_EQ(offered(), ArtworkUrls{});

  cache_artwork(*launcher, both);
  EXPECT_EQ(serve_artwork(*launcher, "/" + rt::digest_of(icon)).body, icon);
  EXPECT_EQ(offered(), cached);
  ASSERT_TRUE(clear_cache(*launcher));
  EXPECT_EQ(offered(), ArtworkUrls{});
  EXPECT_EQ(sink->snapshots().back().games.at(0).artwork, ArtworkUrls{});
}

TEST_F(ArtworkCache, StartFindsTheCachedRegularFiles) {
  start_serving();
  add_title("a", test::installed_state("a", "B1", "1.0.0", "stable"));
  const std::string icon = "icon", banner = "banner", background = "background", logo = "logo";
  launcher->with_state([&](LauncherState& s) {
    Registration reg = *s.registrations.find("a");
    reg.artwork = Artwork{blob_of(icon), blob_of(banner), blob_of(background), blob_of(logo)};
    ASSERT_TRUE(write_registration(s.registrations, reg));
  });
  const auto assets = config.assets_dir();
  rt::write_file(assets / rt::digest_of(icon), icon);
  std::filesystem::create_symlink(assets / rt::digest_of(icon), assets / rt::digest_of(banner));
  std::filesystem::create_directories(assets / rt::digest_of(background));
  // No file for the logo; a link or a folder is not an image of the cache.
  start_serving();
  EXPECT_EQ(
      launcher->snapshot().games.at(0).artwork,
      (ArtworkUrls{launcher->assets().base + rt::digest_of(icon), std::nullopt, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace ravn::launcher
