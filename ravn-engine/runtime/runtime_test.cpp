#include "ravn-engine/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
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

// ---- parallel_for --------------------------------------------------------------------------

TEST(ParallelFor, CallsEveryIndexOnceAtAnyGrain) {
  BlockingPool pool(3);
  for (const auto& [count, grain] : std::vector<std::pair<std::size_t, std::size_t>>{
           {0, 4}, {1, 4}, {7, 1}, {8, 4}, {9, 4}, {1000, 32}, {5, 0}}) {
    std::vector<std::atomic<int>> calls(count);
    parallel_for(pool, count, grain, [&](std::size_t i) { calls[i].fetch_add(1); });
    for (std::size_t i = 0; i < count; ++i)
      EXPECT_EQ(calls[i].load(), 1) << "count " << count << " grain " << grain << " index " << i;
  }
}

// Two calls that can only end together: they must run on two threads at once. Bounded: a
// call that waits alone gives up and the test fails instead of hanging.
TEST(ParallelFor, ThePoolsThreadsWorkBesideTheCaller) {
  BlockingPool pool(1);
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::set<std::thread::id> threads;
  bool met = true;
  parallel_for(pool, 2, 1, [&](std::size_t) {
    std::unique_lock lock(m);
    ++arrived;
    threads.insert(std::this_thread::get_id());
    cv.notify_all();
    if (!cv.wait_for(lock, 60s, [&] { return arrived == 2; })) met = false;
  });
  EXPECT_TRUE(met);
  EXPECT_EQ(threads.size(), 2U);
  EXPECT_TRUE(threads.contains(std::this_thread::get_id()));
}

// With every thread of the pool taken by other work the caller does it all and returns
// without waiting for its helpers, which find nothing left when they start.
TEST(ParallelFor, ABusyPoolLeavesTheWorkToTheCaller) {
  BlockingPool pool(1);
  std::latch release(1);
  auto blocker = pool.submit([&] {
    release.wait();
    return true;
  });
  std::vector<int> calls(64, 0);
  auto caller = spawn([&] {
    parallel_for(pool, calls.size(), 4, [&](std::size_t i) { ++calls[i]; });
    return true;
  });
  const bool returned = caller.wait_for(60s);
  release.count_down();
  EXPECT_TRUE(returned) << "parallel_for waited for a helper that could not start";
  EXPECT_TRUE(caller.get().value_or(false));
  EXPECT_EQ(std::count(calls.begin(), calls.end(), 1), 64);
  EXPECT_TRUE(blocker.wait().value_or(false));
}

TEST(ParallelFor, OnAPoolThreadEverythingRunsThere) {
  BlockingPool pool(2);
  auto job = pool.submit([&pool] {
    std::set<std::thread::id> threads;
    parallel_for(pool, 100, 1, [&](std::size_t) { threads.insert(std::this_thread::get_id()); });
    return threads == std::set<std::thread::id>{std::this_thread::get_id()};
  });
  EXPECT_EQ(job.wait(), JobResult<bool>(true));
}

TEST(ParallelFor, AThrownExceptionReachesTheCaller) {
  BlockingPool pool(3);
  try {
    parallel_for(pool, 200, 1, [&](std::size_t i) {
      if (i == 7) throw std::runtime_error("bad entry");
    });
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "bad entry");
  }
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
