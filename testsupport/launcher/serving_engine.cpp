/*
 * Implements a test engine that leaves release, install, recovery and staging calls to a wrapped
 * scripted engine and answers catalog fetches, asset fetches, verification and launches from
 * values and scripts the test sets. Setters store under one mutex. Each call copies what it needs
 * under that mutex and runs latches and scripts outside it. The fetch hold and the fetch throw are
 * taken with std::exchange, so each applies to the next fetch only. signed_game builds signed
 * catalog titles from the test documents.
 */
#include "testsupport/launcher/serving_engine.hpp"

#include <stdexcept>

namespace ravn::launcher::test {

ServingEngine::ServingEngine(std::shared_ptr<ScriptedEngine> inner)
    : inner_(std::move(inner)), trust_(ravn::test::trust_store()) {}

void ServingEngine::serve(EngineResult<CatalogResponse> reply) {
  std::lock_guard lock(mutex_);
  reply_ = std::move(reply);
}

void ServingEngine::hold_fetch(std::shared_ptr<Latch> latch) {
  std::lock_guard lock(mutex_);
  fetch_hold_ = std::move(latch);
}

void ServingEngine::throw_on_fetch(std::string what) {
  std::lock_guard lock(mutex_);
  fetch_throw_ = std::move(what);
}

void ServingEngine::on_launch(LaunchScript script) {
  std::lock_guard lock(mutex_);
  launch_ = std::move(script);
}

void ServingEngine::on_verify(VerifyScript script) {
  std::lock_guard lock(mutex_);
  verify_ = std::move(script);
}

EngineResult<CatalogResponse> ServingEngine::fetch_catalog() {
  // Counted before the hold, so a test waiting on the latch already sees this fetch in fetches().
  ++fetches_;
  std::shared_ptr<Latch> hold;
  {
    std::lock_guard lock(mutex_);
    // Taken under the lock but waited on outside it, so the test can still call serve or
    // throw_on_fetch while the fetch is held.
    hold = std::exchange(fetch_hold_, nullptr);
  }
  if (hold) hold->arrive_and_wait();
  std::lock_guard lock(mutex_);
  if (auto what = std::exchange(fetch_throw_, std::nullopt)) throw std::runtime_error(*what);
  return reply_;
}

EngineResult<VerifyFindings> ServingEngine::verify(const std::filesystem::path& root,
                                                   std::string_view game_id, VerifyProgress progress) {
  VerifyScript script;
  {
    std::lock_guard lock(mutex_);
    script = verify_;
  }
  // Without a script, the wrapped scripted engine answers the verification.
  if (script) return script(root, game_id, progress);
  return inner_->verify(root, game_id, std::move(progress));
}

EngineResult<LaunchedGame> ServingEngine::launch(const std::filesystem::path& root,
                                                 std::string_view game_id) {
  LaunchScript script;
  {
    std::lock_guard lock(mutex_);
    script = launch_;
  }
  if (script) return script(root, game_id);
  return EnginePort::launch(root, game_id);
}

void ServingEngine::serve_asset(std::string content) {
  std::lock_guard lock(mutex_);
  std::string digest = ravn::test::digest_of(content);
  assets_[digest] = std::move(content);
}

std::vector<std::string> ServingEngine::asset_requests() const {
  std::lock_guard lock(mutex_);
  return asset_requests_;
}

// The same checks as the real fetch, over the served map.
EngineResult<std::string> ServingEngine::fetch_asset(std::string_view, const BlobRef& blob,
                                                     std::uint64_t limit) {
  // Checked before the request is recorded, so a blob of size 10 with limit 8 fails without
  // appearing in asset_requests.
  if (limit < blob.size) return std::unexpected(EngineError(EngineError::Integrity{"too large"}));
  std::lock_guard lock(mutex_);
  asset_requests_.push_back(blob.sha256.str());
  auto it = assets_.find(blob.sha256.str());
  if (it == assets_.end()) return std::unexpected(EngineError(EngineError::NotFound{}));
  // Only the size is compared, since the lookup by digest already matched the hash.
  if (it->second.size() != blob.size)
    return std::unexpected(EngineError(EngineError::Integrity{"asset hash mismatch"}));
  return it->second;
}

CatalogGame signed_game(const std::string& id, const std::string& name, std::vector<SignedChannel> channels,
                        ravn::test::OJson artwork, std::uint64_t seq) {
  auto game = ravn::test::game_doc(id, seq);
  game.set("name", name);
  if (!artwork.is_null()) game.set("artwork", artwork);
  CatalogGame out{id, "published", game.envelope(), {}};
  for (const auto& c : channels) {
    CatalogChannel entry{c.id, ravn::test::channel_doc(id, c.id).envelope(), std::nullopt};
    // A channel without a build gets no pointer, so it stays unreleased.
    if (c.build_id) {
      entry.pointer =
          ravn::test::pointer_doc(id, c.id, *c.build_id, c.pointer_seq).set("version", c.version).envelope();
    }
    out.channels.push_back(std::move(entry));
  }
  return out;
}

}  // namespace ravn::launcher::test
