// Base64 decoding and signature verification at document sizes up to the 64 MiB limit,
// beside the raw libsodium check over the same bytes.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdlib>

#include "ravn-core/sign/sign.hpp"

namespace {

ravn::Bytes make_doc(std::size_t size) {
  ravn::Bytes doc(size);
  std::uint32_t x = 12345;
  for (auto& b : doc) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return doc;
}

struct Signer {
  std::array<std::uint8_t, 32> pk{};
  std::array<std::uint8_t, 64> sk{};
  Signer() {
    if (sodium_init() < 0) std::abort();
    std::array<std::uint8_t, 32> seed{};
    seed.fill(7);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
};

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = ravn::base64_encode(make_doc(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    auto bytes = ravn::base64_decode(text);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(1 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

void BM_Base64Encode(benchmark::State& state) {
  const ravn::Bytes doc = make_doc(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto text = ravn::base64_encode(doc);
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

void BM_TrustStoreVerify(benchmark::State& state) {
  const Signer signer;
  const ravn::Bytes doc = make_doc(static_cast<std::size_t>(state.range(0)));
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, doc.data(), doc.size(), signer.sk.data());
  const std::string id = ravn::key_id_for(signer.pk);
  const auto store = ravn::TrustStore::parse(R"({"keys":[{"key_id":")" + id + R"(","public_key":")" +
                                             ravn::base64_encode(signer.pk) + R"("}]})");
  if (!store) std::abort();
  const ravn::Signature signature{"ed25519", id, ravn::base64_encode(sig)};
  for (auto _ : state) {
    auto ok = store->verify(doc, signature);
    if (!ok) std::abort();
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_TrustStoreVerify)->Arg(1 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

void BM_RawSodiumVerify(benchmark::State& state) {
  const Signer signer;
  const ravn::Bytes doc = make_doc(static_cast<std::size_t>(state.range(0)));
  std::array<std::uint8_t, 64> sig{};
  crypto_sign_detached(sig.data(), nullptr, doc.data(), doc.size(), signer.sk.data());
  for (auto _ : state) {
    const int rc = crypto_sign_verify_detached(sig.data(), doc.data(), doc.size(), signer.pk.data());
    if (rc != 0) std::abort();
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawSodiumVerify)->Arg(1 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
