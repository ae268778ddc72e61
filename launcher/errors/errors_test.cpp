#include "launcher/errors/errors.hpp"

#include <gtest/gtest.h>

#include "ravn-core/json/json.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::launcher {
namespace {

TEST(Refusals, EveryRefusalHasItsOwnRowWithACodeAndAMessage) {
  for (std::size_t i = 0; i < kRefusalCount; ++i) {
    const auto r = static_cast<Refusal>(i);
    SCOPED_TRACE(i);
    EXPECT_FALSE(refusal_code(r).empty());
    EXPECT_FALSE(refusal_message(r).empty());
  }
  EXPECT_EQ(CommandError::of(Refusal::NothingToPause), CommandError::make("idle", "Nothing to pause."));
  EXPECT_EQ(CommandError::of(Refusal::UpdateRejected).code, "update_rejected");
  EXPECT_EQ(CommandError::of(Refusal::ConcurrencyRange).message,
            "Parallel downloads must be between 1 and 8.");
}

TEST(CommandErrorWire, ExactlyCodeThenMessage) {
  EXPECT_EQ(json::compact(serialize_command_error(CommandError::of(Refusal::NothingToPause))),
            R"({"code":"idle","message":"Nothing to pause."})");
}

TEST(SizeText, Table) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},
      {1331, "1.3 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1610612736, "1.5 GB"},
      {1ULL << 50, "1024.0 TB"},
      {1ULL << 60, "1048576.0 TB"},
  };
  for (const auto& [n, text] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(size_text(n), text);
  }
}

TEST(UserMessage, ByEngineFailure) {
  using E = EngineError;
  const std::tuple<EngineError, std::string_view, std::string_view> cases[] = {
      {E::Network{"reset"}, "network",
       "Couldn't reach the download server. Check your connection and try again."},
      {E::Http{429, std::nullopt}, "http_429", "The server is busy. Try again in a minute."},
      {E::Http{503, std::nullopt}, "http_503", "The download server had a problem. Try again later."},
      {E::NotFound{}, "not_found", "This game or channel isn't available to you."},
      {CoreError(CoreError::SequenceRollback{"x", 1, 2}), "sequence_rollback",
       "The server sent outdated or conflicting release information, so it was rejected."},
      {CoreError(CoreError::SequenceConflict{"x", 1}), "sequence_conflict",
       "The server sent outdated or conflicting release information, so it was rejected."},
      {CoreError(CoreError::UnauthorizedDowngrade{"1.0.0", "2.0.0"}), "unauthorized_downgrade",
       "The offered build is older than yours and isn't an approved rollback."},
      {CoreError(CoreError::GenerationRollback{"g", 1, 2}), "generation_rollback",
       "Release information failed verification and was rejected."},
      {E::io("/x", IoErrorKind::Other, "boom"), "io",
       "A file couldn't be read or written. Make sure the install folder is accessible."},
      {E::io("/x", IoErrorKind::DiskFull, "No space left on device"), "io",
       "The disk or your disk quota is full. Free some space, then try again."},
      {E::Conflicts{{"a", "b", "c"}}, "conflicts", "3 existing item(s) are in the way."},
      {E::Conflicts{}, "conflicts", "0 existing item(s) are in the way."},
      {E::InsufficientSpace{512, 2048}, "insufficient_space",
       "Not enough disk space: 512 B needed, 2.0 KB free."},
      {E::Paused{}, "paused", "operation paused"},
      {E::Cancelled{}, "cancelled", "operation cancelled"},
      {E::GameRunning{}, "game_running", "the game is running; close it first"},
  };
  for (const auto& [error, code, message] : cases) {
    SCOPED_TRACE(std::string(code));
    const CommandError c = CommandError::from_engine(error);
    EXPECT_EQ(c.code, code);
    EXPECT_EQ(c.message, message);
  }
}

TEST(OperationErrorFromError, RetryableByVariant) {
  using E = EngineError;
  EXPECT_TRUE(OperationError::from_error(E::Integrity{"x"}).retryable);
  EXPECT_TRUE(OperationError::from_error(E::Network{"x"}).retryable);
  EXPECT_FALSE(OperationError::from_error(E::Cancelled{}).retryable);
  EXPECT_FALSE(OperationError::from_error(E::Conflicts{}).retryable);
  EXPECT_FALSE(OperationError::from_error(CoreError::malformed("x")).retryable);
  const OperationError e = OperationError::from_error(E::Http{503, std::nullopt});
  EXPECT_EQ(e.code, "http_503");
  EXPECT_EQ(e.message, "The download server had a problem. Try again later.");
}

TEST(ShellAndUpdaterFailures, OpenerKeepsItsTextUpdaterHidesItsOwn) {
  EXPECT_EQ(opener_error("no handler for x"), CommandError::make("os", "no handler for x"));
  runtime::ScopedLogCapture logs;
  const CommandError a = update_error("feed said 500");
  const CommandError b = update_error("disk full");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.code, "update_failed");
  auto warns = logs.records(runtime::LogLevel::Warn, "ravn_launcher_lib::updater", "launcher update failed");
  ASSERT_EQ(warns.size(), 2U);
  EXPECT_EQ(warns[0].fields["error"], "feed said 500");
}

}  // namespace
}  // namespace ravn::launcher
