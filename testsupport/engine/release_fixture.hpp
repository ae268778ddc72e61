// Test-only: signed releases built from folder trees, published on a loopback distribution
// server, and an engine wired to that server.
//
//   DistServer server;
//   ReleasePublisher publisher(server);
//   auto& v1 = publisher.publish({{"game.exe", "v1"}, {"data/a.pak", "aaa"}});
//   auto engine = make_test_engine(server);
//   auto release = engine->resolve_release(publisher.game_id(), "stable", nullptr);
//
// Every publish serves the blobs, the release envelope at /v1/games/{game}/releases/{build}
// and a catalog whose channel pointer names the new build (each pointer with a higher seq,
// so the high-water marks accept it).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "ravn-engine/engine/engine.hpp"
#include "testsupport/core/signing.hpp"
#include "testsupport/engine/dist_server.hpp"

namespace ravn::test {

// The files of a build: relative '/'-separated path -> content.
using FileTree = std::map<std::string, std::string>;

// Every regular file below `folder` (links and the `.ravn` state folder left out).
FileTree read_tree(const std::filesystem::path& folder);
// Writes each file of `files` below `folder`, creating folders as needed.
void write_tree(const std::filesystem::path& folder, const FileTree& files);

struct ReleaseOptions {
  std::string channel = "stable";
  std::string version = "1.0.0";
  std::uint64_t generation = 0;
  std::string min_launcher_version = "0.1.0";
  std::string executable = "game.exe";  // must be one of the files
  std::vector<std::string> launch_args;
  bool rollback = false;
};

struct PublishedRelease {
  std::string build_id;
  FileTree files;
  ReleaseOptions options;
  SignedDoc manifest;
  SignedDoc pointer;
  // The release exactly as the release fetch returns it (verified with the test keys).
  ReleaseBundle bundle;
};

class ReleasePublisher {
 public:
  explicit ReleasePublisher(DistServer& server, std::string game_id = std::string(kGameId));

  const std::string& game_id() const { return game_id_; }
  // A new build of `files` made the channel's current release.
  const PublishedRelease& publish(const FileTree& files, ReleaseOptions options = {});
  // The same build offered on another channel (the same manifest bytes, a pointer of its own).
  void point(std::string_view channel, const PublishedRelease& release);

 private:
  void serve_catalog();

  DistServer& server_;
  std::string game_id_;
  std::uint64_t next_build_ = 0;
  std::uint64_t next_seq_ = 1;
  std::map<std::string, SignedDoc> pointers_;  // channel -> current pointer
  std::vector<std::unique_ptr<PublishedRelease>> releases_;
};

// A build id (a canonical ULID text) that differs for every n.
std::string test_build_id(std::uint64_t n);

// An engine on `server` (plain HTTP to loopback, test trust store, retry delays of a few
// milliseconds) with the given high-water store, or in-memory marks without one.
std::shared_ptr<Engine> make_test_engine(const DistServer& server,
                                         std::shared_ptr<HighWaterStore> highwater = nullptr);
// The same for a server known by its origin (a test's child process).
std::shared_ptr<Engine> make_test_engine(std::string_view origin,
                                         std::shared_ptr<HighWaterStore> highwater = nullptr);
// The same with the client waiting up to `read_timeout` for response data: a test of a stop
// makes it far longer than the stop may take, so a stalled request that ignores the stop is
// not rescued by the time-out.
std::shared_ptr<Engine> make_test_engine(const DistServer& server, std::chrono::milliseconds read_timeout);

}  // namespace ravn::test
