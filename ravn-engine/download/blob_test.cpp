#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "testsupport/base/bounded.hpp"
#include "testsupport/engine/download_fixture.hpp"

namespace ravn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Fault;
using test::pattern;
using test::read_file;
using test::write_file;

class BlobDownload : public test::DownloadFixture {
 protected:
  EngineResult<void> run(const BlobGroup& g) {
    return download_file(job(), g, g.paths[0], staged(g.paths[0]));
  }
  std::vector<test::RequestRecord> requests(const BlobGroup& g) {
    return server.requests_for(test::blob_url_path(g.sha256));
  }
  // The staged file holds exactly the blob and no part file is left.
  void expect_staged(const BlobGroup& g, const std::string& content) {
    EXPECT_EQ(read_file(staged(g.paths[0])), content);
    EXPECT_FALSE(fs::exists(part(g.paths[0])));
    EXPECT_EQ(counters.file_bytes(g.paths[0]), content.size());
    EXPECT_EQ(counters.bytes_done.load(), content.size());
  }
};

TEST_F(BlobDownload, FreshDownloadStreamsIntoTheStagedFile) {
  const auto content = pattern(700'000, 1);
  auto g = serve("bin/game.exe", content);
  ASSERT_TRUE(run(g));
  expect_staged(g, content);
  auto reqs = requests(g);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].range);
  EXPECT_FALSE(reqs[0].if_range);
}

TEST_F(BlobDownload, AVerifiedStagedFileIsKeptWithoutARequest) {
  const auto content = pattern(1000, 2);
  auto g = serve("data/a.pak", content);
  write_file(staged("data/a.pak"), content);
  ASSERT_TRUE(run(g));
  EXPECT_TRUE(requests(g).empty());
  EXPECT_EQ(counters.file_bytes("data/a.pak"), 1000u);
}

TEST_F(BlobDownload, AnythingElseAtTheStagedPathIsReplaced) {
  const auto content = pattern(1000, 3);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  };
  const Case cases[] = {
      {"right size, wrong digest", [](const fs::path& p) { write_file(p, std::string(1000, 'z')); }},
      {"wrong size", [](const fs::path& p) { write_file(p, "short"); }},
      {"a folder", [](const fs::path& p) { write_file(p / "inner" / "file", "x"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "f" + std::to_string(n++) + ".bin";
    auto g = serve(rel, content);
    c.prepare(staged(rel));
    const auto before = requests(g).size();
    ASSERT_TRUE(run(g));
    EXPECT_EQ(read_file(staged(rel)), content);
    EXPECT_EQ(requests(g).size(), before + 1);
  }
}

TEST_F(BlobDownload, ResumesAPartFileWithRangeAndIfRange) {
  const auto content = pattern(300'000, 4);
  auto g = serve("bin/game.exe", content);
  write_file(part("bin/game.exe"), content.substr(0, 123'456));
  ASSERT_TRUE(run(g));
  expect_staged(g, content);
  auto reqs = requests(g);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].range, "bytes=123456-");
  EXPECT_EQ(reqs[0].if_range, "\"" + g.sha256.str() + "\"");
  EXPECT_EQ(reqs[0].status, 206);
  // The part's bytes are done, but only the rest was received (the measure of speed).
  EXPECT_EQ(counters.bytes_done.load(), 300'000u);
  EXPECT_EQ(counters.bytes_received.load(), 300'000u - 123'456u);
}

TEST_F(BlobDownload, ACompletePartIsVerifiedAndMovedWithoutARequest) {
  const auto content = pattern(5000, 5);
  auto g = serve("a.bin", content);
  write_file(part("a.bin"), content);
  ASSERT_TRUE(run(g));
  expect_staged(g, content);
  EXPECT_TRUE(requests(g).empty());
}

TEST_F(BlobDownload, APartLongerThanTheBlobStartsOver) {
  const auto content = pattern(5000, 6);
  auto g = serve("a.bin", content);
  write_file(part("a.bin"), content + "garbage");
  ASSERT_TRUE(run(g));
  expect_staged(g, content);
  auto reqs = requests(g);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0].range);
}

TEST_F(BlobDownload, AWholeBodyToARangedRequestRestartsThePart) {
  const auto content = pattern(200'000, 7);
  auto g = serve("a.bin", content);
  write_file(part("a.bin"), content.substr(0, 1000));
  server.add_fault(test::blob_url_path(g.sha256), Fault::ignore_range());
  ASSERT_TRUE(run(g));
  expect_staged(g, content);
  auto reqs = requests(g);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].range, "bytes=1000-");
  EXPECT_EQ(reqs[0].status, 200);
}

TEST_F(BlobDownload, AWrongPartIsCaughtAtTheEndAndDeleted) {
  // A part whose bytes are not the blob's prefix: only the final digest can tell.
  const auto content = pattern(10'000, 8);
  auto g = serve("a.bin", content);
  write_file(part("a.bin"), std::string(4000, 'q'));
  auto r = run(g);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<EngineError::Integrity>());
  EXPECT_EQ(r.error().get<EngineError::Integrity>()->text,
            "a.bin: expected " + g.sha256.str() + " (10000 bytes), got " +
                test::sha256_hex_of(std::string(4000, 'q') + content.substr(4000)) + " (10000 bytes)");
  EXPECT_FALSE(fs::exists(part("a.bin")));
  EXPECT_EQ(counters.bytes_done.load(), 0u);
  // The next attempt starts clean and succeeds.
  ASSERT_TRUE(run(g));
  expect_staged(g, content);
}

TEST_F(BlobDownload, ABodyThatEndsEarlyFailsTheFinalCheck) {
  const auto content = pattern(10'000, 9);
  const auto digest = test::sha256_hex_of(content);
  server.put(test::blob_url_path(digest), content.substr(0, 6000));  // the server's copy is short
  BlobGroup g{sha256_of(content), {"short.bin"}, content.size()};
  auto r = run(g);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<EngineError::Integrity>());
  EXPECT_EQ(r.error().get<EngineError::Integrity>()->text,
            "short.bin: expected " + digest + " (10000 bytes), got " +
                test::sha256_hex_of(content.substr(0, 6000)) + " (6000 bytes)");
  EXPECT_FALSE(fs::exists(part("short.bin")));
  EXPECT_FALSE(fs::exists(staged("short.bin")));
}

TEST_F(BlobDownload, MoreDataThanExpectedDeletesThePart) {
  const auto content = pattern(10'000, 10);
  auto g = serve("big.bin", content);
  server.add_fault(test::blob_url_path(g.sha256), Fault::extra_bytes(500));
  auto r = run(g);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), EngineError(EngineError::Integrity{"big.bin: more data than expected"}));
  EXPECT_FALSE(fs::exists(part("big.bin")));
  EXPECT_EQ(counters.file_bytes("big.bin"), 0u);
  EXPECT_EQ(counters.bytes_done.load(), 0u);
}

TEST_F(BlobDownload, ATransportFailureKeepsThePartForTheNextAttempt) {
  const auto content = pattern(100'000, 11);
  auto g = serve("a.bin", content);
  // Part of the body, a pause, then the connection closes before the announced length.
  server.add_fault(test::blob_url_path(g.sha256), Fault::stall_after(40'000, 300ms));
  auto r = run(g);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<EngineError::Network>()) << r.error();
  EXPECT_EQ(fs::file_size(part("a.bin")), 40'000u);
  EXPECT_EQ(counters.bytes_done.load(), 40'000u);
  ASSERT_TRUE(run(g));
  expect_staged(g, content);
  EXPECT_EQ(requests(g).back().range, "bytes=40000-");
}

TEST_F(BlobDownload, ZeroLengthBlob) {
  auto g = serve("empty.txt", "");
  ASSERT_TRUE(run(g));
  expect_staged(g, "");
  ASSERT_EQ(requests(g).size(), 1u);
  EXPECT_FALSE(requests(g)[0].range);
}

TEST_F(BlobDownload, ServerErrorsPassThrough) {
  auto g = serve("a.bin", "abc");
  server.add_fault(test::blob_url_path(g.sha256), Fault::with_status(503, "", "120"));
  auto r = run(g);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().is<EngineError::Http>());
  EXPECT_EQ(r.error().get<EngineError::Http>()->status, 503);
  BlobGroup missing{sha256_of("nowhere"), {"b.bin"}, 7};
  EXPECT_EQ(run(missing).error(), EngineError(EngineError::NotFound{}));
}

TEST_F(BlobDownload, AStopWhileWaitingForDataKeepsThePart) {
  const auto content = pattern(50'000, 12);
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "pause");
    OperationControl stopper;
    control = stopper;
    counters.set("s.bin", 0);
    auto g = serve("s.bin", content);
    fs::remove(part("s.bin"));
    // The stall outlasts the test's own wait below; the fixture's read time-out is longer still.
    server.add_fault(test::blob_url_path(g.sha256), Fault::stall_after(20'000, 45s));
    auto result = std::async(std::launch::async, [&] { return run(g); });
    for (int i = 0; i < 3000 && counters.file_bytes("s.bin") < 20'000; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(counters.file_bytes("s.bin"), 20'000u);
    if (cancel) {
      stopper.cancel();
    } else {
      stopper.pause();
    }
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().is<EngineError::Cancelled>(), cancel);
    EXPECT_EQ(r.error().is<EngineError::Paused>(), !cancel);
    EXPECT_EQ(fs::file_size(part("s.bin")), 20'000u);
  }
  // A new operation resumes from the kept part.
  control = OperationControl();
  BlobGroup g{sha256_of(content), {"s.bin"}, content.size()};
  ASSERT_TRUE(run(g));
  EXPECT_EQ(read_file(staged("s.bin")), content);
  EXPECT_EQ(requests(g).back().range, "bytes=20000-");
}

TEST_F(BlobDownload, AStopInsideABandwidthWaitEndsTheTaskBeforeAnotherByte) {
  // At 8 KiB/s a 1 MiB blob would take two minutes. The limiter's clock is the hook: at the
  // 60th reservation (well past the first second's free bytes, so the wait is not zero) it
  // stops the operation, as if the user did so while the task was about to wait. With the
  // clock then an hour on, the bucket is full and the reservation asks for no wait at all:
  // the stop must hold all the same.
  const auto content = pattern(1 << 20, 13);
  auto g = serve("slow.bin", content);
  for (const auto& [cancel, refilled] :
       {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}, std::pair{true, true}}) {
    SCOPED_TRACE(std::string(cancel ? "cancel" : "pause") + (refilled ? ", no wait left" : ", a wait left"));
    OperationControl stopper;
    control = stopper;
    fs::remove(part("slow.bin"));
    counters.set("slow.bin", 0);
    int reservations = 0;
    std::uint64_t written_at_stop = 0;
    BandwidthLimiter paced(8 * 1024, [&] {
      if (++reservations == 60) {
        written_at_stop = counters.file_bytes("slow.bin");
        cancel ? stopper.cancel() : stopper.pause();
      }
      return std::chrono::steady_clock::now() + (refilled && reservations >= 60 ? 1h : 0h);
    });
    DownloadJob paced_job{*client, test::kGame, test::kKey, root, options, paced, counters, control};
    auto result = std::async(std::launch::async,
                             [&] { return download_file(paced_job, g, "slow.bin", staged("slow.bin")); });
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    auto r = result.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), cancel ? EngineError(EngineError::Cancelled{}) : EngineError(EngineError::Paused{}));
    // Nothing was written after the stop: not the piece it was charged for, not the rest
    // of its chunk.
    EXPECT_GT(written_at_stop, 8u * 1024);
    EXPECT_EQ(fs::file_size(part("slow.bin")), written_at_stop);
    EXPECT_EQ(counters.file_bytes("slow.bin"), written_at_stop);
    EXPECT_EQ(reservations, 60);
  }
}

// The part file's folder is held from the task's first look. Moved out of the install
// while the blob is under way (another folder, or a link, put in its place), it receives
// nothing more once the server has answered and hands nothing over: the task is refused,
// nothing is staged, and the folder outside keeps what it held.
TEST_F(BlobDownload, APartFolderMovedOutWhileInUseIsRefused) {
  const auto content = pattern(200'000, 14);
  const fs::path parts = part("a.bin").parent_path();
  const fs::path outside = dir.path() / "outside";
  enum class When { WhileTheAnswerIsHeld, WhileTheBodyStreams };
  struct Case {
    const char* name;
    When when;
    bool link;          // a link to the moved folder in its place, else a new folder
    bool part_outside;  // the part file, written before the move, is in the folder outside
  };
  const Case cases[] = {
      {"a folder in its place while the server holds its answer", When::WhileTheAnswerIsHeld, false, false},
      {"a link in its place while the server holds its answer", When::WhileTheAnswerIsHeld, true, false},
      {"a folder in its place while the body streams", When::WhileTheBodyStreams, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root / ".ravn");
    fs::remove_all(outside);
    fs::create_directories(outside);
    auto g = serve("a.bin", content);
    const auto move_out = [&] {
      fs::rename(parts, outside / "parts");
      if (c.link) {
        fs::create_directory_symlink(outside / "parts", parts);
      } else {
        fs::create_directory(parts);
      }
    };
    EngineResult<void> result;
    if (c.when == When::WhileTheAnswerIsHeld) {
      auto gate = std::make_shared<test::FaultGate>();
      server.add_fault(test::blob_url_path(g.sha256), Fault::held(gate));
      std::jthread mover([&] {
        if (gate->wait_arrived()) move_out();
        gate->open();
      });
      result = test::finished_or_stop([&] { return run(g); }, c.name);
    } else {
      test::AtFirstWrite hook;
      hook.folder = parts;
      hook.act = move_out;
      test::ScopedRecorder recording(hook);
      result = test::finished_or_stop([&] { return run(g); }, c.name);
      EXPECT_TRUE(hook.done);
    }
    ASSERT_FALSE(result);
    const auto* unsafe = result.error().get<EngineError::UnsafeLocation>();
    ASSERT_NE(unsafe, nullptr) << result.error();
    EXPECT_EQ(unsafe->text, parts.string() + (c.link ? " is a symbolic link or junction"
                                                     : " was moved or replaced while in use"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(staged("a.bin"))));
    if (c.part_outside) {
      EXPECT_EQ(read_file(outside / "parts/a.bin"), content);
    } else {
      EXPECT_TRUE(fs::is_empty(outside / "parts"));
    }
  }
}

}  // namespace
}  // namespace ravn
