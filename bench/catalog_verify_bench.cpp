// Verifying a whole signed catalog (500 titles with 3 channels each, every channel with a
// pointer: 3,500 documents) beside the raw cost of the same number of libsodium signature
// checks over the same bytes. The aim: the whole verification (decoding, size cap,
// signature, reading, validation, identity, digest, high-water records and the result's
// maps) costs at most 1.3 times the raw checks.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "ravn-engine/catalog/catalog.hpp"
#include "testsupport/core/signing.hpp"

namespace {

constexpr int kTitles = 500;
constexpr int kChannels = 3;
constexpr int kDocuments = kTitles * (1 + 2 * kChannels);

// A realistic title: a description, links and artwork, three channels with pointers.
std::vector<ravn::CatalogGame> make_catalog() {
  namespace test = ravn::test;
  std::vector<ravn::CatalogGame> games;
  const std::string description(600, 'd');
  for (int t = 0; t < kTitles; ++t) {
    const std::string id = "title-" + std::to_string(t);
    auto game =
        test::game_doc(id, 3)
            .set("generation", 1)
            .set("description", description)
            .set("developer", "Ravn Test Studio")
            .set("links", test::OJson::array({{{"label", "Website"}, {"url", "https://example.com/" + id}}}))
            .set("artwork",
                 {{"icon", test::blob_json("icon-" + id)}, {"banner", test::blob_json("b-" + id)}});
    ravn::CatalogGame entry{id, "published", game.envelope(), {}};
    for (const char* channel : {"stable", "beta", "dev"}) {
      auto c = test::channel_doc(id, channel, 2).set("generation", 1).set("description", "Channel notes");
      auto p = test::pointer_doc(id, channel, test::kBuildId, 5).set("generation", 1);
      entry.channels.push_back(ravn::CatalogChannel{channel, c.envelope(), p.envelope()});
    }
    games.push_back(std::move(entry));
  }
  return games;
}

struct RawCheck {
  ravn::Bytes bytes;
  ravn::Bytes sig;
};

std::vector<RawCheck> raw_checks(const std::vector<ravn::CatalogGame>& catalog) {
  std::vector<RawCheck> out;
  auto add = [&](const ravn::Envelope& env) {
    out.push_back(RawCheck{*ravn::base64_decode(env.doc), *ravn::base64_decode(env.sig.sig)});
  };
  for (const auto& g : catalog) {
    add(g.game);
    for (const auto& c : g.channels) {
      add(c.channel);
      add(*c.pointer);
    }
  }
  return out;
}

void verify_once(const ravn::TrustStore& trust, std::vector<ravn::CatalogGame> catalog) {
  ravn::HighWaterStore store;
  ravn::VerifiedCatalog result = ravn::verify_catalog(trust, store, std::move(catalog));
  if (result.games.size() != kTitles || !result.rejections.empty()) std::abort();
  benchmark::DoNotOptimize(result);
}

void raw_once(const std::vector<RawCheck>& checks, const std::uint8_t* pk) {
  for (const auto& c : checks)
    if (crypto_sign_verify_detached(c.sig.data(), c.bytes.data(), c.bytes.size(), pk) != 0) std::abort();
}

void BM_VerifyCatalog(benchmark::State& state) {
  const auto trust = ravn::test::trust_store();
  const auto catalog = make_catalog();
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = catalog;  // the verification consumes its input
    state.ResumeTiming();
    verify_once(trust, std::move(copy));
  }
  state.counters["docs_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kDocuments, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyCatalog)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSodiumChecks(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  const auto checks = raw_checks(make_catalog());
  const std::uint8_t* pk = ravn::test::primary_key().public_key.data();
  for (auto _ : state) raw_once(checks, pk);
  state.counters["docs_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kDocuments, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawSodiumChecks)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both, alternating within each iteration so that they see the same machine load; the
// counter `ratio` is the whole verification's time over the raw checks' time.
void BM_VerifyOverRaw(benchmark::State& state) {
  if (sodium_init() < 0) std::abort();
  const auto trust = ravn::test::trust_store();
  const auto catalog = make_catalog();
  const auto checks = raw_checks(catalog);
  const std::uint8_t* pk = ravn::test::primary_key().public_key.data();
  std::chrono::duration<double> verify_time{0}, raw_time{0};
  for (auto _ : state) {
    auto copy = catalog;
    const auto t0 = std::chrono::steady_clock::now();
    verify_once(trust, std::move(copy));
    const auto t1 = std::chrono::steady_clock::now();
    raw_once(checks, pk);
    const auto t2 = std::chrono::steady_clock::now();
    verify_time += t1 - t0;
    raw_time += t2 - t1;
  }
  state.counters["ratio"] = verify_time.count() / raw_time.count();
  state.counters["verify_docs_per_second"] =
      static_cast<double>(state.iterations()) * kDocuments / verify_time.count();
  state.counters["raw_docs_per_second"] =
      static_cast<double>(state.iterations()) * kDocuments / raw_time.count();
}
BENCHMARK(BM_VerifyOverRaw)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
