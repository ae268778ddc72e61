/*
 * Tests release_notes against a launcher whose engine talks to a loopback distribution server.
 * Each test publishes a release on "stable", optionally naming a notes blob in its signed
 * manifest, reloads the catalog, and checks the reply. The reply is either the serialized JSON or
 * a "code: message" string. Request logs and injected faults show when the manifest and the notes
 * are fetched and how their failures surface. A second fixture runs the same call over a serving
 * fake engine, showing that the fetch goes through the engine port.
 */
#include "launcher/release_notes/release_notes.hpp"

#include <gtest/gtest.h>

#include "launcher/catalog_refresh/catalog_refresh.hpp"
#include "launcher/core/engine_adapter.hpp"
#include "testsupport/engine/release_fixture.hpp"
#include "testsupport/launcher/serving_fixture.hpp"

namespace ravn::launcher {
namespace {

using ravn::test::Fault;
using ravn::test::OJson;

// The manifest's own published_at; the expected replies keep the catalog pointer's time instead,
// which is how the tests tell the two sources apart.
constexpr std::string_view kManifestPublishedAt = "2026-04-02T08:30:00Z";

// The real engine against the loopback server; "demo" has a release on "stable".
class ReleaseNotesTest : public test::LauncherFixture {
 protected:
  // The initial build is published before the engine and the launcher exist, so the first catalog
  // refresh already sees a release on "stable".
  void SetUp() override {
    publisher.publish({{"game.exe", "exe v1"}});
    real = ravn::test::make_test_engine(server);
    // The factory ignores its argument and always wraps the same `real` engine, so the fixture and
    // the launcher share one engine.
    launcher = Launcher::create(
        config, [&](auto) { return std::make_shared<EngineAdapter>(real); }, sink);
    sink->attach(launcher.get());
    refresh_catalog(*launcher);
  }

  // Makes a build whose manifest names `notes` (a blob reference, or none) the current
  // release of "stable", and loads the new catalog. The notes' bytes are not served.
  void release_with_notes(std::optional<OJson> notes, std::string version = "2.0.0") {
    // Each release sits behind a unique_ptr, so `r` keeps its address when `own` grows.
    auto& r = own.emplace_back(std::make_unique<ravn::test::PublishedRelease>());
    // own.size() already counts the new entry, so the first added build gets test_build_id(101),
    // the next 102, and so on.
    r->build_id = ravn::test::test_build_id(100 + own.size());
    r->options.version = version;
    auto manifest = ravn::test::manifest_doc(publisher.game_id(), r->build_id);
    manifest.set("version", version).set("published_at", std::string(kManifestPublishedAt));
    // With nullopt the manifest has no notes key at all, which the replies show as empty markdown.
    if (notes) manifest.set("notes", *notes);
    // Signing comes after every field is set, so version, published_at and notes are all part of
    // the signed document.
    r->manifest = manifest.signed_doc();
    // The signed envelope is served at the release path of its build id; the last RAII-free test
    // puts a fault on exactly this path.
    server.put("/v1/games/demo/releases/" + r->build_id, r->manifest.envelope.serialize().dump());
    publisher.point("stable", *r);
    // Without this refresh release_notes would still read the earlier channel pointer.
    refresh_catalog(*launcher);
  }
  // A release whose notes are `text`, served under their digest.
  void release_with_served_notes(const std::string& text) {
    // The bytes are put under their digest before the release names them, and blob_json declares
    // that digest and the text's size.
    server.put_blob("demo", text);
    release_with_notes(ravn::test::blob_json(text, "text/markdown"));
  }
  // Digest-addressed path of a blob, used to replace served bytes, add faults and count requests.
  std::string blob_path(std::string_view content) const {
    return "/v1/games/demo/blobs/" + ravn::test::digest_of(content);
  }

  // Errors become "code: message"; a channel without a release serializes to "null".
  std::string reply(std::string_view game = "demo", std::string_view channel = "stable") {
    auto r = release_notes(*launcher, game, channel);
    if (!r) return r.error().code + ": " + r.error().message;
    return serialize_release_notes(*r).dump();
  }

  ravn::test::DistServer server;
  ravn::test::ReleasePublisher publisher{server};
  std::vector<std::unique_ptr<ravn::test::PublishedRelease>> own;
  std::shared_ptr<Engine> real;
};

TEST_F(ReleaseNotesTest, NoReleaseInTheCatalogIsNullWithoutAnyRequest) {
  launcher->with_state([](LauncherState& s) {
    // Adds a "beta" channel copied from "stable" but without a pointer: known to the catalog, yet
    // with no release.
    auto& channels = s.catalog.games.find("demo")->second.channels;
    VerifiedChannelEntry beta = channels.at("stable");
    beta.id = "beta";
    beta.pointer.reset();
    channels.insert_or_assign("beta", std::move(beta));
  });
  // With every request failing, any reply needing the server would be a network error; the
  // unchanged request count confirms that unknown games, unknown channels and pointerless channels
  // never reach it.
  server.add_fault("*", Fault::drop_after(0), 0);  // the server is unreachable as well
  const std::size_t requests = server.requests().size();
  EXPECT_EQ(reply("ghost", "stable"), "null");
  EXPECT_EQ(reply("demo", "nightly"), "null");
  EXPECT_EQ(reply("demo", "beta"), "null");
  EXPECT_EQ(server.requests().size(), requests);
  // A released channel does go to the server.
  EXPECT_EQ(reply("demo", "stable"),
            "network: Couldn't reach the download server. Check your connection and try again.");
}

// The version is the fetched manifest's, the time the catalog pointer's.
TEST_F(ReleaseNotesTest, AReleaseWithoutNotesHasEmptyMarkdown) {
  // The initial build has no notes; its version comes from the manifest fetched for it.
  EXPECT_EQ(reply(), R"({"version":"1.0.0","publishedAt":"2026-03-01T12:00:00Z","markdown":""})");
  // A version with pre-release and build parts passes through verbatim, while publishedAt stays
  // the pointer's rather than kManifestPublishedAt.
  release_with_notes(std::nullopt, "2.0.0-rc.1+build.7");
  EXPECT_EQ(reply(),
            R"({"version":"2.0.0-rc.1+build.7","publishedAt":"2026-03-01T12:00:00Z","markdown":""})");
}

TEST_F(ReleaseNotesTest, NotesAreTheBlobExactly) {
  // Quotes, a backslash, non-ASCII bytes and a CRLF check that the blob comes back byte for byte,
  // changed only by JSON escaping in the reply.
  const std::string text = "# Fixes\n\n- \"quotes\" and \\ back\xc3\xa9slash\r\n";
  release_with_served_notes(text);
  EXPECT_EQ(reply(), R"({"version":"2.0.0","publishedAt":"2026-03-01T12:00:00Z","markdown":)" +
                         nlohmann::json(text).dump() + "}");
}

TEST_F(ReleaseNotesTest, TheSizeLimitIsOneMebibyteByTheDeclaredSize) {
  // 1'048'576 bytes is exactly one mebibyte, the largest size accepted.
  const std::string largest(1'048'576, 'a');
  release_with_served_notes(largest);
  auto r = release_notes(*launcher, "demo", "stable");
  // `r && *r` means the call succeeded and the channel had a release.
  ASSERT_TRUE(r && *r) << (r ? "null" : r.error().message);
  EXPECT_EQ((*r)->markdown, largest);

  // One byte more is refused before the blob is asked for.
  const std::string over(1'048'577, 'a');
  server.put_blob("demo", over);
  // The declared size is one byte over the limit, so the refusal comes from the manifest's size
  // alone; requests_for shows that the blob was never fetched.
  release_with_notes(ravn::test::blob_json(over, std::nullopt));
  EXPECT_EQ(reply(), "integrity: downloaded data failed verification: too large");
  EXPECT_TRUE(server.requests_for(blob_path(over)).empty());
}

TEST_F(ReleaseNotesTest, NotesThatFailTheirChecksAreRefused) {
  const std::string text = "# Notes\n";
  struct Row {
    std::string what;
    std::optional<Fault> fault;
    std::string served;  // served under the digest of `text`
  };
  // Each row serves wrong bytes under the right digest: the same size with other content, fewer
  // bytes, or the right bytes plus 64 more added by a fault. All three report a hash mismatch.
  const std::vector<Row> rows = {
      {"other bytes of the same size", std::nullopt, "# Nope\n"},
      {"fewer bytes", std::nullopt, "# No"},
      {"more bytes than declared", Fault::extra_bytes(64), text},
  };
  release_with_notes(ravn::test::blob_json(text, "text/markdown"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    server.put(blob_path(text), row.served);
    // The extra-bytes row comes last, so its fault is added only after the other rows have run.
    if (row.fault) server.add_fault(blob_path(text), *row.fault);
    EXPECT_EQ(reply(), "integrity: downloaded data failed verification: asset hash mismatch");
  }
}

TEST_F(ReleaseNotesTest, NotesThatAreNotUtf8AreRefused) {
  // The bytes are served under their own digest, so only the text check can refuse them.
  release_with_served_notes("caf\xe9 au lait");
  EXPECT_EQ(reply(), "integrity: Release notes aren't valid text.");
}

TEST_F(ReleaseNotesTest, ManifestAndNotesRequestFailuresAreTheEngineErrors) {
  const std::string text = "notes";
  release_with_served_notes(text);
  // The fault is on the notes path only: the manifest fetch succeeds, and the notes' 429 comes
  // back as the engine's code and message.
  server.add_fault(blob_path(text), Fault::with_status(429, "", "1"));
  EXPECT_EQ(reply(), "http_429: The server is busy. Try again in a minute.");
  // The reply now changes to http_500, which shows that the manifest is requested again on this
  // call and that its failure is reported instead of the notes'.
  server.add_fault("/v1/games/demo/releases/" + own.back()->build_id, Fault::with_status(500));
  EXPECT_EQ(reply(), "http_500: The download server had a problem. Try again later.");
}

// The notes over the serving engine: the release's fetch is the engine port's, so any
// engine answers it.
class NotesOverAnyEngine : public test::ServingFixture {};

TEST_F(NotesOverAnyEngine, TheEnginePortFetchesTheReleaseAndItsNotes) {
  start_serving();
  add_catalog(test::catalog_game("demo", "Demo", {test::ChannelSpec{"stable", "B1"}}));
  const std::string text = "# Fixes\n";
  // The notes are served by the serving fake rather than by a loopback server.
  serving->serve_asset(text);
  engine->set_version("2.1.0");
  engine->set_notes(
      BlobRef{Sha256Hex::parse(ravn::test::digest_of(text)).value(), text.size(), "text/markdown"});
  auto r = release_notes(*launcher, "demo", "stable");
  ASSERT_TRUE(r && *r) << (r ? "null" : r.error().message);
  EXPECT_EQ((*r)->version, "2.1.0");
  EXPECT_EQ((*r)->markdown, text);
  // Exactly one asset request: the notes are fetched once per call.
  EXPECT_EQ(serving->asset_requests().size(), 1U);
}

}  // namespace
}  // namespace ravn::launcher
