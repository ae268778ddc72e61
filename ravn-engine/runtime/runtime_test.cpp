#include "ravn-engine/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

namespace ravn::runtime {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, RunsJobsAndReportsThrowingOnesAsFailures) {
  BlockingPool pool(2);
  auto ok = pool.submit([] { return 41 + 1; });
  auto bad = pool.submit([]() -> int { throw std::runtime_error("disk on fire"); });
  auto odd = pool.submit([]() -> int { throw 7; });
  EXPECT_EQ(ok.wait(), JobResult<int>(42));
  EXPECT_EQ(bad.wait().error().description, "job panicked: disk on fire");
  EXPECT_EQ(odd.wait().error().description, "job panicked: unknown exception");
}

TEST(BlockingPool, QueuedJobsEndWithoutResultWhenThePoolGoesAway) {
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  Job<int> blocker;
  Job<int> queued;
  {
    BlockingPool pool(1);
    blocker = pool.submit([&] {
      started = true;
      while (!release.load()) std::this_thread::sleep_for(1ms);
      return 1;
    });
    while (!started.load()) std::this_thread::sleep_for(1ms);
    queued = pool.submit([] { return 2; });
    std::thread releaser([&] {
      std::this_thread::sleep_for(20ms);
      release = true;
    });
    releaser.detach();
  }
  EXPECT_EQ(blocker.wait(), JobResult<int>(1));
  EXPECT_EQ(queued.wait().error().description, "blocking pool shut down");
}

TEST(BlockingPool, SharedPoolRunsManyJobsAtOnce) {
  ASSERT_GE(blocking_pool().size(), 4u);
  std::vector<Job<int>> jobs;
  for (int i = 0; i < 100; ++i) jobs.push_back(blocking_pool().submit([i] { return i * 2; }));
  int sum = 0;
  for (auto& j : jobs) sum += *j.wait();
  EXPECT_EQ(sum, 9900);
  EXPECT_EQ(run_blocking([] { return std::string("done"); }), JobResult<std::string>("done"));
}

// Every thread of the pool runs a job that uses the pool again: the nested jobs run on the
// threads that ask for them, so all end (a wait there would hold every thread for ever).
TEST(BlockingPool, RunBlockingOnAPoolThreadRunsThereAndFailsAsItWould) {
  const std::size_t threads = blocking_pool().size();
  std::latch all_running(static_cast<std::ptrdiff_t>(threads));
  std::vector<Job<std::pair<int, std::string>>> jobs;
  for (std::size_t i = 0; i < threads; ++i) {
    jobs.push_back(blocking_pool().submit([&] {
      all_running.arrive_and_wait();  // every thread of the pool is taken from here on
      auto nested = run_blocking([] { return 7; });
      auto thrown = run_blocking([]() -> int { throw std::runtime_error("nested"); });
      return std::pair(nested.value_or(0), thrown ? std::string() : thrown.error().description);
    }));
  }
  for (auto& job : jobs) {
    // Bounded: a hang fails the test rather than reaching the test's time-out.
    ASSERT_TRUE(job.wait_for(60s));
    EXPECT_EQ(job.wait(), (JobResult<std::pair<int, std::string>>(std::pair(7, "job panicked: nested"))));
  }
}

// The check is built into debug and sanitizer builds only (the test command runs this
// program under the sanitizers every fourth day), so an optimised build registers no
// test that could only be skipped.
#if RAVN_CHECK_NESTED_WAITS
TEST(BlockingPoolDeathTest, AWaitForAJobOfTheSamePoolStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        BlockingPool pool(2);
        auto outer = pool.submit([&pool] { return pool.submit([] { return 1; }).wait().value_or(0); });
        (void)outer.wait();
      },
      "fatal: a job of a blocking pool waits for a job of the same pool");
}
#endif

TEST(BlockingPool, AJobMayWaitForAnotherPoolsJob) {
  BlockingPool other(1);
  auto outer = other.submit([] { return run_blocking([] { return 3; }).value_or(0); });
  EXPECT_EQ(outer.wait(), JobResult<int>(3));
}

TEST(Task, RacesAgainstATimedWait) {
  std::atomic<bool> go{false};
  auto task = spawn([&] {
    while (!go.load()) std::this_thread::sleep_for(1ms);
    return 5;
  });
  EXPECT_FALSE(task.wait_for(5ms));
  go = true;
  while (!task.wait_for(250ms)) {
  }
  EXPECT_TRUE(task.ready());
  EXPECT_EQ(task.get(), JobResult<int>(5));
}

TEST(DurationDebug, UsesTheLargestFittingUnitWithoutTrailingZeros) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0ns, "0ns"},         {999ns, "999ns"},
      {1000ns, "1\u00b5s"}, {1500ns, "1.5\u00b5s"},
      {250ms, "250ms"},     {1000001ns, "1.000001ms"},
      {1s, "1s"},           {1500ms, "1.5s"},
      {30s, "30s"},         {std::chrono::nanoseconds(2'000'000'001), "2.000000001s"},
      {-5ns, "0ns"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(duration_debug(d), text) << d.count();
}

TEST(Log, CaptureCollectsRecordsAndRestoresTheSink) {
  std::vector<LogRecord> outer;
  LogSink before = set_log_sink([&](const LogRecord& r) { outer.push_back(r); });
  {
    ScopedLogCapture capture;
    log(LogLevel::Warn, "ravn_engine::download", "download failed; retrying",
        {{"path", "a.bin"}, {"attempt", 1}});
    log(LogLevel::Info, "ravn_engine::journal", "other");
    auto warns = capture.records(LogLevel::Warn, "ravn_engine::download");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].fields["attempt"], 1);
    EXPECT_EQ(capture.records().size(), 2u);
  }
  log(LogLevel::Info, "t", "after");
  set_log_sink(std::move(before));
  ASSERT_EQ(outer.size(), 1u);
  EXPECT_EQ(outer[0].message, "after");
}

TEST(Log, LineHasTheFileForm) {
  LogRecord r{
      LogLevel::Warn, "ravn_engine::download", "download failed; retrying", {{"path", "a"}, {"attempt", 2}}};
  auto line = nlohmann::ordered_json::parse(log_line(r));
  std::vector<std::string> keys;
  for (auto& [k, v] : line.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_EQ(line["level"], "WARN");
  EXPECT_EQ(line["target"], "ravn_engine::download");
  EXPECT_EQ(line["fields"].dump(), R"({"message":"download failed; retrying","path":"a","attempt":2})");
}

TEST(SecureRandom, DrawsDifferentValues) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 16; ++i) seen.insert(secure_random_u64());
  EXPECT_GT(seen.size(), 14u);
}

}  // namespace
}  // namespace ravn::runtime
