#include "launcher/registry/registry.hpp"

#include <gtest/gtest.h>

#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/base/temp_dir.hpp"

namespace ravn::launcher {
namespace {

using ravn::test::read_file;
using ravn::test::TempDir;
using ravn::test::write_file;

const std::string kHex(64, 'a');

std::string blob(std::string_view extra = "") {
  return R"({"sha256":")" + kHex + R"(","size":7)" + std::string(extra) + "}";
}

TEST(RegistrationReader, Table) {
  const std::string base = R"("gameId":"alpha","root":"/g/alpha","channel":"stable")";
  const std::tuple<std::string, bool> cases[] = {
      {"{" + base + "}", true},
      {"{" + base + R"(,"extra":{"x":1})" + "}", true},
      {"{" + base + R"(,"artwork":{})" + "}", true},
      {"{" + base + R"(,"artwork":{"icon":null,"banner":)" + blob() + R"(,"background":null,"logo":null})" +
           "}",
       true},
      {"{" + base + R"(,"artwork":{"logo":)" + blob(R"(,"media_type":null)") + "}}", true},
      {"{" + base + R"(,"artwork":null)" + "}", false},
      {"{" + base + R"(,"artwork":{"thumbnail":null})" + "}", false},
      {"{" + base + R"(,"artwork":{"icon":null,"icon":null})" + "}", false},
      {"{" + base + R"(,"artwork":{"icon":{"sha256":")" + kHex + R"("}})" + "}", false},
      {"{" + base + R"(,"artwork":{"icon":{"sha256":")" + std::string(63, 'a') + R"(","size":1}})" + "}",
       false},
      {"{" + base + R"(,"artwork":{"icon":{"sha256":")" + std::string(64, 'A') + R"(","size":1}})" + "}",
       false},
      {"{" + base + R"(,"artwork":{"icon":)" + blob(R"(,"kind":"x")") + "}}", false},
      {"{" + base + R"(,"autoUpdate":null)" + "}", true},
      {"{" + base + R"(,"autoUpdate":"true")" + "}", false},
      {"{" + base + R"(,"category":"software")" + "}", true},
      {"{" + base + R"(,"category":"Game")" + "}", false},
      {"{" + base + R"(,"category":"tool")" + "}", false},
      {"{" + base + R"(,"shortcuts":["/d/a.desktop"])" + "}", true},
      {"{" + base + R"(,"shortcuts":[1])" + "}", false},
      {"{" + base + R"(,"gameId":"beta")" + "}", false},
      {R"({"gameId":"alpha","channel":"stable"})", false},
      {R"(["alpha","/g/alpha","stable",true,"Alpha",{},"software",[]])", true},
      {R"(["alpha","/g/alpha","stable"])", true},
      {R"(["alpha","/g/alpha"])", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    auto got = parse_registration(text);
    EXPECT_EQ(got.has_value(), ok) << (got ? "" : got.error().full());
  }
  auto defaults = parse_registration("{" + base + "}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->name, "");
  EXPECT_TRUE(defaults->artwork.empty());
  EXPECT_EQ(defaults->category, Category::Game);
  EXPECT_FALSE(defaults->auto_update);
  EXPECT_TRUE(defaults->shortcuts.empty());
}

TEST(RegistrationFile, WrittenFormHoldsOnlyPresentImages) {
  TempDir dir;
  RegistrationStore store{dir / "games", {}};
  Registration r{"alpha", "/g/alpha", "stable",           std::nullopt,
                 "Alpha", {},         Category::Software, {"/d/alpha.desktop"}};
  r.artwork.banner = BlobRef{*Sha256Hex::parse(kHex), 7, std::nullopt};
  ASSERT_TRUE(write_registration(store, r));
  EXPECT_EQ(read_file(dir / "games" / "alpha.json"),
            "{\n  \"gameId\": \"alpha\",\n  \"root\": \"/g/alpha\",\n  \"channel\": \"stable\",\n"
            "  \"autoUpdate\": null,\n  \"name\": \"Alpha\",\n  \"artwork\": {\n    \"banner\": {\n"
            "      \"sha256\": \"" +
                kHex +
                "\",\n      \"size\": 7\n    }\n  },\n  \"category\": \"software\",\n"
                "  \"shortcuts\": [\n    \"/d/alpha.desktop\"\n  ]\n}");
  ASSERT_EQ(store.entries.count("alpha"), 1U);
  auto back = parse_registration(read_file(dir / "games" / "alpha.json"));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

TEST(RegistrationFile, IdsThatAreNotIdentifiersNeverReachTheDisk) {
  TempDir dir;
  RegistrationStore store{dir / "games", {}};
  for (std::string bad : {"../escape", "Upper", "a/b", ""}) {
    SCOPED_TRACE(bad);
    auto w = write_registration(store, Registration{bad, "/g", "stable", {}, {}, {}, {}, {}});
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().is<EngineError::Core>());
    EXPECT_FALSE(remove_registration(store, bad));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.json"));
  EXPECT_TRUE(store.entries.empty());
}

TEST(RegistrationFile, RemoveOfAMissingFileSucceedsAndDropsTheEntry) {
  TempDir dir;
  RegistrationStore store{dir / "games", {}};
  ASSERT_TRUE(write_registration(store, Registration{"alpha", "/g", "stable", {}, {}, {}, {}, {}}));
  std::filesystem::remove(dir / "games" / "alpha.json");
  EXPECT_TRUE(remove_registration(store, "alpha"));
  EXPECT_TRUE(store.entries.empty());
}

TEST(LoadRegistrations, NamesIdsAndUnreadableFiles) {
  TempDir dir;
  const auto games = dir / "games";
  const auto reg = [](std::string_view id, std::string_view root) {
    return R"({"gameId":")" + std::string(id) + R"(","root":")" + std::string(root) +
           R"(","channel":"stable"})";
  };
  write_file(games / "other.json", reg("alpha", "/from-other"));
  write_file(games / "alpha.json", reg("alpha", "/from-alpha"));
  write_file(games / "zeta.json", reg("alpha", "/from-zeta"));  // listed later, but not named after the id
  write_file(games / "b1.json", reg("beta", "/b1"));
  write_file(games / "b2.json", reg("beta", "/b2"));  // neither is named beta.json: the later wins
  write_file(games / "gamma.JSON", reg("gamma", "/x"));
  write_file(games / "gamma.json.bak", reg("gamma", "/x"));
  write_file(games / ".json", reg("gamma", "/x"));
  write_file(games / "delta.json", reg("Delta_1", "/x"));
  write_file(games / "broken.json", R"({"gameId":"broken","channel":"stable"})");
  std::filesystem::create_directories(games / "dir.json");
  runtime::ScopedLogCapture logs;
  RegistrationStore store = load_registrations(games);
  ASSERT_EQ(store.entries.size(), 2U);
  EXPECT_EQ(store.entries.at("alpha").root, "/from-alpha");
  EXPECT_EQ(store.entries.at("beta").root, "/b2");
  auto warns = logs.records(runtime::LogLevel::Warn, kRegistryLogTarget, "ignoring unreadable registration");
  ASSERT_EQ(warns.size(), 1U);
  EXPECT_EQ(warns[0].fields["path"], (games / "broken.json").string());
  EXPECT_NE(warns[0].fields["error"].get<std::string>().find("missing field `root`"), std::string::npos);
  EXPECT_TRUE(load_registrations(dir / "nowhere").entries.empty());
}

TEST(SyncRegistrations, OnlyChangedCopiesInIdOrder) {
  RegistrationStore store;
  store.entries["a"] = Registration{"a", "/a", "stable", {}, "Old", {}, Category::Game, {}};
  store.entries["b"] = Registration{"b", "/b", "stable", {}, "Same", {}, Category::Game, {}};
  store.entries["c"] = Registration{"c", "/c", "stable", {}, "Gone", {}, Category::Game, {}};
  std::map<std::string, VerifiedGame, std::less<>> games;
  games["a"].game.doc.name = "New";
  games["b"].game.doc.name = "Same";
  games["b"].game.doc.category = Category::Software;
  auto out = sync_registrations(store, games);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0].game_id, "a");
  EXPECT_EQ(out[0].name, "New");
  EXPECT_EQ(out[1].category, Category::Software);
  store.entries["a"] = out[0];
  store.entries["b"] = out[1];
  EXPECT_TRUE(sync_registrations(store, games).empty());
}

}  // namespace
}  // namespace ravn::launcher
