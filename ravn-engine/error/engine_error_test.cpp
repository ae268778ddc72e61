#include "ravn-engine/error/engine_error.hpp"

#include <gtest/gtest.h>

namespace ravn {
namespace {

struct Row {
  EngineError error;
  std::string code;
  std::string display;
  bool retryable;
};

TEST(EngineError, CodeDisplayAndRetryableOfEveryVariant) {
  const std::vector<Row> rows = {
      {EngineError::Network{"connection refused"}, "network", "network error: connection refused", true},
      {EngineError::Http{503, std::nullopt}, "http_503", "server returned HTTP 503", true},
      {EngineError::Http{429, "retry-after=30"}, "http_429", "server returned HTTP 429 (retry-after=30)",
       true},
      {EngineError::NotFound{}, "not_found", "not found or not authorised", false},
      {CoreError(CoreError::Mismatch{"a", "b"}), "document_mismatch", "document mismatch: expected a, got b",
       false},
      {CoreError::malformed("x"), "malformed", "malformed document: x", false},
      {EngineError::io("/games/x/file.bin", IoErrorKind::SharingViolation, "in use"), "io",
       "I/O error at /games/x/file.bin: in use", true},
      {EngineError::Conflicts{{"a.txt"}}, "conflicts", "1 existing file(s) would be overwritten", false},
      {EngineError::Conflicts{{"a", "b", "c"}}, "conflicts", "3 existing file(s) would be overwritten",
       false},
      {EngineError::InsufficientSpace{1234567, 89}, "insufficient_space",
       "not enough disk space: need 1234567 bytes, 89 available", true},
      {EngineError::GameRunning{}, "game_running", "the game is running; close it first", true},
      {EngineError::Busy{}, "busy", "another operation is already in progress for this installation", true},
      {EngineError::Cancelled{}, "cancelled", "operation cancelled", false},
      {EngineError::Paused{}, "paused", "operation paused", false},
      {EngineError::Integrity{"digest of data.pak"}, "integrity",
       "downloaded data failed verification: digest of data.pak", true},
      {EngineError::unsafe_location("system folder"), "unsafe_location",
       "unsafe install location: system folder", false},
      {EngineError::WrongGame{"other-game"}, "wrong_game",
       "installation is for a different game (other-game)", false},
      {EngineError::NotInstalled{}, "not_installed", "not installed", false},
      {EngineError::LauncherTooOld{"2.0.0"}, "launcher_too_old",
       "this release requires RavnLauncher 2.0.0 or newer", false},
      {EngineError::InjectedCrash{"after_publish"}, "injected_crash", "simulated crash at after_publish",
       false},
  };
  std::size_t seen = 0;
  std::vector<bool> variants(std::variant_size_v<EngineError::Variant>, false);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(row.error.code(), row.code);
    EXPECT_EQ(row.error.display(), row.display);
    EXPECT_EQ(row.error.retryable(), row.retryable);
    if (!variants[row.error.v.index()]) ++seen;
    variants[row.error.v.index()] = true;
  }
  EXPECT_EQ(seen, variants.size()) << "every variant appears in the table";
}

TEST(EngineError, EveryCoreKindPassesThroughWithItsOwnCodeAndMessage) {
  const std::vector<CoreError> cores = {
      CoreError::invalid("game_id", "empty"),
      CoreError::unsafe_path("../x", "parent component"),
      CoreError::bad_signature("nope"),
      CoreError::UntrustedKey{"k1"},
      CoreError::Mismatch{"a", "b"},
      CoreError::SequenceRollback{"catalog", 1, 2},
      CoreError::GenerationRollback{"g", 1, 2},
      CoreError::SequenceConflict{"catalog", 3},
      CoreError::UnauthorizedDowngrade{"1.0.0", "2.0.0"},
      CoreError::malformed("bad"),
  };
  const std::vector<std::string> codes = {"invalid",
                                          "unsafe_path",
                                          "bad_signature",
                                          "untrusted_key",
                                          "document_mismatch",
                                          "sequence_rollback",
                                          "generation_rollback",
                                          "sequence_conflict",
                                          "unauthorized_downgrade",
                                          "malformed"};
  for (std::size_t i = 0; i < cores.size(); ++i) {
    EngineError e = cores[i];
    ASSERT_TRUE(e.is<EngineError::Core>());
    EXPECT_EQ(e.get<EngineError::Core>()->error, cores[i]);
    EXPECT_EQ(e.code(), codes[i]);
    EXPECT_EQ(e.display(), cores[i].display());
    EXPECT_FALSE(e.retryable());
  }
}

TEST(EngineError, OnlyIoHasACause) {
  EngineError io = EngineError::io("/x", IoErrorKind::DiskFull, "no space");
  ASSERT_NE(io.cause(), nullptr);
  EXPECT_EQ(io.cause()->kind, IoErrorKind::DiskFull);
  EXPECT_EQ(EngineError(EngineError::Busy{}).cause(), nullptr);
  EXPECT_EQ(EngineError(CoreError::malformed("x")).cause(), nullptr);
}

TEST(EngineError, DebugForms) {
  EXPECT_EQ(EngineError(EngineError::Busy{}).debug(), "Busy");
  EXPECT_EQ(EngineError(EngineError::Http{429, "retry-after=30"}).debug(),
            "Http { status: 429, code: Some(\"retry-after=30\") }");
  EXPECT_EQ(EngineError(EngineError::InsufficientSpace{5, 3}).debug(true),
            "InsufficientSpace {\n    needed: 5,\n    available: 3,\n}");
  EXPECT_EQ(EngineError(EngineError::Conflicts{{"a", "b"}}).debug(), "Conflicts([\"a\", \"b\"])");
  EXPECT_EQ(EngineError(CoreError::malformed("x")).debug(), "Core(Malformed(\"x\"))");
}

TEST(EngineError, ConvertsIntoEngineResult) {
  auto fail = []() -> EngineResult<int> { return std::unexpected(CoreError::malformed("x")); };
  auto busy = []() -> EngineResult<int> { return std::unexpected(EngineError::Busy{}); };
  EXPECT_EQ(fail().error().code(), "malformed");
  EXPECT_TRUE(busy().error().is<EngineError::Busy>());
}

}  // namespace
}  // namespace ravn
