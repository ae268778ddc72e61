#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.hpp"
#include "ravn-core/json/json.hpp"
#include "ravn-engine/catalog/catalog.hpp"
#include "testsupport/base/temp_dir.hpp"

namespace ravn {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

Sha256Hex digest(char c) { return *Sha256Hex::parse(std::string(64, c)); }
const std::string kA(64, 'a');
const std::string kB(64, 'b');

std::shared_ptr<HighWaterStore> open_ok(const fs::path& path) {
  auto store = HighWaterStore::open(path);
  EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().display());
  return store ? *store : std::make_shared<HighWaterStore>();
}

TEST(HighWaterStoreFile, MissingFileOpensEmptyAndSaveCreatesTheTrustFolder) {
  test::TempDir dir;
  const fs::path path = dir / "trust/highwater.json";
  auto store = open_ok(path);
  EXPECT_EQ(store->snapshot(), HighWater{});
  EXPECT_FALSE(fs::exists(dir / "trust")) << "open creates nothing";
  ASSERT_TRUE(store->save());
  EXPECT_EQ(test::read_file(path), "{\n  \"marks\": {}\n}");
}

TEST(HighWaterStoreFile, ExactBytes) {
  test::TempDir dir;
  const fs::path path = dir / "highwater.json";
  HighWaterStore gens_only(path, HighWater{{}, {{"alpha", 2}}});
  ASSERT_TRUE(gens_only.save());
  EXPECT_EQ(test::read_file(path), "{\n  \"marks\": {},\n  \"generations\": {\n    \"alpha\": 2\n  }\n}");

  // Keys in byte order ("game:a" before "game:a-b" before "game:ab"), digits in decimal,
  // generations only for titles that have an entry.
  HighWaterStore store(path);
  ASSERT_TRUE(store.record(DocKey::game("ab"), 0, 18446744073709551615ULL, digest('a')));
  ASSERT_TRUE(store.record(DocKey::game("a-b"), 0, 2, digest('b')));
  ASSERT_TRUE(store.record(DocKey::pointer("a", "stable"), 7, 1, digest('a')));
  ASSERT_TRUE(store.record(DocKey::game("a"), 7, 3, digest('b')));
  ASSERT_TRUE(store.save());
  const std::string want =
      "{\n  \"marks\": {\n"
      "    \"game:a\": {\n      \"seq\": 3,\n      \"sha256\": \"" +
      kB +
      "\"\n    },\n"
      "    \"game:a-b\": {\n      \"seq\": 2,\n      \"sha256\": \"" +
      kB +
      "\"\n    },\n"
      "    \"game:ab\": {\n      \"seq\": 18446744073709551615,\n      \"sha256\": \"" +
      kA +
      "\"\n    },\n"
      "    \"pointer:a/stable\": {\n      \"seq\": 1,\n      \"sha256\": \"" +
      kA +
      "\"\n    }\n"
      "  },\n  \"generations\": {\n    \"a\": 7\n  }\n}";
  EXPECT_EQ(test::read_file(path), want);

  // A second save with nothing recorded writes the very same bytes, and the file reads
  // back as the state that was saved.
  ASSERT_TRUE(store.save());
  EXPECT_EQ(test::read_file(path), want);
  EXPECT_EQ(open_ok(path)->snapshot(), store.snapshot());
}

TEST(HighWaterStoreFile, ReadingAcceptsTheLenientForms) {
  const HighWater one_mark{{{"game:a", {5, digest('a')}}}, {}};
  const struct {
    std::string name;
    std::string text;
    HighWater want;
  } cases[] = {
      {"empty object", "{}", {}},
      {"generations only", R"({"generations":{"alpha":2}})", {{}, {{"alpha", 2}}}},
      {"array form", R"([{},{"alpha":2}])", {{}, {{"alpha", 2}}}},
      {"empty array", "[]", {}},
      {"mark as array", R"({"marks":{"game:a":[5,")" + kA + R"("]}})", one_mark},
      {"extra members skipped",
       R"({"v":[1,{"x":null}],"marks":{"game:a":{"note":"x","seq":5,"sha256":")" + kA + R"("}}})", one_mark},
      {"later key wins",
       R"({"marks":{"game:a":{"seq":1,"sha256":")" + kB + R"("},"game:a":{"seq":5,"sha256":")" + kA +
           R"("}}})",
       one_mark},
      {"whitespace around", " \t\r\n{}\n ", {}},
      {"generation zero held", R"({"generations":{"alpha":0}})", {{}, {{"alpha", 0}}}},
      {"unparsable key held",
       R"({"marks":{"alpha":[1,")" + kA + R"("]}})",
       {{{"alpha", {1, digest('a')}}}, {}}},
  };
  for (const auto& c : cases) {
    auto got = read_highwater(c.text);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(HighWaterStoreFile, ReadingFailuresAreIoAtThePath) {
  const std::string mark = R"({"seq":1,"sha256":")" + kA + R"("})";
  const struct {
    std::string name;
    std::string text;
    std::string message;  // part of the reader's message
  } cases[] = {
      {"empty file", "", "EOF"},
      {"whitespace only", "  \n", "EOF"},
      {"null", "null", "invalid type: null"},
      {"number", "3", "invalid type"},
      {"marks twice", R"({"marks":{},"marks":{}})", "duplicate field `marks`"},
      {"generations twice", R"({"generations":{},"generations":{}})", "duplicate field `generations`"},
      {"mark without sha256", R"({"marks":{"game:a":{"seq":1}}})", "missing field `sha256`"},
      {"mark array of one", R"({"marks":{"game:a":[1]}})", "invalid length 1"},
      {"mark array of three", R"({"marks":{"game:a":[1,")" + kA + R"(",0]}})", "trailing characters"},
      {"negative seq", R"({"marks":{"game:a":{"seq":-1,"sha256":")" + kA + R"("}}})", "u64"},
      {"fractional seq", R"({"marks":{"game:a":{"seq":1.5,"sha256":")" + kA + R"("}}})", "u64"},
      {"exponent seq", R"({"marks":{"game:a":{"seq":1e2,"sha256":")" + kA + R"("}}})", "u64"},
      {"seq too large", R"({"marks":{"game:a":{"seq":18446744073709551616,"sha256":")" + kA + R"("}}})", ""},
      {"uppercase digest", R"({"marks":{"game:a":{"seq":1,"sha256":")" + std::string(64, 'A') + R"("}}})",
       "invalid sha256"},
      {"short digest", R"({"marks":{"game:a":{"seq":1,"sha256":")" + std::string(63, 'a') + R"("}}})",
       "invalid sha256"},
      {"negative generation", R"({"generations":{"a":-2}})", "u64"},
      {"marks not an object", R"({"marks":[]})", "invalid type"},
      {"array of three", R"([{},{},{}])", "trailing characters"},
      {"text after the value", "{} x", "trailing characters"},
      {"second value", "{}{}", "trailing characters"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(read_highwater(c.text).has_value());
    const fs::path path = dir / "highwater.json";
    test::write_file(path, c.text);
    auto store = HighWaterStore::open(path);
    ASSERT_FALSE(store.has_value());
    const auto* io = store.error().get<EngineError::Io>();
    ASSERT_NE(io, nullptr) << store.error().display();
    EXPECT_EQ(io->path, path);
    EXPECT_EQ(io->source.kind, platform::IoErrorKind::InvalidData);
    EXPECT_THAT(io->source.message, HasSubstr(c.message));
    EXPECT_THAT(io->source.message, HasSubstr(" at line "));
    EXPECT_EQ(store.error().code(), "io");
    EXPECT_EQ(test::read_file(path), c.text) << "open leaves the file alone";
  }
}

TEST(HighWaterStoreFile, UnreadablePathIsIo) {
  test::TempDir dir;
  fs::create_directories(dir / "highwater.json");
  auto store = HighWaterStore::open(dir / "highwater.json");
  ASSERT_FALSE(store.has_value());
  ASSERT_TRUE(store.error().is<EngineError::Io>());
  EXPECT_THAT(store.error().display(), HasSubstr("I/O error at "));
}

TEST(HighWaterStoreFile, APathThroughAFileIsIoNotAFreshStart) {
  test::TempDir dir;
  test::write_file(dir / "trust", "a file where the folder belongs");
  auto store = HighWaterStore::open(dir / "trust/highwater.json");
  ASSERT_FALSE(store.has_value()) << "a path through a file must not open as an empty store";
  EXPECT_EQ(store.error().code(), "io");

  // A missing folder above the file is still a first run.
  EXPECT_EQ(open_ok(dir / "no-such-folder/highwater.json")->snapshot(), HighWater{});
}

TEST(HighWaterStoreFile, UndeclaredMembersAreDroppedAndOddKeysKept) {
  test::TempDir dir;
  const fs::path path = dir / "highwater.json";
  test::write_file(path, R"({"version":3,"marks":{"alpha":[1,")" + kA + R"("]},"generations":{"beta":0}})");
  auto store = open_ok(path);
  ASSERT_TRUE(store->save());
  EXPECT_EQ(test::read_file(path),
            "{\n  \"marks\": {\n    \"alpha\": {\n      \"seq\": 1,\n      \"sha256\": \"" + kA +
                "\"\n    }\n  },\n  \"generations\": {\n    \"beta\": 0\n  }\n}");
}

TEST(HighWaterStoreFile, KeysWithEscapesRoundTrip) {
  test::TempDir dir;
  const fs::path path = dir / "highwater.json";
  const std::string odd = "q\"b\\s/\x01\xc3\xa9";
  HighWaterStore store(path, HighWater{{{odd, {1, digest('a')}}}, {{odd, 3}}});
  ASSERT_TRUE(store.save());
  EXPECT_THAT(test::read_file(path), HasSubstr("\"q\\\"b\\\\s/\\u0001\xc3\xa9\": 3"));
  EXPECT_EQ(open_ok(path)->snapshot(), store.snapshot());
}

TEST(HighWaterStoreSave, WithoutAPathWritesNothing) {
  HighWaterStore store;
  ASSERT_TRUE(store.record(DocKey::game("a"), 0, 1, digest('a')));
  EXPECT_TRUE(store.save());
  EXPECT_EQ(store.snapshot().marks.size(), 1U);
}

TEST(HighWaterStoreSave, AFailedSaveKeepsMemoryAndTheOldFile) {
  platform::ScopedFaults faults;
  test::TempDir dir;
  const fs::path path = dir / "trust/highwater.json";
  auto store = open_ok(path);
  ASSERT_TRUE(store->record(DocKey::game("alpha"), 0, 1, digest('a')));
  ASSERT_TRUE(store->save());
  const std::string old_bytes = test::read_file(path);

  ASSERT_TRUE(store->record(DocKey::game("alpha"), 0, 2, digest('b')));
  platform::FaultInjection::fail(platform::FaultOp::Write, platform::IoErrorKind::DiskFull, 1,
                                 dir.path().string());
  auto saved = store->save();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().code(), "io");
  EXPECT_EQ(test::read_file(path), old_bytes);
  // The new mark stays in memory and later checks see it.
  EXPECT_EQ(store->record(DocKey::game("alpha"), 0, 1, digest('a')).error().code(), "sequence_rollback");

  // The next save writes it.
  ASSERT_TRUE(store->save());
  EXPECT_EQ(open_ok(path)->snapshot(), store->snapshot());
}

// Save A is held between its copy and its write; meanwhile a newer mark is recorded and
// save B starts. B must wait for A, so the file ends with B's newer copy. Without the save
// lock B would write first and A's older copy would land last.
TEST(HighWaterStoreSave, ALaterSaveWaitsForTheOneInProgress) {
  test::TempDir dir;
  const fs::path path = dir / "highwater.json";
  HighWaterStore store(path);
  ASSERT_TRUE(store.record(DocKey::game("alpha"), 0, 1, digest('a')));

  std::latch a_snapshotted(1);
  std::latch release_a(1);
  std::atomic<bool> b_waited{false};
  std::atomic<int> snapshots{0};
  store.set_save_hook([&](HighWaterStore::SaveStep step) {
    if (step == HighWaterStore::SaveStep::WaitingForAnotherSave) {
      b_waited = true;
      release_a.count_down();
      return;
    }
    if (snapshots++ == 0) {
      a_snapshotted.count_down();
      release_a.wait();
    }
  });

  std::thread a([&] { EXPECT_TRUE(store.save()); });
  a_snapshotted.wait();
  ASSERT_TRUE(store.record(DocKey::game("alpha"), 0, 2, digest('b')));
  std::thread b([&] { EXPECT_TRUE(store.save()); });
  // With the save lock, B has released A from its waiting step; without it B has finished.
  b.join();
  if (!b_waited) release_a.count_down();
  a.join();

  EXPECT_TRUE(b_waited) << "the second save did not wait for the first";
  EXPECT_EQ(open_ok(path)->snapshot(), store.snapshot()) << "an older copy landed last";
}

TEST(HighWaterStoreSave, ConcurrentRecordsAndSavesEndWithTheFinalState) {
  test::TempDir dir;
  const fs::path path = dir / "highwater.json";
  auto store = open_ok(path);
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 1; i <= kRounds; ++i) {
        const std::string game = "g" + std::to_string(t);
        // Every thread also races on one shared slot: seqs only ever rise there.
        if (!store->record(DocKey::channel(game, "c" + std::to_string(i % 5)), 0, i, digest('a'))) ++failures;
        (void)store->record(DocKey::game("shared"), 0, static_cast<std::uint64_t>(i), digest('b'));
        if (i % 3 == 0 && !store->save()) ++failures;
      }
      if (!store->save()) ++failures;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  const HighWater final_state = store->snapshot();
  EXPECT_EQ(final_state.marks.size(), static_cast<std::size_t>(kThreads * 5 + 1));
  EXPECT_EQ(final_state.marks.at("game:shared").seq, static_cast<std::uint64_t>(kRounds));
  EXPECT_EQ(test::read_file(path), highwater_file_text(final_state));
}

}  // namespace
}  // namespace ravn
