#include "ravn-core/documents/documents.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ravn-core/json/json.hpp"
#include "testsupport/core/signing.hpp"

namespace ravn {
namespace {

using test::OJson;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kDigest(64, 'a');
const std::string kManifestFields =
    "one of `schema_version`, `kind`, `game_id`, `published_at`, `build_id`, `version`, `platform`, "
    "`executable`, `launch_args`, `files`, `total_size`, `notes`, `artwork`, `min_launcher_version`";
const std::string kSha256Message = "invalid sha256: expected 64 lowercase hex characters";

// The reading message of a failure, or "OK".
template <class T>
std::string outcome(const json::Result<T>& r) {
  return r ? std::string("OK") : r.error().message;
}

std::string read_manifest_outcome(const std::string& bytes) { return outcome(read_release_manifest(bytes)); }

// ---- Release manifest ---------------------------------------------------------------------

TEST(ReleaseManifestRead, CanonicalObjectFormWithDefaults) {
  auto m = read_release_manifest(test::manifest_doc().file("data/a.pak", "aaa").bytes());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->schema_version, 1U);
  EXPECT_EQ(m->kind, DocKind::Release);
  EXPECT_EQ(m->game_id, "demo");
  EXPECT_EQ(m->published_at.str(), test::kPublishedAt);
  EXPECT_EQ(m->build_id, test::kBuildId);
  EXPECT_EQ(m->version.str(), "1.0.0");
  EXPECT_EQ(m->platform, "windows-x64");
  EXPECT_EQ(m->executable, "game.exe");
  EXPECT_TRUE(m->launch_args.empty());
  ASSERT_EQ(m->files.size(), 2U);
  EXPECT_EQ(m->files[1].path, "data/a.pak");
  EXPECT_EQ(m->files[1].size, 3U);
  EXPECT_EQ(m->files[1].sha256.str(), sha256_hex(std::string_view("aaa")));
  EXPECT_EQ(m->total_size, test::kExecutableContent.size() + 3);
  EXPECT_FALSE(m->notes);
  EXPECT_FALSE(m->artwork);
  EXPECT_EQ(m->min_launcher_version.str(), "0.1.0");
}

TEST(ReleaseManifestRead, ArrayFormReadsLikeObjectForm) {
  auto b = test::manifest_doc();
  b.set("launch_args", OJson::array({"-x"}))
      .set("notes", test::blob_json("notes", "text/plain"))
      .set("artwork", OJson::object({{"logo", test::blob_json("logo")}}));
  // Put the members in declaration order for the array form.
  OJson ordered = OJson::object();
  for (const char* k :
       {"schema_version", "kind", "game_id", "published_at", "build_id", "version", "platform", "executable",
        "launch_args", "files", "total_size", "notes", "artwork", "min_launcher_version"})
    ordered[k] = b.doc()[k];
  b.replace(ordered);
  auto object_form = read_release_manifest(b.bytes());
  auto array_form = read_release_manifest(b.array_bytes());
  ASSERT_TRUE(object_form) << object_form.error();
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(*object_form, *array_form);
  ASSERT_TRUE(array_form->notes);
  EXPECT_EQ(array_form->notes->media_type, "text/plain");
  ASSERT_TRUE(array_form->artwork);
  EXPECT_TRUE(array_form->artwork->logo);
  EXPECT_FALSE(array_form->artwork->icon);

  OJson arr = OJson::parse(b.array_bytes());
  OJson short_arr = arr;
  short_arr.erase(13);
  EXPECT_EQ(read_manifest_outcome(short_arr.dump()),
            "invalid length 13, expected struct ReleaseManifest with 14 elements");
  OJson long_arr = arr;
  long_arr.push_back(1);
  EXPECT_EQ(read_manifest_outcome(long_arr.dump()), "trailing characters");
}

struct ManifestCase {
  std::string name;
  std::function<void(test::ManifestBuilder&)> edit;
  std::string expected;  // "OK", "REFUSED" (any message), a message, or a prefix ending in "..."
};

void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }

class ManifestReadCases : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestReadCases, Outcome) {
  auto b = test::manifest_doc();
  GetParam().edit(b);
  const std::string got = read_manifest_outcome(b.bytes());
  const std::string& want = GetParam().expected;
  if (want == "REFUSED")
    EXPECT_NE(got, "OK");
  else if (want.ends_with("..."))
    EXPECT_THAT(got, StartsWith(want.substr(0, want.size() - 3)));
  else
    EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ManifestReadCases,
    ::testing::Values(
        // Undeclared, repeated and missing members.
        ManifestCase{"extra_member", [](auto& b) { b.set("channel", "stable"); },
                     "unknown field `channel`, expected " + kManifestFields},
        ManifestCase{"capitalised_beside", [](auto& b) { b.set("Files", OJson::array()); },
                     "unknown field `Files`, expected " + kManifestFields},
        ManifestCase{"capitalised_instead",
                     [](auto& b) {
                       b.set("Files", b.doc()["files"]);
                       b.remove("files");
                     },
                     "unknown field `Files`, expected " + kManifestFields},
        ManifestCase{"escaped_key_matches",
                     [](auto& b) { b.remove("files").set_raw("total_size", "0, \"fil\\u0065s\": []"); },
                     "OK"},
        ManifestCase{"duplicate_equal_lists",
                     [](auto& b) { b.clear_files().set_raw("total_size", "0, \"files\": []"); },
                     "duplicate field `files`"},
        ManifestCase{"missing_kind_and_files", [](auto& b) { b.remove("files").remove("kind"); },
                     "missing field `kind`"},
        ManifestCase{"missing_last_field", [](auto& b) { b.remove("min_launcher_version"); },
                     "missing field `min_launcher_version`"},
        ManifestCase{"extra_member_in_file_entry", [](auto& b) { b.doc()["files"][0]["mode"] = 1; },
                     "unknown field `mode`, expected one of `path`, `size`, `sha256`"},
        ManifestCase{"file_entry_missing_digest", [](auto& b) { b.doc()["files"][0].erase("sha256"); },
                     "missing field `sha256`"},
        ManifestCase{"null_file_entry", [](auto& b) { b.doc()["files"].push_back(nullptr); },
                     "invalid type: null, expected struct FileEntry"},
        ManifestCase{"file_entry_array_form",
                     [](auto& b) {
                       b.doc()["files"].push_back(OJson::array({"b.txt", 1, std::string(64, 'b')}));
                     },
                     "OK"},
        ManifestCase{"file_entry_array_too_short",
                     [](auto& b) {
                       b.doc()["files"].push_back(OJson::array({"b.txt", 1}));
                     },
                     "invalid length 2, expected struct FileEntry with 3 elements"},
        // Defaults and null rules.
        ManifestCase{"notes_and_artwork_null",
                     [](auto& b) { b.set("notes", nullptr).set("artwork", nullptr); }, "OK"},
        ManifestCase{"launch_args_null", [](auto& b) { b.set("launch_args", nullptr); },
                     "invalid type: null..."},
        ManifestCase{"launch_args_number_element", [](auto& b) { b.set("launch_args", OJson::array({1})); },
                     "invalid type: integer..."},
        ManifestCase{"files_null", [](auto& b) { b.set("files", nullptr); }, "invalid type: null..."},
        ManifestCase{"platform_null", [](auto& b) { b.set("platform", nullptr); }, "invalid type: null..."},
        ManifestCase{"media_type_null", [](auto& b) { b.set("notes", test::blob_json("n", std::nullopt)); },
                     "OK"},
        ManifestCase{"blob_ref_extra_member",
                     [](auto& b) {
                       auto blob = test::blob_json("n");
                       blob["url"] = "x";
                       b.set("notes", blob);
                     },
                     "unknown field `url`, expected one of `sha256`, `size`, `media_type`"},
        ManifestCase{"blob_ref_array_of_one", [](auto& b) { b.set("notes", OJson::array({kDigest})); },
                     "invalid length 1, expected struct BlobRef with 3 elements"},
        ManifestCase{"artwork_extra_member",
                     [](auto& b) {
                       b.set("artwork", OJson::object({{"thumbnail", nullptr}}));
                     },
                     "unknown field `thumbnail`, expected one of `icon`, `banner`, `background`, `logo`"},
        ManifestCase{"artwork_empty_array", [](auto& b) { b.set("artwork", OJson::array()); }, "OK"},
        ManifestCase{"artwork_five_elements",
                     [](auto& b) {
                       b.set("artwork", OJson::array({nullptr, nullptr, nullptr, nullptr, nullptr}));
                     },
                     "trailing characters"},
        ManifestCase{"artwork_string", [](auto& b) { b.set("artwork", "icon.png"); },
                     "invalid type: string \"icon.png\", expected struct Artwork"},
        // Digests.
        ManifestCase{"digest_upper_case",
                     [](auto& b) { b.doc()["files"][0]["sha256"] = std::string(64, 'A'); }, kSha256Message},
        ManifestCase{"digest_63", [](auto& b) { b.doc()["files"][0]["sha256"] = std::string(63, 'a'); },
                     kSha256Message},
        ManifestCase{"digest_65", [](auto& b) { b.doc()["files"][0]["sha256"] = std::string(65, 'a'); },
                     kSha256Message},
        ManifestCase{"digest_with_prefix",
                     [](auto& b) { b.doc()["files"][0]["sha256"] = "sha256:" + std::string(57, 'a'); },
                     kSha256Message},
        ManifestCase{"digest_with_blank",
                     [](auto& b) { b.doc()["files"][0]["sha256"] = " " + std::string(63, 'a'); },
                     kSha256Message},
        ManifestCase{
            "digest_escaped_letter",
            [](auto& b) { b.doc()["files"][0]["sha256"] = b.raw("\"\\u0061" + std::string(63, 'a') + "\""); },
            "OK"},
        ManifestCase{"digest_number", [](auto& b) { b.doc()["files"][0]["sha256"] = 7; },
                     "invalid type: integer..."},
        // Integers.
        ManifestCase{"size_fraction", [](auto& b) { b.doc()["files"][0]["size"] = b.raw("1.0"); },
                     "invalid type: floating point..."},
        ManifestCase{"size_exponent", [](auto& b) { b.doc()["files"][0]["size"] = b.raw("1e3"); },
                     "invalid type: floating point..."},
        ManifestCase{"size_negative", [](auto& b) { b.doc()["files"][0]["size"] = -1; },
                     "invalid value: integer..."},
        ManifestCase{"size_over_u64",
                     [](auto& b) { b.doc()["files"][0]["size"] = b.raw("18446744073709551616"); },
                     "invalid value: integer..."},
        ManifestCase{"size_max_u64",
                     [](auto& b) { b.doc()["files"][0]["size"] = b.raw("18446744073709551615"); }, "OK"},
        ManifestCase{"size_quoted", [](auto& b) { b.set("total_size", "18"); }, "invalid type: string..."},
        ManifestCase{"schema_over_u32", [](auto& b) { b.set_raw("schema_version", "4294967296"); },
                     "invalid value: integer..."},
        ManifestCase{"schema_2_reads", [](auto& b) { b.set("schema_version", 2); }, "OK"},
        // Kinds.
        ManifestCase{"kind_capitalised", [](auto& b) { b.set("kind", "Release"); },
                     "unknown variant `Release`, expected one of `game`, `channel`, `pointer`, `release`"},
        ManifestCase{"kind_game_reads", [](auto& b) { b.set("kind", "game"); }, "OK"},
        ManifestCase{"kind_one_member_object",
                     [](auto& b) {
                       b.set("kind", OJson::object({{"release", nullptr}}));
                     },
                     "OK"},
        ManifestCase{"kind_number", [](auto& b) { b.set("kind", 3); }, "invalid type: integer..."},
        // Versions and times.
        ManifestCase{"version_two_numbers", [](auto& b) { b.set("version", "1.0"); }, "REFUSED"},
        ManifestCase{"version_v_prefix", [](auto& b) { b.set("min_launcher_version", "v1.0.0"); }, "REFUSED"},
        ManifestCase{"version_pre_and_build", [](auto& b) { b.set("version", "1.0.0-rc.1+build.5"); }, "OK"},
        ManifestCase{"date_without_time", [](auto& b) { b.set("published_at", "2026-03-01"); }, "REFUSED"},
        ManifestCase{"time_without_offset", [](auto& b) { b.set("published_at", "2026-03-01T12:00:00"); },
                     "REFUSED"}),
    [](const auto& info) { return info.param.name; });

// The cases expected to fail with a parser's own message: make sure they do fail.
TEST(ReleaseManifestRead, VersionAndTimeFailuresAreRefusals) {
  for (auto [key, value] : {std::pair{"version", "1.0"},
                            {"version", "v1.0.0"},
                            {"min_launcher_version", "1"},
                            {"published_at", "2026-03-01"},
                            {"published_at", "2026-03-01T12:00:00"}}) {
    auto b = test::manifest_doc().set(key, value);
    EXPECT_FALSE(read_release_manifest(b.bytes())) << key << " " << value;
  }
}

TEST(ReleaseManifestRead, OffsetIsHeldAsWritten) {
  auto m =
      read_release_manifest(test::manifest_doc().set("published_at", "2026-03-01T17:30:00+05:30").bytes());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->published_at.str(), "2026-03-01T17:30:00+05:30");
  EXPECT_EQ(m->published_at.offset_minutes(), 330);
}

TEST(ReleaseManifestRead, BlobRefAndArtworkArrayForms) {
  auto b = test::manifest_doc()
               .set("notes", OJson::array({kDigest, 12}))
               .set("artwork", OJson::array({test::blob_json("icon"), test::blob_json("banner")}));
  auto m = read_release_manifest(b.bytes());
  ASSERT_TRUE(m) << m.error();
  ASSERT_TRUE(m->notes);
  EXPECT_EQ(m->notes->size, 12U);
  EXPECT_FALSE(m->notes->media_type);
  ASSERT_TRUE(m->artwork);
  EXPECT_TRUE(m->artwork->icon);
  EXPECT_TRUE(m->artwork->banner);
  EXPECT_FALSE(m->artwork->background);
  EXPECT_FALSE(m->artwork->logo);
}

TEST(ReleaseManifestRead, SurroundingBytes) {
  const std::string doc = test::manifest_doc().bytes();
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {doc + " \n\t\r\n", "OK"},
      {" \r\n" + doc, "OK"},
      {doc + "x", "trailing characters"},
      {doc + " {}", "trailing characters"},
      {"\xEF\xBB\xBF" + doc, "expected value..."},
      {" \n ", "EOF while parsing a value"},
      {"", "EOF while parsing a value"},
      {"\"release\"", "invalid type: string \"release\", expected struct ReleaseManifest"},
      {"null", "invalid type: null, expected struct ReleaseManifest"},
  };
  for (const auto& c : cases) {
    const std::string got = read_manifest_outcome(c.bytes);
    if (c.expected.ends_with("..."))
      EXPECT_THAT(got, StartsWith(c.expected.substr(0, c.expected.size() - 3))) << c.bytes;
    else
      EXPECT_EQ(got, c.expected) << c.bytes;
  }
}

TEST(ReleaseManifestRead, FailureCarriesPosition) {
  // The unknown member is on line 3 of the pretty form.
  auto b = test::manifest_doc();
  OJson d = OJson::object({{"schema_version", 1}, {"kind", "release"}, {"bogus", 1}});
  b.replace(d);
  auto m = read_release_manifest(b.pretty_bytes());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().line, 4U);
  EXPECT_THAT(m.error().full(), HasSubstr(" at line 4 column "));
}

// ---- Catalog documents ---------------------------------------------------------------------

TEST(GameDocRead, Defaults) {
  auto g = read_game_doc(test::game_doc().bytes());
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->kind, DocKind::Game);
  EXPECT_EQ(g->generation, 0U);
  EXPECT_EQ(g->seq, 1U);
  EXPECT_EQ(g->category, Category::Game);
  EXPECT_EQ(g->tagline, "");
  EXPECT_EQ(g->description, "");
  EXPECT_EQ(g->developer, "");
  EXPECT_TRUE(g->artwork.empty());
  EXPECT_TRUE(g->links.empty());
  EXPECT_TRUE(g->announcements.empty());
}

TEST(GameDocRead, FullDocument) {
  OJson announcement = OJson::object(
      {{"id", "a1"}, {"title", "Patch"}, {"body", "Notes"}, {"published_at", "2026-03-02T08:00:00-01:00"}});
  auto b = test::game_doc()
               .set("generation", 3)
               .set("category", "software")
               .set("tagline", "t")
               .set("description", "d")
               .set("developer", "dev")
               .set("artwork", OJson::object({{"banner", test::blob_json("b")}}))
               .set("links", OJson::array({OJson::object({{"label", "Site"}, {"url", "https://example.com"}}),
                                           OJson::array({"Wiki", "https://wiki.example.com"})}))
               .set("announcements", OJson::array({announcement}));
  auto g = read_game_doc(b.bytes());
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->generation, 3U);
  EXPECT_EQ(g->category, Category::Software);
  EXPECT_TRUE(g->artwork.banner);
  ASSERT_EQ(g->links.size(), 2U);
  EXPECT_EQ(g->links[1], (Link{"Wiki", "https://wiki.example.com"}));
  ASSERT_EQ(g->announcements.size(), 1U);
  EXPECT_EQ(g->announcements[0].published_at.str(), "2026-03-02T08:00:00-01:00");
}

enum class Doc { Game, Channel, Pointer };

struct CatalogCase {
  std::string name;
  Doc doc;
  std::function<void(OJson&)> edit;
  std::string expected;  // "OK", "REFUSED" (any message), a message, or a prefix ending in "..."
};

void PrintTo(const CatalogCase& c, std::ostream* os) { *os << c.name; }

std::string catalog_outcome(Doc doc, const std::function<void(OJson&)>& edit) {
  switch (doc) {
    case Doc::Game: {
      auto b = test::game_doc();
      edit(b.doc());
      return outcome(read_game_doc(b.bytes()));
    }
    case Doc::Channel: {
      auto b = test::channel_doc();
      edit(b.doc());
      return outcome(read_channel_doc(b.bytes()));
    }
    case Doc::Pointer: {
      auto b = test::pointer_doc();
      edit(b.doc());
      return outcome(read_pointer_doc(b.bytes()));
    }
  }
  return "?";
}

class CatalogReadCases : public ::testing::TestWithParam<CatalogCase> {};

TEST_P(CatalogReadCases, Outcome) {
  const auto& c = GetParam();
  const std::string got = catalog_outcome(c.doc, c.edit);
  if (c.expected == "REFUSED")
    EXPECT_NE(got, "OK");
  else if (c.expected.ends_with("..."))
    EXPECT_THAT(got, StartsWith(c.expected.substr(0, c.expected.size() - 3)));
  else
    EXPECT_EQ(got, c.expected);
}

auto set(const char* key, OJson value) {
  return [key, value](OJson& d) { d[key] = value; };
}
auto drop(const char* key) {
  return [key](OJson& d) { d.erase(key); };
}

const OJson kLink = OJson::object({{"label", "Site"}, {"url", "https://example.com"}});
const OJson kAnnouncement =
    OJson::object({{"id", "a"}, {"title", "t"}, {"body", "b"}, {"published_at", "2026-03-02T08:00:00Z"}});

INSTANTIATE_TEST_SUITE_P(
    Rules, CatalogReadCases,
    ::testing::Values(
        CatalogCase{"game_category_capitalised", Doc::Game, set("category", "Software"),
                    "unknown variant `Software`, expected `game` or `software`"},
        CatalogCase{"game_category_other", Doc::Game, set("category", "tool"),
                    "unknown variant `tool`, expected `game` or `software`"},
        CatalogCase{"game_category_object_form", Doc::Game, set("category", OJson::object({{"software", nullptr}})),
                    "OK"},
        CatalogCase{"game_generation_null", Doc::Game, set("generation", nullptr), "invalid type: null..."},
        CatalogCase{"game_tagline_null", Doc::Game, set("tagline", nullptr), "invalid type: null..."},
        CatalogCase{"game_description_null", Doc::Game, set("description", nullptr), "invalid type: null..."},
        CatalogCase{"game_developer_null", Doc::Game, set("developer", nullptr), "invalid type: null..."},
        CatalogCase{"game_artwork_null", Doc::Game, set("artwork", nullptr),
                    "invalid type: null, expected struct Artwork"},
        CatalogCase{"game_artwork_empty_object", Doc::Game, set("artwork", OJson::object()), "OK"},
        CatalogCase{"game_links_empty", Doc::Game, set("links", OJson::array()), "OK"},
        CatalogCase{"game_links_null", Doc::Game, set("links", nullptr), "invalid type: null..."},
        CatalogCase{"game_announcements_null", Doc::Game, set("announcements", nullptr), "invalid type: null..."},
        CatalogCase{"link_missing_url", Doc::Game, set("links", OJson::array({OJson::object({{"label", "x"}})})),
                    "missing field `url`"},
        CatalogCase{"link_extra_member", Doc::Game,
                    set("links", OJson::array({OJson::object(
                                     {{"label", "x"}, {"url", "https://a.b"}, {"icon", "x"}})})),
                    "unknown field `icon`, expected `label` or `url`"},
        CatalogCase{"link_array_of_one", Doc::Game, set("links", OJson::array({OJson::array({"x"})})),
                    "invalid length 1, expected struct Link with 2 elements"},
        CatalogCase{"link_array_of_three", Doc::Game,
                    set("links", OJson::array({OJson::array({"x", "https://a.b", "y"})})), "trailing characters"},
        CatalogCase{"announcement_missing_body", Doc::Game,
                    [](OJson& d) {
                      OJson a = kAnnouncement;
                      a.erase("body");
                      d["announcements"] = OJson::array({a});
                    },
                    "missing field `body`"},
        CatalogCase{"announcement_extra_member", Doc::Channel,
                    [](OJson& d) {
                      OJson a = kAnnouncement;
                      a["pinned"] = true;
                      d["announcements"] = OJson::array({a});
                    },
                    "unknown field `pinned`, expected one of `id`, `title`, `body`, `published_at`"},
        CatalogCase{"announcement_array_short", Doc::Game,
                    set("announcements", OJson::array({OJson::array({"a", "t", "b"})})),
                    "invalid length 3, expected struct Announcement with 4 elements"},
        CatalogCase{"announcement_bad_time", Doc::Game,
                    [](OJson& d) {
                      OJson a = kAnnouncement;
                      a["published_at"] = "yesterday";
                      d["announcements"] = OJson::array({a});
                    },
                    "REFUSED"},
        CatalogCase{"game_extra_member", Doc::Game, set("channel", "stable"), "unknown field `channel`..."},
        CatalogCase{"game_seq_negative", Doc::Game, set("seq", -1), "invalid value: integer..."},
        CatalogCase{"game_seq_fraction", Doc::Game, set("seq", 1.5), "invalid type: floating point..."},
        CatalogCase{"game_schema_over_u32", Doc::Game, set("schema_version", 4294967296ULL),
                    "invalid value: integer..."},
        CatalogCase{"game_date_only", Doc::Game, set("published_at", "2026-03-01"), "REFUSED"},
        CatalogCase{"game_no_offset", Doc::Game, set("published_at", "2026-03-01T12:00:00"), "REFUSED"},
        CatalogCase{"game_missing_name", Doc::Game, drop("name"), "missing field `name`"},
        CatalogCase{"game_kind_pointer_reads", Doc::Game, set("kind", "pointer"), "OK"},
        CatalogCase{"channel_artwork_null", Doc::Channel, set("artwork", nullptr), "OK"},
        CatalogCase{"channel_description_null", Doc::Channel, set("description", nullptr), "invalid type: null..."},
        CatalogCase{"channel_missing_display_name", Doc::Channel, drop("display_name"),
                    "missing field `display_name`"},
        CatalogCase{"channel_extra_member", Doc::Channel, set("build_id", "x"), "unknown field `build_id`..."},
        CatalogCase{"pointer_rollback_null", Doc::Pointer, set("rollback", nullptr), "invalid type: null..."},
        CatalogCase{"pointer_rollback_true", Doc::Pointer, set("rollback", true), "OK"},
        CatalogCase{"pointer_previous_null", Doc::Pointer, set("previous_build_id", nullptr), "OK"},
        CatalogCase{"pointer_version_two_numbers", Doc::Pointer, set("version", "1.0"), "REFUSED"},
        CatalogCase{"pointer_version_v", Doc::Pointer, set("version", "v1.0.0"), "REFUSED"},
        CatalogCase{"pointer_version_pre_build", Doc::Pointer, set("version", "2.0.0-beta.2+exp.sha.5114f85"), "OK"},
        CatalogCase{"pointer_seq_zero_reads", Doc::Pointer, set("seq", 0), "OK"},
        CatalogCase{"pointer_digest_upper", Doc::Pointer, set("manifest_sha256", std::string(64, 'F')), kSha256Message},
        CatalogCase{"pointer_digest_short", Doc::Pointer, set("manifest_sha256", std::string(63, 'f')), kSha256Message},
        CatalogCase{"pointer_missing_size", Doc::Pointer, drop("manifest_size"), "missing field `manifest_size`"},
        CatalogCase{"pointer_size_over_u64", Doc::Pointer, set("manifest_size", 1.8446744073709552e19),
                    "invalid type: floating point..."}),
    [](const auto& info) { return info.param.name; });

TEST(CatalogDocRead, EmptyObjectNamesFirstRequiredField) {
  EXPECT_EQ(outcome(read_game_doc("{}")), "missing field `schema_version`");
  EXPECT_EQ(outcome(read_channel_doc("{}")), "missing field `schema_version`");
  EXPECT_EQ(outcome(read_pointer_doc("{}")), "missing field `schema_version`");
}

TEST(CatalogDocRead, WrongJsonTypeNamesTheRecord) {
  EXPECT_EQ(outcome(read_game_doc("1")), "invalid type: integer `1`, expected struct GameDoc");
  EXPECT_THAT(outcome(read_channel_doc("\"x\"")), HasSubstr("expected struct ChannelDoc"));
  EXPECT_THAT(outcome(read_pointer_doc("true")), HasSubstr("expected struct PointerDoc"));
}

TEST(CatalogDocRead, SeqWithExponentIsRefused) {
  EXPECT_THAT(outcome(read_game_doc(test::game_doc().set_raw("seq", "1e3").bytes())),
              StartsWith("invalid type: floating point"));
}

TEST(CatalogDocRead, RepeatedMemberEvenWithSameValue) {
  auto b = test::game_doc().set_raw("name", "\"A\", \"name\": \"A\"");
  EXPECT_EQ(outcome(read_game_doc(b.bytes())), "duplicate field `name`");
}

TEST(CatalogDocRead, TrailingBytes) {
  const std::string doc = test::channel_doc().bytes();
  EXPECT_EQ(outcome(read_channel_doc(doc + "\r\n\n  \t")), "OK");
  EXPECT_EQ(outcome(read_channel_doc(doc + doc)), "trailing characters");
  EXPECT_EQ(outcome(read_channel_doc(doc + " ;")), "trailing characters");
}

TEST(GameDocRead, ArrayFormLengths) {
  // schema_version, kind, game_id, generation, seq, published_at, category, name
  OJson eight = OJson::array({1, "game", "demo", 2, 5, "2026-03-01T12:00:00Z", "software", "Demo"});
  auto g = read_game_doc(eight.dump());
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->generation, 2U);
  EXPECT_EQ(g->seq, 5U);
  EXPECT_EQ(g->category, Category::Software);
  EXPECT_EQ(g->name, "Demo");
  EXPECT_TRUE(g->links.empty());

  OJson seven = eight;
  seven.erase(7);
  EXPECT_EQ(outcome(read_game_doc(seven.dump())),
            "invalid length 7, expected struct GameDoc with 14 elements");
  OJson three = OJson::array({1, "game", "demo"});
  EXPECT_EQ(outcome(read_game_doc(three.dump())),
            "invalid length 4, expected struct GameDoc with 14 elements");

  OJson full = eight;
  for (OJson v : {OJson("t"), OJson("d"), OJson("dev"), OJson::object(), OJson::array(), OJson::array()})
    full.push_back(v);
  EXPECT_EQ(outcome(read_game_doc(full.dump())), "OK");
  full.push_back(1);
  EXPECT_EQ(outcome(read_game_doc(full.dump())), "trailing characters");
}

TEST(CatalogDocRead, ArrayFormLengthMessagesOfChannelAndPointer) {
  EXPECT_EQ(outcome(read_channel_doc(R"([1,"channel","demo",0,"stable",1,"2026-03-01T12:00:00Z"])")),
            "invalid length 7, expected struct ChannelDoc with 11 elements");
  EXPECT_EQ(outcome(read_channel_doc(R"([1,"channel","demo",0,"stable",1,"2026-03-01T12:00:00Z","Stable"])")),
            "OK");
  const std::string pointer_prefix =
      R"([1,"pointer","demo",0,"stable",1,"2026-03-01T12:00:00Z","01HZX3Q7ZK5V8B6G2M4N9P0RST","1.0.0",")" +
      kDigest + "\"";
  EXPECT_EQ(outcome(read_pointer_doc(pointer_prefix + "]")),
            "invalid length 10, expected struct PointerDoc with 13 elements");
  auto p = read_pointer_doc(pointer_prefix + ",10]");
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->rollback);
  EXPECT_FALSE(p->previous_build_id);
  EXPECT_EQ(p->manifest_size, 10U);
}

TEST(PointerDocRead, ValuesAndDefaults) {
  auto b = test::pointer_doc();
  auto p = read_pointer_doc(b.bytes());
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->kind, DocKind::Pointer);
  EXPECT_EQ(p->channel, "stable");
  EXPECT_EQ(p->build_id, test::kBuildId);
  EXPECT_EQ(p->manifest_sha256.str(), sha256_hex(test::manifest_doc().bytes()));
  EXPECT_EQ(p->manifest_size, test::manifest_doc().bytes().size());
  EXPECT_FALSE(p->rollback);
  EXPECT_FALSE(p->previous_build_id);

  auto with_previous = read_pointer_doc(b.set("previous_build_id", std::string(test::kOtherBuildId)).bytes());
  ASSERT_TRUE(with_previous);
  EXPECT_EQ(with_previous->previous_build_id, test::kOtherBuildId);
}

TEST(ChannelDocRead, Defaults) {
  auto c = read_channel_doc(test::channel_doc().bytes());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->kind, DocKind::Channel);
  EXPECT_EQ(c->display_name, "Stable");
  EXPECT_EQ(c->description, "");
  EXPECT_FALSE(c->artwork);
  EXPECT_TRUE(c->announcements.empty());
  auto with_art = read_channel_doc(test::channel_doc().set("artwork", OJson::object()).bytes());
  ASSERT_TRUE(with_art);
  ASSERT_TRUE(with_art->artwork);
  EXPECT_TRUE(with_art->artwork->empty());
}

// ---- Names and writers ---------------------------------------------------------------------

TEST(DocKindNames, AllKinds) {
  EXPECT_EQ(doc_kind_name(DocKind::Game), "game");
  EXPECT_EQ(doc_kind_name(DocKind::Channel), "channel");
  EXPECT_EQ(doc_kind_name(DocKind::Pointer), "pointer");
  EXPECT_EQ(doc_kind_name(DocKind::Release), "release");
  EXPECT_EQ(category_name(Category::Game), "game");
  EXPECT_EQ(category_name(Category::Software), "software");
}

TEST(ArtworkWriter, EveryKeyWithNulls) {
  Artwork art;
  art.banner = BlobRef{*Sha256Hex::parse(kDigest), 7, std::nullopt};
  art.logo = BlobRef{*Sha256Hex::parse(kDigest), 8, "image/png"};
  EXPECT_EQ(artwork_to_json(art).dump(),
            R"({"icon":null,"banner":{"sha256":")" + kDigest +
                R"(","size":7,"media_type":null},"background":null,"logo":{"sha256":")" + kDigest +
                R"(","size":8,"media_type":"image/png"}})");
  EXPECT_EQ(artwork_to_json(Artwork{}).dump(),
            R"({"icon":null,"banner":null,"background":null,"logo":null})");

  // What is written reads back as the same value.
  auto back = json::read_document<Artwork>(artwork_to_json(art).dump());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, art);
}

TEST(FileEntryWriter, RoundTrip) {
  FileEntry e{"bin/game.exe", 42, *Sha256Hex::parse(kDigest)};
  EXPECT_EQ(file_entry_to_json(e).dump(), R"({"path":"bin/game.exe","size":42,"sha256":")" + kDigest + "\"}");
  auto back = json::read_document<FileEntry>(file_entry_to_json(e).dump());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, e);
}

}  // namespace
}  // namespace ravn
