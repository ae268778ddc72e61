#include "launcher/ui/assets/ui_assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>

namespace ravn::ui_assets {
namespace {

namespace fs = std::filesystem;

// The folder the table was generated from, and whether it is the full page build.
const fs::path kSource = RAVN_UI_SOURCE_DIR;
constexpr bool kFullBuild = RAVN_UI_FULL_BUILD;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(UiAssets, EveryFileOfThePageBuildIsInTheTableAndDecompressesToItsBytes) {
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(kSource)) {
    if (e.is_regular_file()) on_disk.insert("/" + e.path().lexically_relative(kSource).generic_string());
  }
  std::set<std::string> in_table;
  for (const Asset& a : all()) {
    SCOPED_TRACE(std::string(a.path));
    in_table.insert(std::string(a.path));
    const std::string bytes = decompress(a);
    EXPECT_EQ(bytes.size(), a.size);
    EXPECT_EQ(bytes, read(kSource / fs::path(std::string(a.path.substr(1)))));
    EXPECT_EQ(a.content_type, content_type_for(a.path));
    EXPECT_EQ(&lookup(a.path), &a);
  }
  EXPECT_EQ(in_table, on_disk);
  EXPECT_TRUE(std::is_sorted(all().begin(), all().end(),
                             [](const Asset& x, const Asset& y) { return x.path < y.path; }));
}

TEST(UiAssets, PathsNotInTheTableAreAnsweredWithTheDocument) {
  const Asset& index = lookup("/index.html");
  ASSERT_EQ(index.path, "/index.html");
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  EXPECT_NE(decompress(index).find("<div id=\"root\">"), std::string::npos);
  for (const char* path : {"", "/", "/game/ember-reach", "/assets", "/assets/", "/index.htm", "/INDEX.HTML",
                           "index.html", "/assets/../index.html", "/%69ndex.html", "/index.html/"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(&lookup(path), &index);
  }
}

TEST(UiAssets, AQueryOrFragmentDoesNotChangeTheFile) {
  for (const Asset& a : all()) {
    const std::string path(a.path);
    EXPECT_EQ(&lookup(path + "?update"), &a);
    EXPECT_EQ(&lookup(path + "#top"), &a);
    EXPECT_EQ(&lookup(path + "?a=1#b"), &a);
  }
}

TEST(UiAssets, ContentTypesByExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-abc.js", "text/javascript; charset=utf-8"},
      {"/assets/index-abc.css", "text/css; charset=utf-8"},
      {"/assets/inter-latin-wght-normal-abc.woff2", "font/woff2"},
      {"/a.svg", "image/svg+xml"},
      {"/a.bin", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(content_type_for(path), type);
  }
}

TEST(UiAssets, TheFullPageBuildHoldsTheDocumentBundleStyleBackendsAndSevenFontSubsets) {
  if (!kFullBuild) GTEST_SKIP() << "built without the npm page build";
  const std::regex expected[] = {
      std::regex("/index\\.html"),
      std::regex("/assets/index-[A-Za-z0-9_-]+\\.js"),
      std::regex("/assets/index-[A-Za-z0-9_-]+\\.css"),
      std::regex("/assets/api-bridge-[A-Za-z0-9_-]+\\.js"),
      std::regex("/assets/api-mock-[A-Za-z0-9_-]+\\.js"),
  };
  ASSERT_EQ(all().size(), 12u);
  for (const auto& re : expected) {
    EXPECT_EQ(std::count_if(all().begin(), all().end(),
                            [&](const Asset& a) { return std::regex_match(std::string(a.path), re); }),
              1);
  }
  for (const char* subset :
       {"latin", "latin-ext", "cyrillic", "cyrillic-ext", "greek", "greek-ext", "vietnamese"}) {
    const std::regex font(std::string("/assets/inter-") + subset + "-wght-normal-[A-Za-z0-9_-]+\\.woff2");
    EXPECT_EQ(std::count_if(all().begin(), all().end(),
                            [&](const Asset& a) { return std::regex_match(std::string(a.path), font); }),
              1)
        << subset;
  }
}

}  // namespace
}  // namespace ravn::ui_assets
