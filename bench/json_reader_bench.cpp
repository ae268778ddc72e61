// Reading speed of the strict JSON reader on a manifest-shaped document: a "files" list of
// 100,000 {"path", "size", "sha256"} entries, read into records.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ravn-core/json/json.hpp"

namespace {

struct BenchDigest {
  std::string text;
};

struct BenchFile {
  std::string path;
  std::uint64_t size = 0;
  BenchDigest sha256;
};

struct BenchManifest {
  std::uint32_t schema_version = 0;
  std::string game_id;
  std::vector<BenchFile> files;
  std::uint64_t total_size = 0;
};

}  // namespace

template <>
struct ravn::json::Value<BenchDigest> {
  static bool read(Reader& r, BenchDigest& out) {
    return read_string_as(r, out, [](std::string_view t) -> std::expected<BenchDigest, std::string> {
      if (t.size() != 64)
        return std::unexpected(std::string("invalid sha256: expected 64 lowercase hex characters"));
      for (char c : t)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
          return std::unexpected(std::string("invalid sha256: expected 64 lowercase hex characters"));
      return BenchDigest{std::string(t)};
    });
  }
};

template <>
struct ravn::json::Record<BenchFile> : ravn::json::Strict {
  static constexpr std::string_view name = "FileEntry";
  static constexpr auto fields = std::tuple{field("path", &BenchFile::path), field("size", &BenchFile::size),
                                            field("sha256", &BenchFile::sha256)};
};

template <>
struct ravn::json::Record<BenchManifest> : ravn::json::Strict {
  static constexpr std::string_view name = "ReleaseManifest";
  static constexpr auto fields = std::tuple{
      field("schema_version", &BenchManifest::schema_version), field("game_id", &BenchManifest::game_id),
      field("files", &BenchManifest::files), field("total_size", &BenchManifest::total_size)};
};

namespace {

std::string make_manifest(int entries) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string doc = "{\n  \"schema_version\": 1,\n  \"game_id\": \"bench-game\",\n  \"files\": [\n";
  std::uint64_t total = 0;
  std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < entries; ++i) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    const std::uint64_t size = seed >> 40;
    total += size;
    std::string digest(64, '0');
    for (int k = 0; k < 64; ++k) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      digest[k] = kHex[(seed >> 59) & 0xF];
    }
    doc += "    {\n      \"path\": \"data/pack" + std::to_string(i % 97) + "/asset_" + std::to_string(i) +
           ".bin\",\n      \"size\": " + std::to_string(size) + ",\n      \"sha256\": \"" + digest +
           "\"\n    }";
    doc += i + 1 < entries ? ",\n" : "\n";
  }
  doc += "  ],\n  \"total_size\": " + std::to_string(total) + "\n}";
  return doc;
}

void BM_ReadManifest(benchmark::State& state) {
  const std::string doc = make_manifest(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = ravn::json::read_document<BenchManifest>(doc);
    if (!m) {
      state.SkipWithError(m.error().full().c_str());
      break;
    }
    benchmark::DoNotOptimize(m->files.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_ReadManifest)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ValidateManifest(benchmark::State& state) {
  const std::string doc = make_manifest(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto ok = ravn::json::validate_document(doc);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(doc.size()));
}
BENCHMARK(BM_ValidateManifest)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
