/*
 * Tests for LauncherUpdater, covering the JSON form of the update record, download progress
 * fractions, checking the feed, downloading and verifying the signed package, installing through
 * an InstallerStarter, and the background round and loop. The UpdaterTest fixture makes the test
 * CA and minisign keys once per suite. Each test gets its own DistServer, which serves the feed at
 * kFeedPath and the package at kPackagePath. The updater is built lazily, so a test can change
 * config_ before its first call. Published events go into events_, installer starts go into
 * RecordingStarter, and both the event callback and FakeHost check that the update state lock is
 * not held when they are called.
 */
#include "launcher/updater/updater.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

#include "launcher/updater/launcher_host.hpp"
#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/dist_server.hpp"
#include "testsupport/engine/test_ca.hpp"
#include "testsupport/launcher/update_fixture.hpp"

namespace ravn::launcher {
namespace {

using runtime::LogLevel;
using Stage = LauncherUpdateStage;
using test::DistServer;
using test::Fault;
using test::TempDir;

// Feed path under the origin; tests count requests to it and add faults to it.
constexpr std::string_view kFeedPath = "/launcher/latest.json";
// Package path; its file name matches the entry packed into the archive case of the install test.
constexpr std::string_view kPackagePath = "/launcher/releases/RavnLauncher_0.2.0_x64-setup.exe";
// The user-facing message expected for every failed check, download or install, except the
// missing-key case.
const std::string kFailedText = "Couldn't check for or download the launcher update. Try again later.";

// Builds a fixed payload of exactly `size` bytes that starts with "MZ" and continues with letters
// chosen by position modulo 26. For example, size 5 gives "MZcde". A size below 2 still returns
// the two bytes "MZ".
std::string package_bytes(std::size_t size) {
  std::string p = "MZ";
  while (p.size() < size) p.push_back(static_cast<char>('a' + p.size() % 26));
  return p;
}

// Compile-time check that the launcher's own host can be passed wherever the updater expects an
// UpdateHost.
static_assert(std::is_base_of_v<UpdateHost, LauncherUpdateHost>);

// Events and calls into the launcher must come after the update state lock is released:
// the launcher takes its own lock and the page may ask for the state at once.
void expect_unlocked(LauncherUpdateState* state) {
  // Hosts built without a state pointer skip the lock check.
  if (state == nullptr) return;
  // If the lock cannot be taken here, the caller still held it. The lock is released again when
  // this function returns.
  std::unique_lock lock(state->mutex, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock()) << "called with the update state lock held";
}

// Scripted host: its answers come from plain fields, it records notifications, and each call first
// checks that the state lock is free.
struct FakeHost : UpdateHost {
  bool auto_update = false;
  bool active = false;
  LauncherUpdateState* state = nullptr;
  std::vector<std::pair<std::string, std::string>> notifications;

  bool auto_update_launcher() override {
    expect_unlocked(state);
    return auto_update;
  }
  bool downloads_active() override {
    expect_unlocked(state);
    ++active_asked;
    // With active_from_ask = 2, the first question answers false (asked = 1) and the second
    // answers true (asked = 2). This models a game operation that starts between two questions.
    return active || (active_from_ask != 0 && active_asked >= active_from_ask);
  }
  // Counts every downloads_active call, so a test can assert how many times the updater asked.
  int active_asked = 0;
  int active_from_ask = 0;  // from this question on, an operation is under way (0: never)
  void notify(std::string_view title, std::string_view body) override {
    expect_unlocked(state);
    notifications.emplace_back(std::string(title), std::string(body));
  }
};

// Records each installer start; fails when told to. The installer file is read at start,
// while it still exists.
struct RecordingStarter : InstallerStarter {
  // One entry per start() call, including calls that then fail.
  std::vector<InstallerCommand> commands;
  std::vector<std::string> contents;
  // When set, start() records the command and returns this text as the error.
  std::optional<std::string> failure;

  std::expected<void, std::string> start(const InstallerCommand& command) override {
    commands.push_back(command);
    // For an msiexec command the file is taken from argument index 1; otherwise the program itself
    // is the installer file.
    const std::filesystem::path file = command.program.filename() == "msiexec.exe"
                                           ? std::filesystem::path(command.arguments.at(1))
                                           : command.program;
    // A missing file records an empty string, which keeps contents index-aligned with commands.
    contents.push_back(std::filesystem::exists(file) ? test::read_file(file) : std::string());
    // The failure is returned only after the command and contents are recorded, so failing starts
    // stay visible to the test.
    if (failure) return std::unexpected(*failure);
    return {};
  }
};

class UpdaterTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite. "publisher" is the key the updater trusts, and "other" signs
  // packages that must be refused.
  static void SetUpTestSuite() {
    shared_ = new Shared();
    shared_->ca = test::make_test_ca(shared_->dir / "ca");
    shared_->key = test::make_minisign_key(shared_->dir / "keys", "publisher");
    shared_->other = test::make_minisign_key(shared_->dir / "keys", "other");
  }
  // shared_ is a raw pointer owned here, so the suite teardown frees it.
  static void TearDownTestSuite() { delete shared_; }

  // The server presents the test CA's server certificate, and client_options trusts that CA. The
  // running version is 0.1.5, so offers of 0.2.0 and above are newer.
  UpdaterTest() : server_(shared_->ca.server) {
    config_.origin = server_.origin();
    config_.public_key = shared_->key.public_key_text;
    config_.running = Version::parse("0.1.5").value();
    config_.client_options.test_ca_file = shared_->ca.ca_file;
    config_.temp_root = temp_.path();
    // Counts exits instead of ending the test process, so tests can assert the updater would have
    // exited exactly once.
    config_.exit_process = [this] { ++exits_; };
  }

  // Built on first use from the config_ of that moment. A test that changes config_ afterwards
  // must reset updater_ to take effect, as the missing-key test does.
  LauncherUpdater& updater() {
    if (!updater_) {
      updater_ = std::make_unique<LauncherUpdater>(
          config_, state_,
          [this](const std::optional<LauncherUpdate>& u) {
            // Each event must arrive after the state lock is released; it is recorded in
            // publication order.
            expect_unlocked(state_.get());
            events_.push_back(u);
          },
          starter_);
    }
    return *updater_;
  }

  // Signs with the publisher key unless another key pair is given.
  std::string sign(std::string_view package, std::string_view comment,
                   const test::MinisignKeyPair* by = nullptr) {
    return test::minisign_sign(by ? *by : shared_->key, shared_->dir / "sigs", package, comment);
  }

  // Serves a feed offering `version` with the package at kPackagePath, signed for
  // `signed_version`.
  void offer(std::string version, const std::string& package, std::string signature = {}) {
    // The default trusted comment carries "version:" plus the offered version, which the download
    // step compares with the offer.
    if (signature.empty()) signature = sign(package, "timestamp:1\tfile:setup.exe\tversion:" + version);
    // Platform-keyed feed shape. Other tests serve a flat form with url and signature at the top
    // level, and the updater accepts that too.
    nlohmann::json feed = {
        {"version", version},
        {"notes", "Faster start"},
        {"platforms",
         {{"windows-x86_64-nsis",
           {{"url", server_.origin() + std::string(kPackagePath)}, {"signature", signature}}}}}};
    server_.put(std::string(kFeedPath), feed.dump());
    server_.put(std::string(kPackagePath), package);
  }

  // A null event (no update) is shown as Available, so this list cannot tell a null event from an
  // Available record.
  std::vector<Stage> stages() const {
    std::vector<Stage> out;
    for (const auto& e : events_) out.push_back(e ? e->stage : Stage::Available);
    return out;
  }

  struct Shared {
    TempDir dir;
    test::TestCa ca;
    test::MinisignKeyPair key;
    test::MinisignKeyPair other;
  };
  // Created in SetUpTestSuite and shared by every test in the suite.
  static inline Shared* shared_ = nullptr;

  TempDir temp_;
  DistServer server_;
  UpdaterConfig config_;
  // The updater shares this state; tests set and read its fields directly to arrange and check
  // each case.
  std::shared_ptr<LauncherUpdateState> state_ = std::make_shared<LauncherUpdateState>();
  std::shared_ptr<RecordingStarter> starter_ = std::make_shared<RecordingStarter>();
  std::vector<std::optional<LauncherUpdate>> events_;
  int exits_ = 0;
  // Declared last, so it is destroyed first, before the starter, state, server and temporary
  // folder it uses.
  std::unique_ptr<LauncherUpdater> updater_;
};

// ---- The record --------------------------------------------------------------------------

TEST(LauncherUpdateRecord, JsonForm) {
  // No update is written as the JSON literal null.
  EXPECT_EQ(launcher_update_json(std::nullopt), "null");
  LauncherUpdate u{
      .version = "0.2.0", .notes = "", .stage = Stage::Downloading, .progress = 0.5, .error = {}};
  EXPECT_EQ(launcher_update_json(u),
            R"({"version":"0.2.0","notes":"","stage":"downloading","progress":0.5,"error":null})");
  u.stage = Stage::Available;
  // JSON has no NaN or infinity, so a non-finite progress is written as null, as the next case
  // shows for infinity.
  u.progress = std::numeric_limits<double>::quiet_NaN();
  u.error = "e";
  EXPECT_EQ(launcher_update_json(u),
            R"({"version":"0.2.0","notes":"","stage":"available","progress":null,"error":"e"})");
  u.progress = std::numeric_limits<double>::infinity();
  EXPECT_THAT(launcher_update_json(u), ::testing::HasSubstr(R"("progress":null)"));
  EXPECT_EQ(launcher_update_stage_name(Stage::Ready), "ready");
  EXPECT_EQ(launcher_update_stage_name(Stage::Installing), "installing");
}

TEST(DownloadProgress, Fractions) {
  // With no declared total length there is no fraction to report.
  EXPECT_EQ(download_progress(5, std::nullopt), std::nullopt);
  EXPECT_EQ(download_progress(50, 100), 0.5);
  // A declared length of 0 counts as finished rather than dividing by zero.
  EXPECT_EQ(download_progress(10, 0), 1.0);  // a declared length of 0
  // Receiving more than declared is clamped to 1.0.
  EXPECT_EQ(download_progress(150, 100), 1.0);
}

// ---- Checking ---------------------------------------------------------------------------

TEST_F(UpdaterTest, CheckOffersANewerVersionAndPublishesIt) {
  offer("0.2.0", package_bytes(100));
  runtime::ScopedLogCapture logs;

  // Offers 0.2.0 against the running 0.1.5, so a newer version is found.
  auto r = updater().check_for_update();

  ASSERT_TRUE(r) << r.error().code;
  const LauncherUpdate expected{.version = "0.2.0",
                                .notes = "Faster start",
                                .stage = Stage::Available,
                                .progress = std::nullopt,
                                .error = std::nullopt};
  EXPECT_EQ(*r, expected);
  // Exactly one event is published, and it equals the returned record.
  EXPECT_THAT(events_, ::testing::ElementsAre(expected));
  EXPECT_EQ(state_->current(), expected);
  // The offer keeps the package address and signature for a later download; the record itself does
  // not expose them.
  ASSERT_TRUE(state_->pending);
  EXPECT_EQ(state_->pending->url, server_.origin() + std::string(kPackagePath));
  EXPECT_EQ(logs.records(LogLevel::Info, kUpdaterTarget, "launcher update available").size(), 1u);
  auto requests = server_.requests_for(kFeedPath);
  ASSERT_EQ(requests.size(), 1u);
  // The feed request asks for JSON.
  EXPECT_EQ(requests[0].header("accept"), "application/json");
}

TEST_F(UpdaterTest, EachPlatformKeyIsFound) {
  // Also checks that the default running version matches the version this fixture sets.
  EXPECT_EQ(UpdaterConfig().running, Version::parse("0.1.5").value());
  // A dummy signature "s" is enough here, because the check only reads the feed; signatures are
  // verified when the package is downloaded.
  for (std::string_view key : kPlatformKeys) {
    SCOPED_TRACE(std::string(key));
    const std::string url = server_.origin() + "/launcher/releases/" + std::string(key) + ".exe";
    nlohmann::json feed = {{"version", "0.2.0"},
                           {"platforms", {{std::string(key), {{"url", url}, {"signature", "s"}}}}}};
    server_.put(std::string(kFeedPath), feed.dump());
    // Each key starts from an empty record.
    state_->status.reset();

    auto r = updater().check_for_update();

    ASSERT_TRUE(r) << r.error().code;
    ASSERT_TRUE(*r);
    EXPECT_EQ(state_->pending->url, url);
  }
}

TEST_F(UpdaterTest, NoUpdateClearsTheRecordAndPublishesNull) {
  struct Case {
    std::string name;
    std::function<void(DistServer&)> serve;
  };
  const Case cases[] = {
      {"same version",
       [](DistServer& s) {
         // A flat feed offering the running version itself, so there is nothing newer to offer.
         s.put("/launcher/latest.json", R"({"version":"0.1.5","url":"u","signature":"s"})");
       }},
      {"204",
       [](DistServer& s) {
         s.put("/launcher/latest.json", "{}");
         // A 204 answer counts as "no update" even though a body is stored.
         s.add_fault("/launcher/latest.json", Fault::with_status(204));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DistServer server(shared_->ca.server);
    c.serve(server);
    config_.origin = server.origin();
    auto state = std::make_shared<LauncherUpdateState>();
    // Seeds an earlier offer so the test can see the record being cleared.
    state->status = LauncherUpdate{.version = "0.1.9", .notes = "", .stage = Stage::Available};
    state->pending = UpdateOffer{.version = "0.1.9", .url = "u", .signature = "s"};
    std::vector<std::optional<LauncherUpdate>> events;
    LauncherUpdater u(config_, state, [&](const auto& e) { events.push_back(e); });

    auto r = u.check_for_update();

    ASSERT_TRUE(r) << r.error().code;
    EXPECT_EQ(*r, std::nullopt);
    // The published record is cleared while the stored offer stays.
    EXPECT_EQ(state->current(), std::nullopt);
    EXPECT_TRUE(state->pending);  // left as it was
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], std::nullopt);
  }
}

// Every failing feed gives the same error code and text, leaves the record and events untouched,
// and logs the specific reason once at warning level.
TEST_F(UpdaterTest, FailedChecksLeaveTheStateAndLogTheReason) {
  struct Case {
    std::string name;
    std::function<void(DistServer&)> serve;
    std::string logged;
  };
  const std::string good_feed = R"({"version":"0.2.0","url":"u","signature":"s"})";
  const Case cases[] = {
      {"server error",
       [&](DistServer& s) {
         s.put("/launcher/latest.json", good_feed);
         s.add_fault("/launcher/latest.json", Fault::with_status(500));
       },
       "update server answered with status 500"},
      {"missing feed", [](DistServer&) {}, "update server answered with status 404"},
      {"redirect not followed",
       [&](DistServer& s) {
         s.put("/launcher/latest.json", good_feed);
         s.put("/launcher/moved.json",
               R"({"version":"0.2.0","url":"https://x/launcher/releases/a","signature":"s"})");
         // Redirects are not followed; the 302 answer itself is the failure, so moved.json is
         // never read.
         s.add_fault("/launcher/latest.json", Fault::redirect("/launcher/moved.json"));
       },
       "update server answered with status 302"},
      {"no platform entry",
       [](DistServer& s) {
         s.put("/launcher/latest.json",
               R"({"version":"0.2.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})");
       },
       "update feed has no entry for this platform"},
      {"feed too large",
       [](DistServer& s) { s.put("/launcher/latest.json", std::string(kUpdateFeedBodyCap + 1, ' ')); },
       "update response is larger than the cap"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DistServer server(shared_->ca.server);
    c.serve(server);
    config_.origin = server.origin();
    auto state = std::make_shared<LauncherUpdateState>();
    const LauncherUpdate before{.version = "0.1.9", .notes = "", .stage = Stage::Available};
    state->status = before;
    std::vector<std::optional<LauncherUpdate>> events;
    LauncherUpdater u(config_, state, [&](const auto& e) { events.push_back(e); });
    runtime::ScopedLogCapture logs;

    auto r = u.check_for_update();

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "update_failed");
    EXPECT_EQ(r.error().message, kFailedText);
    EXPECT_EQ(state->current(), before);
    EXPECT_TRUE(events.empty());
    auto warned = logs.records(LogLevel::Warn, kUpdaterTarget, "launcher update failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields["error"], c.logged);
  }
}

// With an empty key the updater fails before it sends any request.
TEST_F(UpdaterTest, WithoutAnUpdateKeyTheCheckFailsBeforeAnyRequest) {
  offer("0.2.0", package_bytes(100));
  config_.public_key.clear();
  runtime::ScopedLogCapture logs;

  auto r = updater().check_for_update();

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "update_failed");
  // Not "try again later": the build itself cannot update.
  EXPECT_EQ(r.error().message,
            "This copy of RavnLauncher was built without an update key, so it can't update itself.");
  EXPECT_TRUE(server_.requests().empty());
  auto warned = logs.records(LogLevel::Warn, kUpdaterTarget, "launcher update failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields["error"], "no update key was built into this program");

  // A key that is there but broken is a failure like any other.
  config_.public_key = "not a key";
  // Rebuild so the updater picks up the changed key.
  updater_.reset();
  auto broken = updater().check_for_update();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, kFailedText);
}

// Refused package addresses give update_rejected. The earlier record and offer stay, and no event
// or log record is produced.
TEST_F(UpdaterTest, RefusedPackageAddressKeepsTheEarlierOfferSilently) {
  // Three addresses: one that climbs out of /launcher/releases through encoded dot segments, a
  // same-origin path outside that folder, and another host.
  const std::vector<std::string> urls = {server_.origin() + "/launcher/releases/%2e%2e/%2e%2e/v1/catalog",
                                         server_.origin() + "/v1/catalog",
                                         "https://elsewhere.example/launcher/releases/a.exe"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    nlohmann::json feed = {{"version", "0.3.0"}, {"url", url}, {"signature", "s"}};
    server_.put(std::string(kFeedPath), feed.dump());
    const LauncherUpdate before{.version = "0.2.0", .notes = "", .stage = Stage::Available};
    state_->status = before;
    state_->pending = UpdateOffer{.version = "0.2.0", .url = "kept", .signature = "s"};
    runtime::ScopedLogCapture logs;

    auto r = updater().check_for_update();

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "update_rejected");
    EXPECT_EQ(state_->current(), before);
    EXPECT_EQ(state_->pending->url, "kept");
    EXPECT_TRUE(events_.empty());
    EXPECT_TRUE(logs.records().empty());
  }
}

// While a download, a stored package or an install is under way, a check returns the current
// record without any request or event.
TEST_F(UpdaterTest, ChecksDoNotTouchADownloadAStoredPackageOrAnInstall) {
  offer("0.3.0", package_bytes(100));
  for (Stage stage : {Stage::Downloading, Stage::Ready, Stage::Installing}) {
    SCOPED_TRACE(std::string(launcher_update_stage_name(stage)));
    const LauncherUpdate current{.version = "0.2.0", .notes = "", .stage = stage, .progress = 1.0};
    state_->status = current;
    auto r = updater().check_for_update();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, current);
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(events_.empty());
}

// A new check replaces the offer, drops the package stored for the old offer, and clears the
// earlier error.
TEST_F(UpdaterTest, ASecondCheckReplacesTheOfferDropsThePackageAndClearsTheError) {
  offer("0.2.0", package_bytes(100));
  state_->status =
      LauncherUpdate{.version = "0.2.0", .notes = "old", .stage = Stage::Available, .error = kFailedText};
  state_->pending = UpdateOffer{.version = "0.2.0", .url = "old", .signature = "s"};
  state_->package = std::make_shared<const std::string>("old package");

  ASSERT_TRUE(updater().check_for_update());

  EXPECT_EQ(state_->current()->error, std::nullopt);
  EXPECT_EQ(state_->current()->notes, "Faster start");
  EXPECT_EQ(state_->pending->url, server_.origin() + std::string(kPackagePath));
  EXPECT_EQ(state_->package, nullptr);
}

// ---- Downloading ------------------------------------------------------------------------

TEST_F(UpdaterTest, DownloadStoresAVerifiedPackage) {
  // A 64 KiB package.
  const std::string package = package_bytes(64 * 1024);
  offer("0.2.0", package);
  ASSERT_TRUE(updater().check_for_update());
  // Only the download's own events are counted.
  events_.clear();

  ASSERT_TRUE(updater().download_update());

  ASSERT_NE(state_->package, nullptr);
  EXPECT_EQ(*state_->package, package);
  // The clock did not move: only the start and the end are published.
  ASSERT_EQ(events_.size(), 2u);
  // The first event marks the start of the download at progress 0.
  EXPECT_EQ(events_[0]->stage, Stage::Downloading);
  EXPECT_EQ(events_[0]->progress, 0.0);
  EXPECT_EQ(events_[1]->stage, Stage::Ready);
  EXPECT_EQ(events_[1]->progress, 1.0);
  auto requests = server_.requests_for(kPackagePath);
  ASSERT_EQ(requests.size(), 1u);
  // The package request asks for raw bytes.
  EXPECT_EQ(requests[0].header("accept"), "application/octet-stream");
}

// Middle progress events are published only when the monotonic clock shows enough time has passed.
// The first case declares a length and the second does not.
TEST_F(UpdaterTest, ProgressIsPublishedWhenTheIntervalHasPassed) {
  struct Case {
    std::string name;
    Fault fault;
    bool has_length;
  };
  const Case cases[] = {
      {"with a length", Fault::trickle(4096, std::chrono::milliseconds(2)), true},
      {"without a length", Fault::no_length(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DistServer server(shared_->ca.server);
    config_.origin = server.origin();
    // Every reading of the clock is 300 ms after the one before.
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    // Every reading advances the clock by 300 ms, so progress events depend on the injected clock
    // and not on real time.
    config_.monotonic_now = [now] { return *now += std::chrono::milliseconds(300); };
    const std::string package = package_bytes(32 * 1024);
    // A trusted comment with only the version is enough for verification to pass.
    const std::string signature = sign(package, "version:0.2.0");
    server.put(std::string(kPackagePath), package);
    server.add_fault(std::string(kPackagePath), c.fault);
    auto state = std::make_shared<LauncherUpdateState>();
    state->status = LauncherUpdate{.version = "0.2.0", .notes = "", .stage = Stage::Available};
    state->pending = UpdateOffer{
        .version = "0.2.0", .url = server.origin() + std::string(kPackagePath), .signature = signature};
    std::vector<std::optional<LauncherUpdate>> events;
    LauncherUpdater u(config_, state, [&](const auto& e) { events.push_back(e); });

    ASSERT_TRUE(u.download_update());

    // At least a start event, one middle event and the final Ready event.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()->progress, 0.0);
    EXPECT_EQ(events.back()->stage, Stage::Ready);
    EXPECT_EQ(events.back()->progress, 1.0);
    double last = 0.0;
    // The middle events must all be Downloading. With a length their progress strictly rises and
    // stays at or below 1.0; without one it is null.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      EXPECT_EQ(events[i]->stage, Stage::Downloading);
      if (c.has_length) {
        ASSERT_TRUE(events[i]->progress);
        EXPECT_GT(*events[i]->progress, last);
        EXPECT_LE(*events[i]->progress, 1.0);
        last = *events[i]->progress;
      } else {
        EXPECT_EQ(events[i]->progress, std::nullopt);
      }
    }
  }
}

// Each bad signature fails the download with update_failed and stores no package. The offer is
// kept, and the second event returns the record to Available with the failure text.
TEST_F(UpdaterTest, BadPackagesAreNeverStored) {
  const std::string package = package_bytes(1000);
  struct Case {
    std::string name;
    std::string signature;
    std::string logged;
  };
  const Case cases[] = {
      {"signed by another key", sign(package, "version:0.2.0", &shared_->other),
       "signature key id does not match the update key"},
      {"trusted comment edited after signing",
       test::replace_trusted_comment(sign(package, "version:0.1.0"), "version:0.2.0"),
       "trusted comment signature does not verify"},
      {"signed for another version", sign(package, "version:0.1.9"),
       "signed version 0.1.9 does not match the offered version 0.2.0"},
      {"no signed version", sign(package, "file:setup.exe"),
       "signed version missing from the trusted comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("0.2.0", package, c.signature);
    // Clear the record so the check publishes a fresh Available offer.
    state_->status.reset();
    ASSERT_TRUE(updater().check_for_update());
    events_.clear();
    runtime::ScopedLogCapture logs;

    auto r = updater().download_update();

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "update_failed");
    EXPECT_EQ(state_->package, nullptr);
    EXPECT_TRUE(state_->pending);
    // Exactly two events: the Downloading start and the return to Available.
    ASSERT_EQ(events_.size(), 2u);
    EXPECT_EQ(events_[1], (LauncherUpdate{.version = "0.2.0",
                                          .notes = "Faster start",
                                          .stage = Stage::Available,
                                          .progress = std::nullopt,
                                          .error = kFailedText}));
    auto warned = logs.records(LogLevel::Warn, kUpdaterTarget, "launcher update failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields["error"], c.logged);
  }
}

TEST_F(UpdaterTest, PackageLargerThanTheCapIsRefused) {
  // The 4096-byte cap is far below the 64 KiB package. The 1000 ms time-out is shorter than the
  // 3000 ms stall, so the expected cap message can only come from refusing at the head.
  config_.package_cap = 4096;
  config_.request_timeout = std::chrono::milliseconds(1000);
  struct Case {
    std::string name;
    Fault fault;
  };
  const Case cases[] = {
      // The head announces the length and the body never comes: only a refusal at once
      // can tell the size; waiting for the body would end in the time-out instead.
      {"announced length", Fault::stall_after(0, std::chrono::milliseconds(3000))},
      {"body without a length", Fault::no_length()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("0.2.0", package_bytes(64 * 1024));
    server_.add_fault(std::string(kPackagePath), c.fault);
    state_->status.reset();
    ASSERT_TRUE(updater().check_for_update());
    runtime::ScopedLogCapture logs;

    auto r = updater().download_update();

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "update_failed");
    EXPECT_EQ(state_->package, nullptr);
    auto warned = logs.records(LogLevel::Warn, kUpdaterTarget, "launcher update failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields["error"], "update response is larger than the cap");
  }
}

// The time-out covers the whole download, not each read.
TEST_F(UpdaterTest, TheTimeOutBoundsTheWholeDownload) {
  // Each piece arrives well within the time-out; the whole body does not.
  config_.request_timeout = std::chrono::milliseconds(300);
  offer("0.2.0", package_bytes(200));
  ASSERT_TRUE(updater().check_for_update());
  // Trickling one byte every 20 ms, the 200-byte body takes about 4 s, far beyond the 300 ms
  // time-out.
  server_.add_fault(std::string(kPackagePath), Fault::trickle(1, std::chrono::milliseconds(20)));
  runtime::ScopedLogCapture logs;

  auto r = updater().download_update();

  ASSERT_FALSE(r);
  auto warned = logs.records(LogLevel::Warn, kUpdaterTarget, "launcher update failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields["error"], "update request timed out");
}

TEST_F(UpdaterTest, DownloadReturnsAtOnceWhenThereIsNothingToDo) {
  // No offer.
  auto none = updater().download_update();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, "no_update");
  EXPECT_EQ(none.error().message, "No launcher update is available.");

  // A stored package, or a download already under way elsewhere.
  state_->pending =
      UpdateOffer{.version = "0.2.0", .url = server_.origin() + std::string(kPackagePath), .signature = "s"};
  state_->status =
      LauncherUpdate{.version = "0.2.0", .notes = "", .stage = Stage::Downloading, .progress = 0.0};
  // A download already under way counts as success without starting another.
  EXPECT_TRUE(updater().download_update());
  state_->status->stage = Stage::Ready;
  state_->package = std::make_shared<const std::string>("MZ");
  // A stored package with a Ready record also returns success without a request.
  EXPECT_TRUE(updater().download_update());

  // Neither case sent a request or published an event.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(events_.empty());
}

// ---- Installing -------------------------------------------------------------------------

TEST_F(UpdaterTest, InstallDownloadsVerifiesWritesAndStartsTheInstallerThenExits) {
  // The same installer bytes are served either as the setup program itself or inside a deflated
  // archive. Both must reach the starter unchanged.
  const std::string installer = package_bytes(5000);
  struct Case {
    std::string name;
    std::string package;
  };
  const Case cases[] = {
      {"setup program", installer},
      {"archive", test::make_deflated_zip(temp_.path(), {{"RavnLauncher_0.2.0_x64-setup.exe", installer}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("0.2.0", c.package);
    state_->status.reset();
    ASSERT_TRUE(updater().check_for_update());
    events_.clear();
    starter_->commands.clear();
    starter_->contents.clear();
    // Cleared so the second case can start an installer again.
    state_->installer_started = false;
    exits_ = 0;
    FakeHost host;
    host.state = state_.get();
    runtime::ScopedLogCapture logs;

    // Downloads, verifies, writes the installer, starts it and then calls the exit hook.
    auto r = updater().install_launcher_update(host);

    ASSERT_TRUE(r) << r.error().code;
    // Once started, the exit hook does not start another installer.
    host.auto_update = true;
    updater().install_update_on_exit(host);
    EXPECT_EQ(exits_, 1);
    // The install publishes Downloading, then Ready, then Installing.
    EXPECT_THAT(stages(), ::testing::ElementsAre(Stage::Downloading, Stage::Ready, Stage::Installing));
    ASSERT_EQ(starter_->commands.size(), 1u);
    const InstallerCommand& command = starter_->commands[0];
    EXPECT_TRUE(command.program.is_absolute());
    // The installer is written as installer.exe in a subfolder directly under the temporary root.
    EXPECT_EQ(command.program.filename(), "installer.exe");
    EXPECT_EQ(command.program.parent_path().parent_path(), temp_.path());
    EXPECT_THAT(command.arguments, ::testing::ElementsAre("/P", "/UPDATE"));
    // The starter saw exactly the installer bytes; in the archive case they are unpacked from the
    // zip first.
    EXPECT_TRUE(starter_->contents[0] == installer);
    EXPECT_EQ(logs.records(LogLevel::Info, kUpdaterTarget, "installing launcher update").size(), 1u);
  }
}

// When the host reports a game operation, the install is refused as busy before any request and
// the record stays Available.
TEST_F(UpdaterTest, InstallRefusesWhileAGameOperationRuns) {
  offer("0.2.0", package_bytes(100));
  ASSERT_TRUE(updater().check_for_update());
  FakeHost host;
  host.active = true;
  // The request count is taken after this setup so that only the install's requests are compared.
  server_.put("/unused", "");
  const auto before = server_.requests().size();

  auto r = updater().install_launcher_update(host);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "busy");
  EXPECT_EQ(r.error().message, "Finish or pause game downloads before updating RavnLauncher.");
  EXPECT_EQ(server_.requests().size(), before);
  EXPECT_EQ(state_->current()->stage, Stage::Available);
}

// A game operation admitted while the package downloads: the install is refused after the
// download, which stays stored.
TEST_F(UpdaterTest, InstallRefusesWhenAGameOperationStartedDuringTheDownload) {
  offer("0.2.0", package_bytes(100));
  ASSERT_TRUE(updater().check_for_update());
  FakeHost host;
  // The first question, before the download, answers no; the second, after it, answers yes.
  host.active_from_ask = 2;

  auto r = updater().install_launcher_update(host);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "busy");
  EXPECT_EQ(r.error().message, "Finish or pause game downloads before updating RavnLauncher.");
  // The host was asked exactly twice: once before the download and once before starting the
  // installer.
  EXPECT_EQ(host.active_asked, 2);
  EXPECT_TRUE(starter_->commands.empty());
  EXPECT_NE(state_->package, nullptr);
  // The downloaded package stays stored and the record is left at Ready.
  EXPECT_EQ(state_->current()->stage, Stage::Ready);
}

// A Downloading record with no stored package gives no_update, and no installer is started.
TEST_F(UpdaterTest, InstallWhileTheBackgroundTaskDownloadsHasNoUpdate) {
  state_->pending = UpdateOffer{.version = "0.2.0", .url = "u", .signature = "s"};
  state_->status =
      LauncherUpdate{.version = "0.2.0", .notes = "", .stage = Stage::Downloading, .progress = 0.3};
  FakeHost host;

  auto r = updater().install_launcher_update(host);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "no_update");
  EXPECT_TRUE(starter_->commands.empty());
}

// When the installer cannot start, no exit happens and the record returns to Ready with the
// failure text. The package stays stored, and the folder holding the written installer is removed.
TEST_F(UpdaterTest, InstallThatCannotStartReturnsToReadyAndKeepsThePackage) {
  struct Case {
    std::string name;
    std::shared_ptr<InstallerStarter> starter;
    std::string logged;
  };
  auto failing = std::make_shared<RecordingStarter>();
  failing->failure = "the system refused";
  const Case cases[] = {
      {"this system", nullptr,
       "launcher updates are Windows installers, which cannot run on this system; the downloaded package is "
       "kept"},
      {"a failing start", failing, "the system refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer("0.2.0", package_bytes(3000));
    auto state = std::make_shared<LauncherUpdateState>();
    std::vector<std::optional<LauncherUpdate>> events;
    LauncherUpdater u(
        config_, state, [&](const auto& e) { events.push_back(e); }, c.starter);
    ASSERT_TRUE(u.check_for_update());
    ASSERT_TRUE(u.download_update());
    events.clear();
    FakeHost host;
    runtime::ScopedLogCapture logs;

    auto r = u.install_launcher_update(host);

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "update_failed");
    EXPECT_EQ(exits_, 0);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]->stage, Stage::Installing);
    EXPECT_EQ(events[1], (LauncherUpdate{.version = "0.2.0",
                                         .notes = "Faster start",
                                         .stage = Stage::Ready,
                                         .progress = 1.0,
                                         .error = kFailedText}));
    EXPECT_NE(state->package, nullptr);
    auto warned = logs.records(LogLevel::Warn, kUpdaterTarget, "launcher update failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].fields["error"], c.logged);
    // The written installer went away with its folder.
    EXPECT_TRUE(std::filesystem::is_empty(temp_.path()));
  }
}

// On exit, an installer starts only when the setting is on, no game operation runs and a package
// is stored; then the updater exits once.
TEST_F(UpdaterTest, InstallOnExitOnlyWithTheSettingNoGameOperationAndAPackage) {
  const std::string package = package_bytes(2000);
  offer("0.2.0", package);
  ASSERT_TRUE(updater().check_for_update());
  ASSERT_TRUE(updater().download_update());
  auto stored = state_->package;
  events_.clear();

  struct Case {
    std::string name;
    bool auto_update;
    bool active;
    bool package;
    bool starts;
  };
  const Case cases[] = {
      {"setting off", false, false, true, false},
      {"game operation", true, true, true, false},
      {"no package", true, false, false, false},
      {"all conditions", true, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    starter_->commands.clear();
    exits_ = 0;
    // Each case removes or restores the package stored by the earlier download.
    state_->package = c.package ? stored : nullptr;
    FakeHost host;
    host.state = state_.get();
    host.auto_update = c.auto_update;
    host.active = c.active;
    runtime::ScopedLogCapture logs;

    updater().install_update_on_exit(host);

    EXPECT_EQ(starter_->commands.size(), c.starts ? 1u : 0u);
    EXPECT_EQ(exits_, c.starts ? 1 : 0);
    EXPECT_EQ(logs.records(LogLevel::Info, kUpdaterTarget, "installing launcher update on exit").size(),
              c.starts ? 1u : 0u);
  }
  // Installing on exit never publishes events, in any of the four cases.
  EXPECT_TRUE(events_.empty());
}

// A failed start on exit is logged as a warning; nothing exits, and the record and events stay
// unchanged.
TEST_F(UpdaterTest, FailedInstallOnExitIsLoggedAndChangesNothing) {
  offer("0.2.0", package_bytes(2000));
  ASSERT_TRUE(updater().check_for_update());
  ASSERT_TRUE(updater().download_update());
  events_.clear();
  const auto before = state_->current();
  starter_->failure = "no";
  FakeHost host;
  host.auto_update = true;
  runtime::ScopedLogCapture logs;

  updater().install_update_on_exit(host);

  EXPECT_EQ(exits_, 0);
  EXPECT_EQ(state_->current(), before);
  EXPECT_TRUE(events_.empty());
  auto warned = logs.records(LogLevel::Warn, kUpdaterTarget, "launcher update on exit failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields["error"], "no");
}

// ---- The background task ----------------------------------------------------------------

TEST_F(UpdaterTest, RoundsNotifyOncePerVersionWhenNotUpdatingAutomatically) {
  offer("0.2.0", package_bytes(100));
  FakeHost host;
  host.state = state_.get();

  updater().update_round(host);
  // The same version a second time gives no second notification.
  updater().update_round(host);
  offer("0.3.0", package_bytes(100));
  // A newer version gives one more notification.
  updater().update_round(host);

  EXPECT_THAT(host.notifications,
              ::testing::ElementsAre(
                  std::pair<std::string, std::string>("RavnLauncher update available",
                                                      "Version 0.2.0 is ready to install from Settings."),
                  std::pair<std::string, std::string>("RavnLauncher update available",
                                                      "Version 0.3.0 is ready to install from Settings.")));
  EXPECT_EQ(state_->package, nullptr);
}

// With automatic updates on, a round downloads the package and leaves the record at Ready.
TEST_F(UpdaterTest, RoundsDownloadAutomaticallyAndMarkTheVersionHandled) {
  offer("0.2.0", package_bytes(100));
  FakeHost host;
  host.state = state_.get();
  host.auto_update = true;

  updater().update_round(host);
  ASSERT_NE(state_->package, nullptr);
  EXPECT_EQ(state_->current()->stage, Stage::Ready);

  host.auto_update = false;
  updater().update_round(host);  // returns the ready record without a request
  // The version already handled gives no notification once automatic updates are turned off.
  EXPECT_TRUE(host.notifications.empty());
}

TEST_F(UpdaterTest, LoopWaitsTwentySecondsThenSixHoursAfterEachRoundEvenAFailedOne) {
  // Every feed request fails with status 500, so each round fails.
  server_.add_fault(std::string(kFeedPath), Fault::with_status(500), 0);
  FakeHost host;
  std::vector<std::chrono::seconds> sleeps;
  std::vector<std::size_t> requests_at_sleep;

  // The sleep callback records each wait and the request count so far. It returns false on the
  // third wait, which ends the loop.
  updater().update_loop(host, [&](std::chrono::seconds d) {
    sleeps.push_back(d);
    requests_at_sleep.push_back(server_.requests().size());
    return sleeps.size() < 3;
  });

  EXPECT_THAT(sleeps,
              ::testing::ElementsAre(std::chrono::seconds(20), std::chrono::hours(6), std::chrono::hours(6)));
  // No request is made before the first 20-second wait, and exactly one round runs between each
  // pair of waits.
  EXPECT_THAT(requests_at_sleep, ::testing::ElementsAre(0u, 1u, 2u));
}

}  // namespace
}  // namespace ravn::launcher
