// End-to-end verification of a signed 200,000-file release manifest against its pointer:
// size, digest, signature, strict reading, validation with the file-list checks, title and
// build. Reports the time per verification and the memory it holds at its peak, counted by
// a global allocation counter, as bytes and as a multiple of the manifest's size (the
// input bytes, allocated before the measurement, are not counted).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "ravn-core/documents/documents.hpp"
#include "ravn-core/hash/hash.hpp"
#include "ravn-core/manifest/manifest.hpp"
#include "ravn-core/validate/validate.hpp"
#include "testsupport/core/signing.hpp"

// ---- Allocation counter ---------------------------------------------------------------

namespace {
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void note_alloc(void* p) {
  if (!p) return;
  const auto now = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p))) +
                   static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
}
void note_free(void* p) {
  if (p) g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
}
void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* counted_aligned_alloc(std::size_t n, std::align_val_t al) {
  const auto a = static_cast<std::size_t>(al);
  void* p = std::aligned_alloc(a, (n + a - 1) / a * a);
  if (!p) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void counted_free(void* p) {
  note_free(p);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void* operator new(std::size_t n, std::align_val_t al) { return counted_aligned_alloc(n, al); }
void* operator new[](std::size_t n, std::align_val_t al) { return counted_aligned_alloc(n, al); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace {

using namespace ravn;

constexpr std::size_t kFiles = 200'000;

struct SignedManifest {
  std::string bytes;
  Signature sig;
  TrustStore store;
  Sha256Hex digest;
};

// A realistic file tree: folders of up to 1,000 files, paths of 30 to 40 characters, each
// with its own digest, and the executable: 200,000 files in all unless asked otherwise (a
// smaller one suits instruction-counting profilers). Written directly (the builders keep a
// JSON tree, too slow here).
const SignedManifest& manifest(std::size_t count = kFiles) {
  static std::map<std::size_t, SignedManifest> made;
  if (auto it = made.find(count); it != made.end()) return it->second;
  const SignedManifest& m =
      made.emplace(count,
                   [&] {
                     std::string files;
                     files.reserve(count * 130);
                     std::uint64_t total = 0;
                     for (std::size_t i = 0; i + 1 < count; ++i) {
                       const std::string path =
                           "content/pack" + std::to_string(i / 1000) + "/asset_" + std::to_string(i) + ".bin";
                       const std::uint64_t size = 1000 + (i * 7919) % 100000;
                       total += size;
                       if (i) files += ',';
                       files += "{\"path\":\"" + path + "\",\"size\":" + std::to_string(size) +
                                ",\"sha256\":\"" + sha256_hex(path) + "\"}";
                     }
                     files += ",{\"path\":\"game.exe\",\"size\":1,\"sha256\":\"" +
                              sha256_hex(std::string_view("x")) + "\"}";
                     total += 1;
                     std::string bytes =
                         "{\"schema_version\":1,\"kind\":\"release\",\"game_id\":\"demo\","
                         "\"published_at\":\"2026-03-01T12:00:00Z\",\"build_id\":\"" +
                         std::string(test::kBuildId) +
                         "\",\"version\":\"1.0.0\",\"platform\":\"windows-x64\",\"executable\":\"game.exe\","
                         "\"files\":[" +
                         files + "],\"total_size\":" + std::to_string(total) +
                         ",\"min_launcher_version\":\"0.1.0\"}";
                     Signature sig = test::sign(bytes);
                     return SignedManifest{bytes, sig, test::trust_store(), sha256_of(bytes)};
                   }())
          .first->second;
  return m;
}

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void report_memory(benchmark::State& state, std::int64_t peak_delta, std::size_t files = kFiles) {
  const auto size = static_cast<double>(manifest(files).bytes.size());
  state.counters["manifest_MB"] = size / 1e6;
  state.counters["peak_MB"] = static_cast<double>(peak_delta) / 1e6;
  state.counters["peak_x_size"] = static_cast<double>(peak_delta) / size;
}

void BM_VerifyManifestForPointer(benchmark::State& state) {
  const auto files = static_cast<std::size_t>(state.range(0));
  const auto& m = manifest(files);
  const long rss_before = max_rss_kib();
  std::int64_t worst = 0;
  for (auto _ : state) {
    const auto base = g_live.load();
    g_peak.store(base);
    auto v = verify_manifest_for_pointer(m.bytes, m.sig, m.store, "demo", test::kBuildId, m.digest,
                                         m.bytes.size());
    worst = std::max(worst, g_peak.load() - base);
    if (!v) {
      state.SkipWithError(v.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  report_memory(state, worst, files);
  state.counters["maxrss_growth_MB"] = static_cast<double>(max_rss_kib() - rss_before) / 1024.0;
}

// The same, handing over the bytes (as the engine does with a decoded envelope): they
// move into the result instead of being copied. The copy made for each run is not counted.
void BM_VerifyManifestForPointerOwned(benchmark::State& state) {
  const auto& m = manifest();
  std::int64_t worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Bytes bytes(m.bytes.begin(), m.bytes.end());
    const auto base = g_live.load();
    g_peak.store(base);
    state.ResumeTiming();
    auto v = verify_manifest_for_pointer(std::move(bytes), m.sig, m.store, "demo", test::kBuildId, m.digest,
                                         m.bytes.size());
    worst = std::max(worst, g_peak.load() - base);
    if (!v) {
      state.SkipWithError(v.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  report_memory(state, worst);
}

// The stages on their own, to see where the time goes.
void BM_ReadOnly(benchmark::State& state) {
  const auto& m = manifest();
  std::int64_t worst = 0;
  for (auto _ : state) {
    const auto base = g_live.load();
    g_peak.store(base);
    auto r = read_release_manifest(m.bytes);
    worst = std::max(worst, g_peak.load() - base);
    benchmark::DoNotOptimize(r);
  }
  report_memory(state, worst);
}

void BM_ValidateOnly(benchmark::State& state) {
  const auto& m = manifest();
  auto r = read_release_manifest(m.bytes);
  if (!r) {
    state.SkipWithError(r.error().full().c_str());
    return;
  }
  for (auto _ : state) {
    auto v = validate(*r);
    if (!v) state.SkipWithError(v.error().display().c_str());
    benchmark::DoNotOptimize(v);
  }
}

void BM_SignatureOnly(benchmark::State& state) {
  const auto& m = manifest();
  for (auto _ : state) {
    auto k = m.store.verify(m.bytes, m.sig);
    benchmark::DoNotOptimize(k);
  }
}

void BM_DigestOnly(benchmark::State& state) {
  const auto& m = manifest();
  for (auto _ : state) {
    auto d = sha256_of(m.bytes);
    benchmark::DoNotOptimize(d);
  }
}

// The 20,000-file form is for profiling (--benchmark_filter=BM_VerifyManifestForPointer/20000).
BENCHMARK(BM_VerifyManifestForPointer)
    ->Arg(kFiles)
    ->Arg(20'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_VerifyManifestForPointerOwned)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ValidateOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SignatureOnly)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DigestOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
