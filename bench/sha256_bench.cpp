// SHA-256 throughput over 256 MiB held in memory: one call of sha256_hex, and a streaming
// state fed 1 MiB at a time as file hashing and downloads do. Compare the bytes/s with
// `openssl speed -evp sha256 -bytes 16384`.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ravn-core/hash/hash.hpp"

namespace {

constexpr std::size_t kTotal = std::size_t{256} << 20;
constexpr std::size_t kChunk = std::size_t{1} << 20;

const std::vector<std::uint8_t>& data() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> v(kTotal);
    std::uint32_t x = 2463534242u;
    for (auto& b : v) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<std::uint8_t>(x);
    }
    return v;
  }();
  return bytes;
}

void BM_Sha256OneShot(benchmark::State& state) {
  const auto& bytes = data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ravn::sha256_hex(bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTotal));
}

void BM_Sha256Streaming1MiB(benchmark::State& state) {
  const std::span<const std::uint8_t> bytes(data());
  for (auto _ : state) {
    ravn::Sha256State s;
    for (std::size_t pos = 0; pos < bytes.size(); pos += kChunk) s.update(bytes.subspan(pos, kChunk));
    benchmark::DoNotOptimize(ravn::sha256_finish_hex(std::move(s)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kTotal));
}

// Creating and finishing a state for a small input: the cost a per-file hasher pays.
void BM_Sha256SmallState(benchmark::State& state) {
  const std::span<const std::uint8_t> bytes = std::span(data()).first(64);
  for (auto _ : state) {
    ravn::Sha256State s;
    s.update(bytes);
    benchmark::DoNotOptimize(ravn::sha256_finish_hex(std::move(s)));
  }
}

}  // namespace

BENCHMARK(BM_Sha256OneShot)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Sha256Streaming1MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Sha256SmallState);

BENCHMARK_MAIN();
