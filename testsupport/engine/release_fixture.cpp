#include "testsupport/engine/release_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testsupport/base/temp_dir.hpp"

namespace ravn::test {

namespace fs = std::filesystem;

FileTree read_tree(const fs::path& folder) {
  FileTree files;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".ravn") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink() || !it->is_regular_file()) continue;
    files.emplace(fs::relative(it->path(), folder).generic_string(), read_file(it->path()));
  }
  return files;
}

void write_tree(const fs::path& folder, const FileTree& files) {
  for (const auto& [path, content] : files) write_file(folder / path, content);
}

std::string test_build_id(std::uint64_t n) {
  static constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string id = "01HZX3Q7ZK5V8B6G2M4N9P";
  for (int shift = 15; shift >= 0; shift -= 5) id += kAlphabet[(n >> shift) & 31];
  return id;
}

ReleasePublisher::ReleasePublisher(DistServer& server, std::string game_id)
    : server_(server), game_id_(std::move(game_id)) {}

const PublishedRelease& ReleasePublisher::publish(const FileTree& files, ReleaseOptions options) {
  auto r = std::make_unique<PublishedRelease>();
  r->build_id = test_build_id(++next_build_);
  r->files = files;
  r->options = options;
  auto manifest = manifest_doc(game_id_, r->build_id);
  manifest.clear_files();
  for (const auto& [path, content] : files) {
    manifest.file(path, content);
    server_.put_blob(game_id_, content);
  }
  manifest.set("version", options.version)
      .set("executable", options.executable)
      .set("min_launcher_version", options.min_launcher_version);
  if (!options.launch_args.empty()) manifest.set("launch_args", options.launch_args);
  r->manifest = manifest.signed_doc();
  server_.put("/v1/games/" + game_id_ + "/releases/" + r->build_id, r->manifest.envelope.serialize().dump());

  auto verified =
      verify_manifest(r->manifest.bytes, r->manifest.sig, trust_store(), ExpectedIdentity{game_id_, {}});
  EXPECT_TRUE(verified) << (verified ? "" : verified.error().display());
  if (verified) {
    r->bundle = ReleaseBundle{.game_id = game_id_,
                              .channel = options.channel,
                              .manifest = std::move(*verified),
                              .signature = r->manifest.sig,
                              .generation = options.generation};
  }
  releases_.push_back(std::move(r));
  point(options.channel, *releases_.back());
  return *releases_.back();
}

void ReleasePublisher::point(std::string_view channel, const PublishedRelease& release) {
  auto pointer = pointer_doc(game_id_, channel, release.build_id, next_seq_++);
  pointer.for_manifest_bytes(release.manifest.bytes)
      .set("version", release.options.version)
      .set("generation", release.options.generation)
      .set("rollback", release.options.rollback);
  pointers_[std::string(channel)] = pointer.signed_doc();
  if (&release == releases_.back().get() && channel == release.options.channel) {
    releases_.back()->pointer = pointers_[std::string(channel)];
  }
  serve_catalog();
}

void ReleasePublisher::serve_catalog() {
  OJson channels = OJson::array();
  for (const auto& [channel, pointer] : pointers_) {
    channels.push_back(OJson{{"id", channel},
                             {"channel", channel_doc(game_id_, channel).envelope().serialize()},
                             {"pointer", pointer.envelope.serialize()}});
  }
  OJson game{{"id", game_id_},
             {"state", "published"},
             {"game", game_doc(game_id_).envelope().serialize()},
             {"channels", channels}};
  server_.put("/v1/catalog", OJson{{"games", OJson::array({game})}}.dump());
}

std::shared_ptr<Engine> make_test_engine(const DistServer& server,
                                         std::shared_ptr<HighWaterStore> highwater) {
  return make_test_engine(server.origin(), std::move(highwater));
}

namespace {
std::shared_ptr<Engine> test_engine(std::string_view origin, std::shared_ptr<HighWaterStore> highwater,
                                    std::chrono::milliseconds read_timeout) {
  ClientOptions co;
  co.read_timeout = read_timeout;
  auto client = DistributionClient::create(origin, true, "RavnLauncher-test/1", co);
  EXPECT_TRUE(client) << client.error();
  DownloadOptions options{.retry_base_delay = std::chrono::milliseconds(2),
                          .retry_max_delay = std::chrono::milliseconds(20),
                          .concurrency = 4,
                          .max_attempts = 3};
  if (!highwater) highwater = std::make_shared<HighWaterStore>();
  return std::make_shared<Engine>(std::move(*client), trust_store(), std::move(highwater), options,
                                  *Version::parse(kLauncherVersion));
}
}  // namespace

std::shared_ptr<Engine> make_test_engine(std::string_view origin, std::shared_ptr<HighWaterStore> highwater) {
  return test_engine(origin, std::move(highwater), std::chrono::milliseconds(10'000));
}

std::shared_ptr<Engine> make_test_engine(const DistServer& server, std::chrono::milliseconds read_timeout) {
  return test_engine(server.origin(), nullptr, read_timeout);
}

}  // namespace ravn::test
