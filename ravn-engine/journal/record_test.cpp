// The installed-state record, the stored manifest and the journal record: file forms,
// reading rules and round trips.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravn-engine/journal/journal.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/journal_builds.hpp"

namespace ravn {
namespace {

using journal_test::Build;
using testing::HasSubstr;

const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

std::string installed_json(std::string_view extra = "",
                           std::string_view installed_at = "2026-12-13T10:00:00Z",
                           bool with_generation = true) {
  std::string s = R"({
  "schema": 1,
  "game_id": "g",
  "build_id": "01J0000000000000000000000B",
  "version": "1.2.3-beta.1+exp.7",
  "channel": "stable",
)";
  if (with_generation) s += "  \"generation\": 9,\n";
  s += R"(  "manifest_sha256": ")" + kDigestA + R"(",
  "executable": "bin/game.exe",
  "launch_args": [],
  "files": [
    {
      "path": "bin/game.exe",
      "size": 12,
      "sha256": ")" +
       kDigestB + R"("
    }
  ])";
  if (!installed_at.empty()) s += ",\n  \"installed_at\": \"" + std::string(installed_at) + "\"";
  s += std::string(extra) + "\n}";
  return s;
}

TEST(InstalledState, WrittenFileReadsBackAndWritesTheSameBytes) {
  const std::string bytes = installed_json();
  auto state = parse_installed_state(bytes);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->version.str(), "1.2.3-beta.1+exp.7");
  EXPECT_EQ(state->generation, 9U);
  EXPECT_TRUE(state->launch_args.empty());
  ASSERT_EQ(state->files.size(), 1U);
  EXPECT_EQ(state->files[0].size, 12U);
  EXPECT_EQ(installed_state_bytes(*state), bytes);

  // A state built in memory: write, read, write again gives the same record and bytes.
  InstalledState built = journal_test::state_for(
      Build{"01J0000000000000000000000C", "2.0.0", {{"a b/ü.txt", "x"}, {"q\"uote.bin", "yy"}}});
  built.launch_args = {"--fullscreen", "-x \"y\""};
  const std::string written = installed_state_bytes(built);
  auto reread = parse_installed_state(written);
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(*reread, built);
  EXPECT_EQ(installed_state_bytes(*reread), written);
  EXPECT_THAT(written, HasSubstr("\"a b/ü.txt\""));  // UTF-8 kept unescaped
}

TEST(InstalledState, InstalledAtShowsAFractionOnlyWhenThereIsOne) {
  InstalledState s = journal_test::state_for(Build{"B", "1.0.0", {}});
  s.installed_at = *DateTime::from_utc(UtcInstant{1765620000, 0});
  EXPECT_THAT(installed_state_bytes(s), HasSubstr("\"installed_at\": \"2025-12-13T10:00:00Z\""));
  s.installed_at = *DateTime::from_utc(UtcInstant{1765620000, 120000000});
  EXPECT_THAT(installed_state_bytes(s), HasSubstr("\"installed_at\": \"2025-12-13T10:00:00.12Z\""));
  EXPECT_THAT(installed_state_bytes(s), HasSubstr("\"launch_args\": [],"));
}

TEST(InstalledState, ReadingRules) {
  auto no_generation = parse_installed_state(installed_json("", "2026-12-13T10:00:00Z", false));
  ASSERT_TRUE(no_generation) << no_generation.error();
  EXPECT_EQ(no_generation->generation, 0U);

  auto extra = parse_installed_state(installed_json(",\n  \"future\": {\"x\": [1, 2]}"));
  EXPECT_TRUE(extra) << extra.error();

  std::string schema2 = installed_json();
  schema2.replace(schema2.find("\"schema\": 1"), 11, "\"schema\": 2");
  auto s2 = parse_installed_state(schema2);
  ASSERT_TRUE(s2) << s2.error();
  EXPECT_EQ(s2->schema, 2U);

  struct Bad {
    std::string bytes;
    std::string message;
  };
  std::string extra_entry_member = installed_json();
  extra_entry_member.replace(extra_entry_member.find("\"size\": 12"), 10, "\"size\": 12, \"mode\": 1");
  std::string bad_version = installed_json();
  bad_version.replace(bad_version.find("1.2.3-beta.1+exp.7"), 18, "v1.2");
  const Bad cases[] = {
      {installed_json("", ""), "missing field `installed_at`"},
      {installed_json(",\n  \"channel\": \"beta\""), "duplicate field `channel`"},
      {installed_json() + " {}", "trailing characters"},
      {extra_entry_member, "unknown field `mode`"},
      {bad_version, "line"},
      {installed_json("", "yesterday"), "line"},
  };
  for (const auto& c : cases) {
    auto r = parse_installed_state(c.bytes);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_THAT(r.error().full(), HasSubstr(c.message));
  }
}

TEST(InstalledState, ReadFromTheInstallFolder) {
  test::TempDir dir;
  const InstallLayout layout(dir.path());
  auto none = read_installed_state(dir.path());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  test::write_file(layout.installed_path(), installed_json());
  auto some = read_installed_state(dir.path());
  ASSERT_TRUE(some && *some);
  EXPECT_EQ((*some)->game_id, "g");

  test::write_file(layout.installed_path(), installed_json("", ""));
  auto bad = read_installed_state(dir.path());
  ASSERT_FALSE(bad);
  const auto* io = bad.error().get<EngineError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, layout.installed_path());
  EXPECT_EQ(io->source.kind, platform::IoErrorKind::InvalidData);
  EXPECT_THAT(io->source.message, HasSubstr("installed_at"));
  EXPECT_EQ(bad.error().code(), "io");
}

TEST(InstalledManifest, BytesAndSignatureOrNone) {
  test::TempDir dir;
  const InstallLayout layout(dir.path());
  const std::string manifest = "{\"exact\":  \"bytes\" }\r\n";
  test::write_file(layout.manifest_path(), manifest);
  auto missing_sig = read_installed_manifest(dir.path());
  ASSERT_TRUE(missing_sig);
  EXPECT_FALSE(*missing_sig);

  test::write_file(layout.manifest_sig_path(), journal_test::test_signature().to_json());
  auto both = read_installed_manifest(dir.path());
  ASSERT_TRUE(both && *both);
  EXPECT_EQ((*both)->bytes, manifest);
  EXPECT_EQ((*both)->signature, journal_test::test_signature());

  test::write_file(layout.manifest_sig_path(), "{\"alg\": 1}");
  auto bad = read_installed_manifest(dir.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<EngineError::Core>());
}

TEST(NextState, WritesTheThreeFilesAndReturnsTheDigestOfTheBytesOnDisk) {
  test::TempDir dir;
  const InstallLayout layout(dir.path());
  const Build build{"01J0000000000000000000000D", "3.1.4", {{"a.txt", "a"}}};
  auto digest = journal::write_next_state(layout, "manifest\nbytes", journal_test::test_signature(),
                                          journal_test::state_for(build));
  ASSERT_TRUE(digest) << digest.error();
  EXPECT_EQ(test::read_file(layout.manifest_next_path()), "manifest\nbytes");
  EXPECT_EQ(test::read_file(layout.manifest_sig_next_path()), journal_test::test_signature().to_json());
  EXPECT_EQ(*digest, sha256_of(test::read_file(layout.installed_next_path())));
}

// A record no reader would take is never written: refused before the first of the three
// files, so nothing of the next build's state is left half written.
TEST(NextState, ARecordOverTheReadingLimitIsRefusedBeforeAnythingIsWritten) {
  test::TempDir dir;
  const InstallLayout layout(dir.path());
  const Build build{"01J0000000000000000000000D", "3.1.4", {{"a.txt", "a"}}};
  InstalledState state = journal_test::state_for(build);
  state.files.front().path.assign(kMaxStateFileBytes, 'p');
  auto r = journal::write_next_state(layout, "manifest", journal_test::test_signature(), state);
  ASSERT_FALSE(r);
  const auto* io = r.error().get<EngineError::Io>();
  ASSERT_NE(io, nullptr) << r.error();
  EXPECT_EQ(io->path, layout.installed_next_path());
  EXPECT_EQ(io->source.kind, platform::IoErrorKind::InvalidData);
  EXPECT_THAT(io->source.message, HasSubstr("more than the 67108864 bytes allowed"));
  EXPECT_FALSE(std::filesystem::exists(layout.state_dir()));
}

// ---------------------------------------------------------------------------------------
// Journal record

Journal sample_journal() {
  Journal j;
  j.txn = "01J00000000000000000000TXN";
  j.game_id = "g";
  j.phase = JournalPhase::Applying;
  j.from_build = "01J0000000000000000000OLD0";
  j.to_build = "01J0000000000000000000NEW0";
  j.staging = "staging/01J0000000000000000000NEW0";
  j.new_installed_sha256 = *Sha256Hex::parse(kDigestA);
  j.ops = {
      Op{.path = "mods", .kind = OpKind::Displace, .backup = "displaced/T/mods"},
      Op{.path = "x/y.dat", .kind = OpKind::Remove, .backup = "backup/T/x/y.dat"},
      Op{.path = "a.txt",
         .kind = OpKind::Replace,
         .staged = "staging/N/files/a.txt",
         .backup = "backup/T/a.txt",
         .new_sha256 = *Sha256Hex::parse(kDigestB)},
      Op{.path = "d/e/f.bin",
         .kind = OpKind::Add,
         .staged = "staging/N/files/d/e/f.bin",
         .new_sha256 = *Sha256Hex::parse(kDigestB),
         .mkdirs = {"d", "d/e"}},
  };
  return j;
}

TEST(JournalRecord, ExactFileForm) {
  const std::string expected = R"({
  "schema": 1,
  "txn": "01J00000000000000000000TXN",
  "game_id": "g",
  "phase": "applying",
  "from_build": "01J0000000000000000000OLD0",
  "to_build": "01J0000000000000000000NEW0",
  "staging": "staging/01J0000000000000000000NEW0",
  "new_installed_sha256": ")" + kDigestA +
                               R"(",
  "ops": [
    {
      "path": "mods",
      "kind": "displace",
      "backup": "displaced/T/mods"
    },
    {
      "path": "x/y.dat",
      "kind": "remove",
      "backup": "backup/T/x/y.dat"
    },
    {
      "path": "a.txt",
      "kind": "replace",
      "staged": "staging/N/files/a.txt",
      "backup": "backup/T/a.txt",
      "new_sha256": ")" + kDigestB +
                               R"("
    },
    {
      "path": "d/e/f.bin",
      "kind": "add",
      "staged": "staging/N/files/d/e/f.bin",
      "new_sha256": ")" + kDigestB +
                               R"(",
      "mkdirs": [
        "d",
        "d/e"
      ]
    }
  ]
})";
  const Journal j = sample_journal();
  EXPECT_EQ(journal::to_bytes(j), expected);
  auto back = journal::parse(expected);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, j);

  Journal first;
  first.txn = "T";
  first.game_id = "g";
  first.to_build = "N";
  first.staging = "staging/N";
  const std::string first_bytes = journal::to_bytes(first);
  EXPECT_THAT(first_bytes, HasSubstr("\"from_build\": null,"));
  EXPECT_THAT(first_bytes, HasSubstr("\"ops\": []\n}"));
  auto first_back = journal::parse(first_bytes);
  ASSERT_TRUE(first_back);
  EXPECT_EQ(*first_back, first);
}

TEST(JournalRecord, WriteAndReadThroughTheStateFolder) {
  test::TempDir dir;
  const InstallLayout layout(dir.path());
  auto none = journal::read(layout);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(journal::write(layout, sample_journal()));
  auto back = journal::read(layout);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, sample_journal());
}

TEST(JournalRecord, AcceptedForms) {
  const std::string h = "\"" + kDigestA + "\"";
  const std::string header =
      R"("schema": 1, "txn": "T", "game_id": "g", "phase": "prepared", "to_build": "N", "staging": "staging/N", "new_installed_sha256": )" +
      h;
  struct Case {
    std::string bytes;
    std::optional<std::string> from_build;
    std::size_t ops;
  };
  const Case cases[] = {
      {"{" + header + R"(, "ops": []})", std::nullopt, 0},
      {"{" + header + R"(, "from_build": null, "ops": [], "future": {"a": [1]}})", std::nullopt, 0},
      {" \n[1, \"T\", \"g\", \"prepared\", \"OLD\", \"N\", \"staging/N\", " + h + ", [[\"a\", \"add\"]]]\t",
       std::string("OLD"), 1},
      {"{" + header + R"(, "ops": [["a", {"replace": null}, "s", "b", )" + h +
           R"(, ["d"]], {"kind": "remove", "path": "p", "staged": null, "x": 1}]})",
       std::nullopt, 2},
  };
  for (const auto& c : cases) {
    auto j = journal::parse(c.bytes);
    ASSERT_TRUE(j) << c.bytes << "\n" << j.error();
    EXPECT_EQ(j->from_build, c.from_build);
    EXPECT_EQ(j->ops.size(), c.ops);
  }
  auto arrays = journal::parse(cases[3].bytes);
  EXPECT_EQ(arrays->ops[0].kind, OpKind::Replace);
  EXPECT_EQ(arrays->ops[0].mkdirs, std::vector<std::string>{"d"});
  EXPECT_FALSE(arrays->ops[1].staged);
}

TEST(JournalRecord, RefusedForms) {
  const std::string good = journal::to_bytes(sample_journal());
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"  \n ", "EOF"},
      {good + good, "trailing characters"},
      {replaced("\"kind\": \"remove\"", "\"kind\": \"Remove\""), "unknown variant `Remove`"},
      {replaced("\"kind\": \"remove\"", "\"kind\": \"delete\""), "unknown variant `delete`"},
      {replaced("\"phase\": \"applying\"", "\"phase\": 2"), "variant identifier"},
      {replaced(kDigestA, std::string(64, 'A')), "expected 64 lowercase hex characters"},
      {replaced(kDigestB, std::string(63, 'b')), "expected 64 lowercase hex characters"},
      {replaced("  \"ops\": [", "  \"opz\": ["), "missing field `ops`"},
      {replaced("\"txn\"", "\"game_id\": \"h\", \"txn\""), "duplicate field `game_id`"},
      {"[1, \"T\", \"g\", \"prepared\", null, \"N\", \"staging/N\", \"" + kDigestA + "\"]",
       "struct Journal with 9 elements"},
      {replaced("\"mkdirs\": [", "\"mkdirs\": [1, "), "invalid type"},
      {"7", "struct Journal"},
  };
  for (const auto& c : cases) {
    auto j = journal::parse(c.bytes);
    ASSERT_FALSE(j) << c.bytes;
    EXPECT_THAT(j.error().full(), HasSubstr(c.message)) << c.bytes;
  }
}

TEST(JournalRecord, DamagedFileIsAnIoErrorAndStays) {
  test::TempDir dir;
  const InstallLayout layout(dir.path());
  test::write_file(layout.journal_path(), "{\"schema\": 1, \"txn\": ");
  auto r = journal::read(layout);
  ASSERT_FALSE(r);
  const auto* io = r.error().get<EngineError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->path, layout.journal_path());
  EXPECT_EQ(io->source.kind, platform::IoErrorKind::InvalidData);
  EXPECT_EQ(test::read_file(layout.journal_path()), "{\"schema\": 1, \"txn\": ");
}

TEST(TransactionId, UlidForm) {
  const std::string a = journal::new_txn_id();
  const std::string b = journal::new_txn_id();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    EXPECT_EQ(id.size(), 26U);
    EXPECT_TRUE(is_ulid(id)) << id;
    EXPECT_GE(id[0], '0');
    EXPECT_LE(id[0], '7');
  }
}

TEST(Names, PhasesKindsAndOutcomes) {
  EXPECT_EQ(phase_name(JournalPhase::Committed), "committed");
  EXPECT_EQ(phase_debug_name(JournalPhase::Applying), "Applying");
  EXPECT_EQ(op_kind_name(OpKind::Displace), "displace");
  EXPECT_EQ(recovery_outcome_name(RecoveryOutcome::RolledForward), "RolledForward");
}

}  // namespace
}  // namespace ravn
