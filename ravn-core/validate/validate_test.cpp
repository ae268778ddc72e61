#include "ravn-core/validate/validate.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "testsupport/base/text.hpp"

namespace ravn {
namespace {

using test::repeat;

const Sha256Hex kDigest = Sha256Hex::parse(std::string(64, 'a')).value();
const DateTime kTime = DateTime::parse("2026-01-02T03:04:05+02:00").value();
const Version kVersion = Version::parse("1.2.3").value();
const std::string kBuild = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

// Small builders of documents that pass every rule; each case changes one thing.
GameDoc game_doc() {
  return GameDoc{.schema_version = 1,
                 .kind = DocKind::Game,
                 .game_id = "space-game",
                 .generation = 0,
                 .seq = 1,
                 .published_at = kTime,
                 .category = Category::Game,
                 .name = "Space Game",
                 .tagline = "",
                 .description = "",
                 .developer = "",
                 .artwork = {},
                 .links = {{"Home", "https://example.test/"}},
                 .announcements = {}};
}

ChannelDoc channel_doc() {
  return ChannelDoc{.schema_version = 1,
                    .kind = DocKind::Channel,
                    .game_id = "space-game",
                    .generation = 0,
                    .channel = "stable",
                    .seq = 0,
                    .published_at = kTime,
                    .display_name = "Stable",
                    .description = "",
                    .artwork = std::nullopt,
                    .announcements = {}};
}

PointerDoc pointer_doc() {
  return PointerDoc{.schema_version = 1,
                    .kind = DocKind::Pointer,
                    .game_id = "space-game",
                    .generation = 0,
                    .channel = "stable",
                    .seq = 1,
                    .published_at = kTime,
                    .build_id = kBuild,
                    .version = kVersion,
                    .manifest_sha256 = kDigest,
                    .manifest_size = 100,
                    .rollback = false,
                    .previous_build_id = std::nullopt};
}

FileEntry file(std::string path, std::uint64_t size) { return FileEntry{std::move(path), size, kDigest}; }

ReleaseManifest manifest() {
  return ReleaseManifest{.schema_version = 1,
                         .kind = DocKind::Release,
                         .game_id = "space-game",
                         .published_at = kTime,
                         .build_id = kBuild,
                         .version = kVersion,
                         .platform = "windows-x64",
                         .executable = "bin/Game.exe",
                         .launch_args = {"--fullscreen"},
                         .files = {file("bin/Game.exe", 10), file("data/level1.pak", 2)},
                         .total_size = 12,
                         .notes = std::nullopt,
                         .artwork = std::nullopt,
                         .min_launcher_version = kVersion};
}

Announcement announcement(std::string title, std::string body) {
  return Announcement{"n1", std::move(title), std::move(body), kTime};
}

// A CoreResult<void> as text: "ok", or the error's debug form, so a table mismatch shows
// field and reason at once.
std::string outcome(const CoreResult<void>& r) { return r ? "ok" : r.error().debug(); }
std::string fails(std::string_view field, std::string_view reason) {
  return CoreError::invalid(field, reason).debug();
}

template <class Doc>
struct DocCase {
  std::string name;
  std::function<void(Doc&)> change;
  std::string expected;  // outcome()
};

template <class Doc>
void run_cases(Doc (*make)(), const std::vector<DocCase<Doc>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc = make();
    c.change(doc);
    EXPECT_EQ(outcome(validate(doc)), c.expected);
  }
}

TEST(Identifier, Rules) {
  for (const std::string& ok :
       std::vector<std::string>{"abc", "a-b", "a--b", "0", "9lives", std::string(48, 'z')}) {
    EXPECT_TRUE(validate_identifier("game_id", ok)) << ok;
  }
  for (const std::string& bad :
       std::vector<std::string>{"", "-abc", "abc-", "-", "Abc", "a_b", "a.b", "a b", "\u00e9t\u00e9",
                                std::string(49, 'z'), std::string("a\0b", 3), std::string("a\xff")}) {
    SCOPED_TRACE(ravn::quote_untrusted(bad));
    EXPECT_EQ(outcome(validate_identifier("channel", bad)),
              fails("channel", ravn::quote_untrusted(bad) + " is not a valid identifier"));
  }
  EXPECT_EQ(validate_identifier("game_id", "Abc").error().display(),
            "invalid game_id: \"Abc\" is not a valid identifier");
}

TEST(Ulid, Rules) {
  for (const std::string& ok : std::vector<std::string>{
           "01ARZ3NDEKTSV4RRFFQ69G5FAV", "7ZZZZZZZZZZZZZZZZZZZZZZZZZ", "00000000000000000000000000"}) {
    EXPECT_TRUE(validate_ulid(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{
           "8ZZZZZZZZZZZZZZZZZZZZZZZZZ", "01arz3ndektsv4rrffq69g5fav", "01ARZ3NDEKTSV4RRFFQ69G5FAI",
           "01ARZ3NDEKTSV4RRFFQ69G5FAL", "01ARZ3NDEKTSV4RRFFQ69G5FAO", "01ARZ3NDEKTSV4RRFFQ69G5FAU",
           "01ARZ3NDEKTSV4RRFFQ69G5FA", "01ARZ3NDEKTSV4RRFFQ69G5FAVV", "", "01ARZ3NDEKTSV4RRFFQ69G5FA\n"}) {
    SCOPED_TRACE(ravn::quote_untrusted(bad));
    EXPECT_EQ(outcome(validate_ulid(bad)), fails("build_id", ravn::quote_untrusted(bad) + " is not a ULID"));
  }
}

TEST(LinkUrl, Rules) {
  const std::string https_only = fails("url", "links must use https://");
  auto unacceptable = [](std::string_view u) {
    return fails("url", ravn::quote_untrusted(u) + " is not an acceptable link");
  };
  const std::string at_limit = "https://example.test/" + std::string(2048 - 21, 'x');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.test", "ok"},
      {"https://example.test/path?q=1#frag", "ok"},
      {"HTTPS://Example.test/", "ok"},
      {"HtTpS://example.test/", "ok"},
      {"https://example.test:8443/x", "ok"},
      {"https://example.test/user@host", "ok"},
      {"https://example.test?mail=a@b", "ok"},
      {"https://example.test/caf\u00e9", "ok"},
      {at_limit, "ok"},
      {at_limit + "x", unacceptable(at_limit + "x")},
      {"http://example.test/", https_only},
      {"ftp://example.test/", https_only},
      {"https:/example.test/", https_only},
      {"", https_only},
      {" https://example.test/", https_only},
      {"https://", unacceptable("https://")},
      {"https:///x", unacceptable("https:///x")},
      {"https://?q", unacceptable("https://?q")},
      {"https://#f", unacceptable("https://#f")},
      {"https://user@example.test/", unacceptable("https://user@example.test/")},
      {"https://@", unacceptable("https://@")},
      {"https://example.test/a b", unacceptable("https://example.test/a b")},
      {"https://example.test/a\u3000b", unacceptable("https://example.test/a\u3000b")},
      {"https://example.test/\u0085", unacceptable("https://example.test/\u0085")},
      {"https://example.test/\t", unacceptable("https://example.test/\t")},
      {"HTTPS://EXAMPLE.TEST/\n", unacceptable("HTTPS://EXAMPLE.TEST/\n")},  // shown as received
  };
  for (const auto& [url, want] : cases) {
    SCOPED_TRACE(ravn::quote_untrusted(url));
    EXPECT_EQ(outcome(validate_link_url(url)), want);
  }
  EXPECT_EQ(at_limit.size(), 2048u);
}

TEST(LaunchArgs, Rules) {
  using Args = std::vector<std::string>;
  const std::string too_many = fails("launch_args", "too many arguments");
  const std::string too_long = fails("launch_args", "argument too long");
  const std::string control = fails("launch_args", "control characters are not allowed");
  const std::vector<std::pair<Args, std::string>> cases = {
      {{}, "ok"},
      {{""}, "ok"},
      {Args(32, "-x"), "ok"},
      {Args(33, "-x"), too_many},
      {Args(33, std::string("\t")), too_many},  // the count comes first
      {{std::string(512, 'a')}, "ok"},
      {{repeat("\u00e9", 512)}, "ok"},  // counted in characters, not bytes
      {{std::string(513, 'a')}, too_long},
      {{std::string(513, '\n')}, too_long},  // length before control characters
      {{"--name=a b\u00a0c"}, "ok"},
      {{"a\tb"}, control},
      {{"a\u0085"}, control},
      {{"\x7f"}, control},
      {{"\u009f"}, control},
      {{"\u00a0"}, "ok"},
      {{std::string("\0", 1)}, control},
      {{"ok", "\r", std::string(600, 'a')}, control},  // the first bad argument decides
  };
  for (const auto& [args, want] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    EXPECT_EQ(outcome(validate_launch_args(args)), want);
  }
}

TEST(Announcements, Rules) {
  using List = std::vector<Announcement>;
  const std::string ok_title = repeat("\u00e9", 200);
  const std::vector<std::pair<List, std::string>> cases = {
      {{}, "ok"},
      {List(50, announcement("t", "b")), "ok"},
      {List(51, announcement("t", "b")), fails("announcements", "too many")},
      {List(51, announcement(std::string(201, 't'), "b")), fails("announcements", "too many")},
      {{announcement(ok_title, std::string(20000, 'b'))}, "ok"},
      {{announcement(ok_title + "x", "b")}, fails("announcement.title", "too long")},
      {{announcement("t", std::string(20001, 'b'))}, fails("announcement.body", "too long")},
      {{announcement(std::string(201, 't'), std::string(20001, 'b'))},
       fails("announcement.title", "too long")},
      {{announcement("t", std::string(20001, 'b')), announcement(std::string(201, 't'), "b")},
       fails("announcement.body", "too long")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcome(validate_announcements(cases[i].first)), cases[i].second);
  }
}

TEST(Header, VersionThenKindThenGameId) {
  EXPECT_TRUE(validate_header(1, DocKind::Game, DocKind::Game, "abc"));
  EXPECT_EQ(outcome(validate_header(2, DocKind::Channel, DocKind::Game, "Bad")),
            fails("schema_version", "unsupported version 2"));
  EXPECT_EQ(outcome(validate_header(0, DocKind::Game, DocKind::Game, "abc")),
            fails("schema_version", "unsupported version 0"));
  EXPECT_EQ(outcome(validate_header(4294967295u, DocKind::Game, DocKind::Game, "abc")),
            fails("schema_version", "unsupported version 4294967295"));
  auto r = validate_header(1, DocKind::Pointer, DocKind::Channel, "Bad");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError(CoreError::Mismatch{"channel", "pointer"}));
  EXPECT_EQ(r.error().display(), "document mismatch: expected channel, got pointer");
  EXPECT_EQ(outcome(validate_header(1, DocKind::Release, DocKind::Release, "-x")),
            fails("game_id", "\"-x\" is not a valid identifier"));
}

TEST(GameDocValidate, RulesInOrder) {
  const std::string name118 = std::string(118, 'n');
  run_cases<GameDoc>(
      game_doc,
      {
          {"valid", [](GameDoc&) {}, "ok"},
          {"schema version before kind",
           [](GameDoc& d) {
             d.schema_version = 2;
             d.kind = DocKind::Channel;
           },
           fails("schema_version", "unsupported version 2")},
          {"kind", [](GameDoc& d) { d.kind = DocKind::Channel; },
           CoreError(CoreError::Mismatch{"game", "channel"}).debug()},
          {"game id", [](GameDoc& d) { d.game_id = "Abc"; },
           fails("game_id", "\"Abc\" is not a valid identifier")},
          {"blank name", [](GameDoc& d) { d.name = " \t\u3000 "; }, fails("name", "must not be empty")},
          {"empty name", [](GameDoc& d) { d.name = ""; }, fails("name", "must not be empty")},
          {"121 spaces: empty before too long", [](GameDoc& d) { d.name = std::string(121, ' '); },
           fails("name", "must not be empty")},
          {"120 with spaces", [&](GameDoc& d) { d.name = " " + name118 + " "; }, "ok"},
          {"121 with spaces", [&](GameDoc& d) { d.name = "  " + name118 + " "; }, fails("name", "too long")},
          {"120 two-byte characters", [](GameDoc& d) { d.name = repeat("\u00e9", 120); }, "ok"},
          {"121 two-byte characters", [](GameDoc& d) { d.name = repeat("\u00e9", 121); },
           fails("name", "too long")},
          {"tagline 300", [](GameDoc& d) { d.tagline = repeat("\u4e2d", 300); }, "ok"},
          {"tagline 301", [](GameDoc& d) { d.tagline = std::string(301, 't'); },
           fails("tagline", "too long")},
          {"description 20000", [](GameDoc& d) { d.description = std::string(20000, 'd'); }, "ok"},
          {"description 20001", [](GameDoc& d) { d.description = std::string(20001, 'd'); },
           fails("description", "too long")},
          {"developer 121", [](GameDoc& d) { d.developer = std::string(121, 'v'); },
           fails("developer", "too long")},
          {"name before tagline",
           [](GameDoc& d) {
             d.name = std::string(121, 'n');
             d.tagline = std::string(301, 't');
           },
           fails("name", "too long")},
          {"20 links",
           [](GameDoc& d) {
             d.links.assign(20, Link{"", "https://a.test"});
           },
           "ok"},
          {"21 links before looking at any",
           [](GameDoc& d) {
             d.links.assign(21, Link{std::string(81, 'l'), "http://a.test"});
           },
           fails("links", "too many")},
          {"label 81", [](GameDoc& d) { d.links[0].label = std::string(81, 'l'); },
           fails("link.label", "too long")},
          {"label before url",
           [](GameDoc& d) {
             d.links[0].label = std::string(81, 'l');
             d.links[0].url = "http://x";
           },
           fails("link.label", "too long")},
          {"bad url in second link",
           [](GameDoc& d) {
             d.links.push_back({"Shop", "http://shop.test"});
           },
           fails("url", "links must use https://")},
          {"announcements last", [](GameDoc& d) { d.announcements.assign(51, announcement("t", "b")); },
           fails("announcements", "too many")},
          {"links before announcements",
           [](GameDoc& d) {
             d.links[0].url = "https://@x";
             d.announcements.assign(51, announcement("t", "b"));
           },
           fails("url", "\"https://@x\" is not an acceptable link")},
          {"seq is not tested", [](GameDoc& d) { d.seq = 0; }, "ok"},
      });
}

TEST(ChannelDocValidate, RulesInOrder) {
  run_cases<ChannelDoc>(
      channel_doc,
      {
          {"valid, seq 0 is fine here", [](ChannelDoc&) {}, "ok"},
          {"kind", [](ChannelDoc& d) { d.kind = DocKind::Pointer; },
           CoreError(CoreError::Mismatch{"channel", "pointer"}).debug()},
          {"game id before channel",
           [](ChannelDoc& d) {
             d.game_id = "";
             d.channel = "";
           },
           fails("game_id", "\"\" is not a valid identifier")},
          {"channel", [](ChannelDoc& d) { d.channel = "Beta"; },
           fails("channel", "\"Beta\" is not a valid identifier")},
          {"blank display name", [](ChannelDoc& d) { d.display_name = "\u2028"; },
           fails("display_name", "must not be empty")},
          {"81 spaces: empty before too long", [](ChannelDoc& d) { d.display_name = std::string(81, ' '); },
           fails("display_name", "must not be empty")},
          {"display name 80", [](ChannelDoc& d) { d.display_name = std::string(80, 'x'); }, "ok"},
          {"display name 81", [](ChannelDoc& d) { d.display_name = std::string(81, 'x'); },
           fails("display_name", "too long")},
          {"description 2000", [](ChannelDoc& d) { d.description = std::string(2000, 'd'); }, "ok"},
          {"description 2001", [](ChannelDoc& d) { d.description = std::string(2001, 'd'); },
           fails("description", "too long")},
          {"announcement body",
           [](ChannelDoc& d) { d.announcements = {announcement("t", std::string(20001, 'b'))}; },
           fails("announcement.body", "too long")},
      });
}

TEST(PointerDocValidate, RulesInOrder) {
  const std::string bad_ulid = fails("build_id", "\"01arz3ndektsv4rrffq69g5fav\" is not a ULID");
  run_cases<PointerDoc>(
      pointer_doc,
      {
          {"valid", [](PointerDoc&) {}, "ok"},
          {"with previous build", [](PointerDoc& d) { d.previous_build_id = "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"; },
           "ok"},
          {"kind", [](PointerDoc& d) { d.kind = DocKind::Release; },
           CoreError(CoreError::Mismatch{"pointer", "release"}).debug()},
          {"channel before build ids",
           [](PointerDoc& d) {
             d.channel = "a_b";
             d.build_id = "x";
           },
           fails("channel", "\"a_b\" is not a valid identifier")},
          {"build id", [](PointerDoc& d) { d.build_id = "01arz3ndektsv4rrffq69g5fav"; }, bad_ulid},
          {"previous build id reported as build_id",
           [](PointerDoc& d) { d.previous_build_id = "01arz3ndektsv4rrffq69g5fav"; }, bad_ulid},
          {"build ids before seq",
           [](PointerDoc& d) {
             d.previous_build_id = "01arz3ndektsv4rrffq69g5fav";
             d.seq = 0;
           },
           bad_ulid},
          {"seq 0", [](PointerDoc& d) { d.seq = 0; }, fails("seq", "must be \u2265 1")},
      });
  EXPECT_EQ(std::string_view("must be \u2265 1").size(), 13u);
}

TEST(ManifestValidate, RulesInOrder) {
  const std::uint64_t max = 18446744073709551615u;
  run_cases<ReleaseManifest>(
      manifest,
      {
          {"valid", [](ReleaseManifest&) {}, "ok"},
          {"no launch arguments", [](ReleaseManifest& m) { m.launch_args.clear(); }, "ok"},
          {"schema version", [](ReleaseManifest& m) { m.schema_version = 2; },
           fails("schema_version", "unsupported version 2")},
          {"kind", [](ReleaseManifest& m) { m.kind = DocKind::Game; },
           CoreError(CoreError::Mismatch{"release", "game"}).debug()},
          {"build id before platform",
           [](ReleaseManifest& m) {
             m.build_id = "8ZZZZZZZZZZZZZZZZZZZZZZZZZ";
             m.platform = "linux";
           },
           fails("build_id", "\"8ZZZZZZZZZZZZZZZZZZZZZZZZZ\" is not a ULID")},
          {"platform shown unquoted", [](ReleaseManifest& m) { m.platform = "Windows-x64"; },
           fails("platform", "unsupported platform Windows-x64")},
          {"platform before files",
           [](ReleaseManifest& m) {
             m.platform = "";
             m.files.clear();
           },
           fails("platform", "unsupported platform ")},
          {"no files", [](ReleaseManifest& m) { m.files.clear(); },
           fails("files", "must list 1..=200000 files")},
          {"unsafe path before executable",
           [](ReleaseManifest& m) {
             m.files.push_back(file("a/../b", 0));
             m.executable = "x.txt";
           },
           CoreError::unsafe_path("a/../b", "relative component").debug()},
          {"collision", [](ReleaseManifest& m) { m.files.push_back(file("BIN/game.exe", 0)); },
           CoreError::unsafe_path("BIN/game.exe", "collides with \"bin/Game.exe\" (case-insensitive)")
               .debug()},
          {"file and directory", [](ReleaseManifest& m) { m.files.push_back(file("Data", 0)); },
           CoreError::unsafe_path("Data", "path is both a file and a directory").debug()},
          {"executable suffix", [](ReleaseManifest& m) { m.executable = "data/level1.pak"; },
           CoreError::unsafe_path("data/level1.pak", "executable must be a .exe").debug()},
          {"executable unsafe", [](ReleaseManifest& m) { m.executable = "../Game.exe"; },
           CoreError::unsafe_path("../Game.exe", "relative component").debug()},
          {"executable compared exactly", [](ReleaseManifest& m) { m.executable = "bin/game.exe"; },
           fails("executable", "must be one of the listed files")},
          {"executable before launch args",
           [](ReleaseManifest& m) {
             m.executable = "other.exe";
             m.launch_args.assign(33, "x");
           },
           fails("executable", "must be one of the listed files")},
          {"too many launch args", [](ReleaseManifest& m) { m.launch_args.assign(33, "x"); },
           fails("launch_args", "too many arguments")},
          {"launch args before size",
           [](ReleaseManifest& m) {
             m.launch_args = {"a\u0085"};
             m.total_size = 0;
           },
           fails("launch_args", "control characters are not allowed")},
          {"size sum", [](ReleaseManifest& m) { m.total_size = 13; },
           fails("total_size", "is 13 but files sum to 12")},
          {"sum reaching the largest u64",
           [&](ReleaseManifest& m) {
             m.files[0].size = max - 2;
             m.total_size = max;
           },
           "ok"},
          {"sum overflowing",
           [&](ReleaseManifest& m) {
             m.files[0].size = max;
             m.total_size = 1;
           },
           fails("total_size", "overflow")},
          {"overflow even when the wrapped sum matches",
           [&](ReleaseManifest& m) {
             m.files[0].size = max;
             m.files[1].size = 13;
             m.total_size = 12;
           },
           fails("total_size", "overflow")},
      });
}

TEST(ManifestValidate, FileCountLimits) {
  ReleaseManifest m = manifest();
  m.files.clear();
  for (std::size_t i = 0; i < 200000; ++i) m.files.push_back(file("f" + std::to_string(i), 1));
  m.files.push_back(file("bin/Game.exe", 0));
  m.total_size = 200000;
  EXPECT_EQ(outcome(validate(m)), fails("files", "must list 1..=200000 files"));
  m.files.erase(m.files.begin());
  m.total_size = 199999;
  EXPECT_EQ(outcome(validate(m)), "ok");
}

TEST(IsListedPath, ExactBytes) {
  const std::vector<FileEntry> files = {file("game.exe", 1), file("caf\u00e9.exe", 1)};
  EXPECT_TRUE(is_listed_path(files, "game.exe"));
  EXPECT_FALSE(is_listed_path(files, "Game.exe"));
  EXPECT_FALSE(is_listed_path(files, "game.exe "));
  EXPECT_FALSE(is_listed_path(files, "cafe\u0301.exe"));
  EXPECT_FALSE(is_listed_path({}, "game.exe"));
}

}  // namespace
}  // namespace ravn
