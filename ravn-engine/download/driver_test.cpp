#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "ravn-engine/fsx/fsx.hpp"
#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/base/bounded.hpp"
#include "testsupport/engine/download_fixture.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::LogLevel;
using runtime::ScopedLogCapture;
using test::Fault;
using test::pattern;
using test::read_file;
using test::sha256_hex_of;

FileEntry entry(std::string path, const std::string& content) {
  return FileEntry{std::move(path), content.size(), sha256_of(content)};
}

// Reads the debug text of a duration ("1.5s", "250ms", "12.5µs", "0ns") back.
std::optional<std::chrono::nanoseconds> parse_debug_duration(const std::string& text) {
  const std::pair<std::string_view, double> units[] = {{"ms", 1e6}, {"\u00b5s", 1e3}, {"ns", 1}, {"s", 1e9}};
  for (const auto& [unit, scale] : units) {
    if (!text.ends_with(unit)) continue;
    const double value = std::stod(text.substr(0, text.size() - unit.size()));
    return std::chrono::nanoseconds(std::llround(value * scale));
  }
  return std::nullopt;
}

// ---- Grouping and the retry policy ------------------------------------------------------

TEST(GroupByDigest, OneGroupPerDigestInDigestOrder) {
  const std::string a = "alpha", b = "bravo", c = "charlie";
  std::vector<FileEntry> files{entry("x/1", a), entry("y/2", b), entry("z/3", a), entry("w/4", c),
                               entry("v/5", a)};
  auto groups = group_by_digest(files);
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 3u);
  EXPECT_TRUE(std::is_sorted(groups->begin(), groups->end(),
                             [](const BlobGroup& l, const BlobGroup& r) { return l.sha256 < r.sha256; }));
  for (const auto& g : *groups) {
    if (g.sha256 == sha256_of(a)) {
      EXPECT_EQ(g.paths, (std::vector<std::string>{"x/1", "z/3", "v/5"}));
      EXPECT_EQ(g.size, a.size());
    }
  }
}

TEST(GroupByDigest, OneDigestWithTwoSizesIsRefused) {
  std::vector<FileEntry> files{entry("a.bin", "same"), entry("b.bin", "same")};
  files[1].size = 99;
  auto groups = group_by_digest(files);
  ASSERT_FALSE(groups);
  ASSERT_TRUE(groups.error().is<EngineError::Integrity>());
  EXPECT_EQ(groups.error().get<EngineError::Integrity>()->text,
            "b.bin: listed with 99 bytes, but a.bin has the same digest with 4 bytes");
}

TEST(RetryPolicy, DelaysDoubleFromTheBaseUpToTheCap) {
  DownloadOptions o;
  const std::chrono::nanoseconds expected[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  for (std::uint32_t attempt = 1; attempt <= 7; ++attempt)
    EXPECT_EQ(retry_delay(o, attempt), expected[attempt - 1]);
  // The exponent stops at 16 and the product saturates instead of overflowing.
  o.retry_max_delay = std::chrono::nanoseconds::max();
  EXPECT_EQ(retry_delay(o, 40), 500ms * 65536);
  o.retry_base_delay = std::chrono::nanoseconds::max() / 4;
  EXPECT_EQ(retry_delay(o, 3), std::chrono::nanoseconds::max());
}

TEST(RetryPolicy, JitterStaysWithinTheDelay) {
  EXPECT_EQ(retry_jitter(0ns), 0ns);
  std::set<std::int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    auto d = retry_jitter(10s);
    EXPECT_GE(d, 0ns);
    EXPECT_LE(d, 10s);
    seen.insert(d.count());
  }
  EXPECT_GT(seen.size(), 150u);  // drawn, not fixed
}

TEST(RetryPolicy, OnlyTransientKindsAreRetried) {
  const std::pair<EngineError, bool> cases[] = {
      {EngineError::Network{"reset"}, true},
      {EngineError::Http{503, "retry-after=120"}, true},
      {EngineError::Http{400, std::nullopt}, true},
      {EngineError::io("/x", IoErrorKind::AccessDenied, "denied"), true},
      {EngineError::io("/x", IoErrorKind::DiskFull, "full"), false},  // waiting frees no space
      {EngineError::Integrity{"bad"}, true},
      {EngineError::GameRunning{}, true},
      {EngineError::Busy{}, true},
      {EngineError::NotFound{}, false},
      {EngineError::InsufficientSpace{1, 0}, false},  // retryable by the user, not by the driver
      {EngineError::Cancelled{}, false},
      {EngineError::Paused{}, false},
      {EngineError::unsafe_location("no"), false},
      {EngineError::Conflicts{{"a"}}, false},
      {EngineError::WrongGame{"g"}, false},
      {EngineError::NotInstalled{}, false},
      {EngineError::LauncherTooOld{"9.9.9"}, false},
  };
  for (const auto& [error, retried] : cases) EXPECT_EQ(is_retried(error), retried) << error.code();
}

// ---- The driver ---------------------------------------------------------------------------

class Driver : public test::DownloadFixture {
 protected:
  EngineResult<void> run(const std::vector<FileEntry>& files) { return download_files(job(), files); }
  std::size_t request_count(const std::string& content) {
    return server.requests_for(test::blob_url_path(sha256_hex_of(content))).size();
  }
};

TEST_F(Driver, EmptyListSucceedsOrReportsTheStop) {
  counters.files_total = 9;
  counters.bytes_total = 9;
  EXPECT_TRUE(run({}));
  EXPECT_EQ(counters.files_total.load(), 0u);
  EXPECT_EQ(counters.bytes_total.load(), 0u);
  control.pause();
  EXPECT_EQ(run({}).error(), EngineError(EngineError::Paused{}));
}

TEST_F(Driver, DuplicatesAreDownloadedOnceAndCopied) {
  const auto content = pattern(40'000, 1);
  server.put_blob(test::kGame, content);
  std::vector<FileEntry> files{entry("a/one.dll", content), entry("b/two.dll", content),
                               entry("three.dll", content)};
  ASSERT_TRUE(run(files));
  EXPECT_EQ(request_count(content), 1u);
  for (const auto& f : files) EXPECT_EQ(read_file(staged(f.path)), content);
  EXPECT_EQ(counters.files_done.load(), 3u);
  EXPECT_EQ(counters.files_total.load(), 3u);
  EXPECT_EQ(counters.bytes_total.load(), content.size());
  EXPECT_EQ(counters.bytes_done.load(), content.size());
}

// The workers share the staging folders of the phase: each is opened (or created) at its
// first use, not again for every file, so with every later opening of a staging folder
// failing the phase still goes through.
TEST_F(Driver, TheStagingFoldersAreOpenedOncePerPhaseNotPerFile) {
  std::vector<FileEntry> files;
  for (unsigned i = 0; i < 400; ++i) {
    const auto content = pattern(100 + i, i);
    server.put_blob(test::kGame, content);
    files.push_back(entry((i % 2 ? "a/f" : "b/f") + std::to_string(i), content));
  }
  platform::ScopedFaults faults;
  // Enough for the first files of both folders, from every worker at once.
  platform::FaultInjection::fail(platform::FaultOp::OpenDir, platform::IoErrorKind::AccessDenied, 1'000'000,
                                 "/.ravn/staging", 120);
  auto result = run(files);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(platform::FaultInjection::injected(platform::FaultOp::OpenDir), 0);
  for (const auto& f : files) EXPECT_TRUE(fs::exists(staged(f.path))) << f.path;
}

// The local copy's folder moved out of the install while the copy is written (a new folder
// put in its place): the copy is not moved into the folder outside, nor is anything left
// there, and the phase is refused.
TEST_F(Driver, ACopysFolderMovedOutDuringTheCopyReceivesNothing) {
  const auto content = pattern(300'000, 2);
  server.put_blob(test::kGame, content);
  const fs::path sub = staged("sub/b.bin").parent_path();
  const fs::path outside = dir.path() / "outside";
  test::AtFirstWrite hook;
  hook.folder = sub;
  hook.act = [&] {
    fs::create_directories(outside);
    fs::rename(sub, outside / "sub");
    fs::create_directory(sub);
  };
  EngineResult<void> result;
  {
    test::ScopedRecorder recording(hook);
    result = test::finished_or_stop(
        [&] {
          return run({entry("a.bin", content), entry("sub/b.bin", content)});
        },
        "a copy whose folder is moved out");
  }
  ASSERT_TRUE(hook.done);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            EngineError::unsafe_location(sub.string() + " was moved or replaced while in use"));
  EXPECT_TRUE(fs::is_empty(outside / "sub"));
  EXPECT_TRUE(fs::is_empty(sub));
  EXPECT_EQ(read_file(staged("a.bin")), content);
}

TEST_F(Driver, ConcurrencyOneRunsGroupsInDigestOrder) {
  for (std::uint64_t concurrency : {0u, 1u}) {
    SCOPED_TRACE(concurrency);
    options.concurrency = concurrency;
    std::vector<FileEntry> files;
    std::vector<std::string> digests;
    for (unsigned i = 0; i < 6; ++i) {
      const auto content = pattern(1000 + i, 100 * (concurrency + 1) + i);
      server.put_blob(test::kGame, content);
      files.push_back(entry("c" + std::to_string(concurrency) + "/f" + std::to_string(i), content));
      digests.push_back(test::blob_url_path(sha256_hex_of(content)));
    }
    const auto before = server.requests().size();
    ASSERT_TRUE(run(files));
    std::vector<std::string> order;
    auto all = server.requests();
    for (std::size_t i = before; i < all.size(); ++i) order.push_back(all[i].path);
    std::sort(digests.begin(), digests.end());
    EXPECT_EQ(order, digests);
  }
}

TEST_F(Driver, ALiveConcurrencySettingIsFollowedWhileThePhaseRuns) {
  // Every answer is held back for a second, so blobs overlap exactly when the driver runs
  // them side by side.
  std::atomic<std::uint64_t> setting{1};
  std::vector<FileEntry> files;
  for (unsigned i = 0; i < 8; ++i) {
    const auto content = pattern(500, 200 + i);
    server.put_blob(test::kGame, content);
    files.push_back(entry("live/f" + std::to_string(i), content));
  }
  server.add_fault("*", Fault::delay_answer(1s), 0);
  DownloadJob live = job();
  live.concurrency_setting = &setting;
  auto result = runtime::spawn([&] { return download_files(live, files); });
  for (int i = 0; i < 6000 && server.requests().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.requests().size(), 1u);  // one at a time so far
  setting = 4;                              // raised while the first blob is in flight
  auto r = result.get();
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r) << r->error();
  EXPECT_GE(server.max_in_flight(), 2u);
  EXPECT_LE(server.max_in_flight(), 4u);
  EXPECT_EQ(counters.files_done.load(), files.size());
}

TEST_F(Driver, TransientFailuresAreRetriedUpToTheLimitWithWarnings) {
  ScopedLogCapture log;
  const auto content = pattern(2000, 2);
  server.put_blob(test::kGame, content);
  // A hint of two minutes would stall the test if the driver obeyed it.
  server.add_fault(test::blob_url_path(sha256_hex_of(content)), Fault::with_status(503, "", "120"), 0);
  auto r = run({entry("bin/flaky.bin", content)});
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<EngineError::Http>());
  EXPECT_EQ(r.error().get<EngineError::Http>()->status, 503);
  EXPECT_EQ(request_count(content), 8u);
  auto warns = log.records(LogLevel::Warn, kDownloadLogTarget, "download failed; retrying");
  ASSERT_EQ(warns.size(), 7u);
  for (std::size_t i = 0; i < warns.size(); ++i) {
    const auto& f = warns[i].fields;
    std::vector<std::string> keys;
    for (auto& [k, v] : f.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"path", "attempt", "error", "delay"}));
    EXPECT_EQ(f["path"], "bin/flaky.bin");
    EXPECT_EQ(f["attempt"], i + 1);
    EXPECT_EQ(f["error"], r.error().display());
    // The jittered delay: never above its cap (4 ms, 8 ms, 16 ms, then the 20 ms maximum).
    const auto delay = parse_debug_duration(f["delay"].get<std::string>());
    ASSERT_TRUE(delay) << f["delay"];
    EXPECT_GE(*delay, 0ns);
    EXPECT_LE(*delay, retry_delay(options, static_cast<std::uint32_t>(i + 1))) << f["delay"];
  }
}

TEST_F(Driver, FinalFailuresAreNotRetried) {
  ScopedLogCapture log;
  const auto missing = pattern(10, 3);  // never put on the server: 404
  auto r = run({entry("gone.bin", missing)});
  EXPECT_EQ(r.error(), EngineError(EngineError::NotFound{}));
  EXPECT_EQ(request_count(missing), 1u);
  EXPECT_TRUE(log.records(LogLevel::Warn, kDownloadLogTarget).empty());
}

TEST_F(Driver, OneFailureStopsNothingElse) {
  std::vector<FileEntry> files;
  for (unsigned i = 0; i < 5; ++i) {
    const auto content = pattern(3000, 40 + i);
    server.put_blob(test::kGame, content);
    files.push_back(entry("ok" + std::to_string(i), content));
  }
  files.push_back(entry("missing", pattern(50, 99)));
  auto r = run(files);
  EXPECT_EQ(r.error(), EngineError(EngineError::NotFound{}));
  for (unsigned i = 0; i < 5; ++i) EXPECT_TRUE(fs::exists(staged("ok" + std::to_string(i))));
  EXPECT_EQ(counters.files_done.load(), 5u);
}

TEST_F(Driver, AnErrorThatIsNotRetriedEndsAsTheStopWhenTheStopCameMeanwhile) {
  ScopedLogCapture log;
  int tries = 0;
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "pause");
    OperationControl stopper;
    control = stopper;
    // The stop comes while the try runs; the try then fails with a final error.
    auto r = download_with_retries(job(), "a.bin", [&]() -> EngineResult<void> {
      ++tries;
      cancel ? stopper.cancel() : stopper.pause();
      return std::unexpected(EngineError{EngineError::NotFound{}});
    });
    EXPECT_EQ(r.error(), cancel ? EngineError(EngineError::Cancelled{}) : EngineError(EngineError::Paused{}));
  }
  EXPECT_EQ(tries, 2);
  // Unstopped, the same error is the result; a stop already set prevents the first try.
  control = OperationControl();
  auto plain = download_with_retries(job(), "a.bin", [&]() -> EngineResult<void> {
    ++tries;
    return std::unexpected(EngineError{EngineError::NotFound{}});
  });
  EXPECT_EQ(plain.error(), EngineError(EngineError::NotFound{}));
  control.pause();
  auto never = download_with_retries(job(), "a.bin", [&]() -> EngineResult<void> {
    ++tries;
    return {};
  });
  EXPECT_EQ(never.error(), EngineError(EngineError::Paused{}));
  EXPECT_EQ(tries, 3);
  EXPECT_TRUE(log.records(LogLevel::Warn, kDownloadLogTarget).empty());
}

TEST_F(Driver, AStopDuringTheBackOffEndsAtOnce) {
  options.retry_base_delay = 10min;
  options.retry_max_delay = 10min;
  const auto content = pattern(100, 4);
  server.put_blob(test::kGame, content);
  server.add_fault(test::blob_url_path(sha256_hex_of(content)), Fault::with_status(503), 0);
  ScopedLogCapture log;
  auto result = std::async(std::launch::async, [&] { return run({entry("a.bin", content)}); });
  for (int i = 0; i < 3000 && log.records().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(log.records().size(), 1u);
  control.cancel();
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(result.get().error(), EngineError(EngineError::Cancelled{}));
  EXPECT_EQ(request_count(content), 1u);
}

// ---- End to end: a whole release staged through injected faults ---------------------------

struct Release {
  std::vector<FileEntry> files;
  std::map<std::string, std::string> content_of;  // path -> bytes
  std::vector<std::string> distinct;              // distinct contents
};

// About 50 files: sizes from empty to 600 KB, some contents listed under several paths.
Release make_release(test::DistServer& server) {
  Release r;
  auto add = [&](const std::string& path, const std::string& content) {
    r.files.push_back(entry(path, content));
    r.content_of[path] = content;
    if (std::find(r.distinct.begin(), r.distinct.end(), content) == r.distinct.end()) {
      r.distinct.push_back(content);
      server.put_blob(test::kGame, content);
    }
  };
  add("empty.txt", "");
  for (unsigned i = 0; i < 40; ++i) {
    const std::size_t size = (i * 7919u) % 600'000 + 1;
    add("data/d" + std::to_string(i % 5) + "/file" + std::to_string(i) + ".pak", pattern(size, 1000 + i));
  }
  // Duplicates, x.dll and x.exe in one folder among them.
  add("bin/x.dll", r.content_of["data/d0/file0.pak"]);
  add("bin/x.exe", r.content_of["data/d0/file0.pak"]);
  add("bin/y.dll", r.content_of["data/d1/file1.pak"]);
  add("bin/z.dll", r.content_of["data/d1/file1.pak"]);
  add("bin/empty2.txt", "");
  for (unsigned i = 0; i < 4; ++i)
    add("big/b" + std::to_string(i) + ".bin", pattern(1'500'000 + i, 5000 + i));
  return r;
}

class EndToEnd : public test::DownloadFixture {
 protected:
  void verify_all_staged(const Release& rel) { verify_all_staged(rel, counters); }
  void verify_all_staged(const Release& rel, const DownloadCounters& counters) {
    for (const auto& f : rel.files) {
      auto digest = fsx::sha256_file(staged(f.path));
      ASSERT_TRUE(digest) << f.path;
      EXPECT_EQ(digest->sha256, f.sha256.str()) << f.path;
      EXPECT_EQ(digest->size, f.size) << f.path;
    }
    EXPECT_EQ(counters.files_done.load(), rel.files.size());
    EXPECT_EQ(counters.bytes_done.load(), counters.bytes_total.load());
  }
};

TEST_F(EndToEnd, StagesAReleaseThroughInjectedFaults) {
  ScopedLogCapture log;
  options.concurrency = 3;
  const Release rel = make_release(server);
  ASSERT_GE(rel.files.size(), 50u);
  auto url = [&](const std::string& path) {
    return test::blob_url_path(sha256_hex_of(rel.content_of.at(path)));
  };
  // Faults on the first requests of a few blobs (a path's faults apply in the order added).
  const std::string reset = url("big/b0.bin"), unavailable = url("big/b1.bin"), whole = url("big/b2.bin"),
                    early = url("data/d3/file3.pak");
  server.add_fault(reset, Fault::drop_after(700'000));
  server.add_fault(unavailable, Fault::with_status(503, R"({"error":"busy"})", "30"), 2);
  // Early ends: part of the body, a pause, then the connection closes.
  server.add_fault(whole, Fault::stall_after(400'000, 300ms));
  server.add_fault(whole, Fault::ignore_range());  // a 200 to the resumed request
  server.add_fault(early, Fault::stall_after(1000, 300ms));

  auto result = download_files(job(), rel.files);
  ASSERT_TRUE(result) << result.error();
  verify_all_staged(rel);

  // Each distinct blob: one GET that went through, plus one per injected failure.
  const std::map<std::string, std::size_t> failed{{reset, 1}, {unavailable, 2}, {whole, 1}, {early, 1}};
  for (const auto& content : rel.distinct) {
    const auto path = test::blob_url_path(sha256_hex_of(content));
    const auto it = failed.find(path);
    EXPECT_EQ(server.requests_for(path).size(), 1 + (it == failed.end() ? 0 : it->second)) << path;
  }
  EXPECT_LE(server.max_in_flight(), 3u);

  // Resumed requests carry Range and If-Range; the 200 to b2's ranged request restarted it.
  const auto early_reqs = server.requests_for(early);
  ASSERT_EQ(early_reqs.size(), 2u);
  EXPECT_EQ(early_reqs[1].range, "bytes=1000-");
  EXPECT_EQ(early_reqs[1].if_range, "\"" + sha256_hex_of(rel.content_of.at("data/d3/file3.pak")) + "\"");
  const auto whole_reqs = server.requests_for(whole);
  ASSERT_EQ(whole_reqs.size(), 2u);
  EXPECT_EQ(whole_reqs[1].range, "bytes=400000-");
  EXPECT_TRUE(whole_reqs[1].if_range);
  EXPECT_EQ(whole_reqs[1].status, 200);
  const auto reset_reqs = server.requests_for(reset);
  ASSERT_EQ(reset_reqs.size(), 2u);
  EXPECT_EQ(reset_reqs[1].range.has_value(), reset_reqs[1].if_range.has_value());

  // One warning per failed try, naming the blob's first path.
  auto warns = log.records(LogLevel::Warn, kDownloadLogTarget, "download failed; retrying");
  std::multiset<std::string> warned;
  for (const auto& w : warns) warned.insert(w.fields["path"].get<std::string>());
  EXPECT_EQ(warned, (std::multiset<std::string>{"big/b0.bin", "big/b1.bin", "big/b1.bin", "big/b2.bin",
                                                "data/d3/file3.pak"}));
}

TEST_F(EndToEnd, PauseAndCancelEndThePhasePromptlyAndLeaveResumableParts) {
  const Release rel = make_release(server);
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "pause");
    // Slow the transfer down so the stop lands mid-phase: a bandwidth limit for the
    // pause, stalled bodies for the cancel.
    OperationControl stopper;
    control = stopper;
    counters.bytes_done = 0;
    if (cancel) {
      limiter.set_rate(0);
      // Stalls that outlast the test's own wait below (the read time-out is longer still).
      server.add_fault("*", Fault::stall_after(50'000, 45s), 0);
    } else {
      limiter.set_rate(256 * 1024);
    }
    auto result = runtime::spawn([&] { return download_files(job(), rel.files); });
    for (int i = 0; i < 6000 && counters.bytes_done.load() < 100'000; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GE(counters.bytes_done.load(), 100'000u);
    if (cancel) {
      stopper.cancel();
    } else {
      stopper.pause();
    }
    bool ended = false;
    for (int i = 0; i < 120 && !ended; ++i) ended = result.wait_for(250ms);
    ASSERT_TRUE(ended) << "the phase did not end after the stop";
    auto r = result.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error(),
              cancel ? EngineError(EngineError::Cancelled{}) : EngineError(EngineError::Paused{}));
    server.clear_faults();
    limiter.set_rate(0);
  }
  // Part files were left behind, and a new run finishes from them with ranged requests.
  std::size_t parts = 0;
  for (auto& e :
       fs::recursive_directory_iterator(root / ".ravn" / "staging" / std::string(test::kKey) / "parts"))
    if (e.is_regular_file() && e.file_size() > 0) ++parts;
  EXPECT_GT(parts, 0u);
  const auto before = server.requests().size();
  control = OperationControl();
  DownloadCounters fresh;
  ASSERT_TRUE(download_files(job(fresh), rel.files));
  verify_all_staged(rel, fresh);
  auto all = server.requests();
  const bool ranged = std::any_of(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                                  [](const test::RequestRecord& r) { return r.range && r.if_range; });
  EXPECT_TRUE(ranged);
}

}  // namespace
}  // namespace ravn
