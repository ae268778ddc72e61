// Test-only: a download job wired to a loopback distribution server and a temporary
// install folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/fs/fs.hpp"
#include "ravn-engine/download/download.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/dist_server.hpp"

namespace ravn::test {

inline constexpr std::string_view kGame = "game-a";
inline constexpr std::string_view kKey = "01HQZX3V8K2M4N6P8R0T2V4X6Z";

inline std::string blob_url_path(std::string_view digest) {
  return "/v1/games/" + std::string(kGame) + "/blobs/" + std::string(digest);
}
inline std::string blob_url_path(const Sha256Hex& digest) { return blob_url_path(digest.view()); }

// Deterministic content of `size` bytes that differs per seed.
inline std::string pattern(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// A test's recorder of the file layer's changes, set while it lives.
class ScopedRecorder {
 public:
  explicit ScopedRecorder(platform::FsRecorder& recorder) { platform::FaultInjection::record_to(&recorder); }
  ~ScopedRecorder() { platform::FaultInjection::record_to(nullptr); }
  ScopedRecorder(const ScopedRecorder&) = delete;
  ScopedRecorder& operator=(const ScopedRecorder&) = delete;
};

// Calls `act` once, at the first write into a file in `folder` (a part file, a local copy):
// the download or the copy is then under way. Set with a ScopedRecorder.
struct AtFirstWrite : platform::FsRecorder {
  std::filesystem::path folder;
  std::function<void()> act;
  bool done = false;
  void record(const platform::FsEvent& event) override {
    if (done || event.kind != platform::FsEventKind::Write || event.path.parent_path() != folder) return;
    done = true;
    act();  // std::filesystem only: the file layer must not be called from here
  }
};

class DownloadFixture : public ::testing::Test {
 protected:
  DistServer server;
  TempDir dir;
  std::filesystem::path root = dir.path() / "install";
  DownloadOptions options{.retry_base_delay = std::chrono::milliseconds(2),
                          .retry_max_delay = std::chrono::milliseconds(20),
                          .concurrency = 4,
                          .max_attempts = 8};
  BandwidthLimiter limiter;
  DownloadCounters counters;
  OperationControl control;
  std::unique_ptr<DistributionClient> client;

  void SetUp() override {
    // Longer than any test waits for a stop to take effect, so a stop that goes unseen
    // fails the test instead of being ended by the time-out.
    ClientOptions co;
    co.read_timeout = std::chrono::minutes(10);
    auto c = DistributionClient::create(server.origin(), true, "RavnLauncher-test/1", co);
    ASSERT_TRUE(c) << c.error();
    client = std::make_unique<DistributionClient>(std::move(*c));
    std::filesystem::create_directories(root);
  }

  DownloadJob job() { return job(counters); }
  DownloadJob job(DownloadCounters& c) {
    return DownloadJob{*client, kGame, kKey, root, options, limiter, c, control};
  }
  std::filesystem::path staged(std::string_view rel) { return *staged_file_path(root, kKey, rel); }
  std::filesystem::path part(std::string_view rel) { return *part_path(root, kKey, rel); }

  // Serves `content` as a blob and returns the group that names it under `rel`.
  BlobGroup serve(std::string_view rel, const std::string& content) {
    auto digest = server.put_blob(kGame, content);
    return BlobGroup{*Sha256Hex::parse(digest), {std::string(rel)}, content.size()};
  }
};

}  // namespace ravn::test
