// Speed of the file-list check on the largest manifest allowed (200,000 files in nested
// folders), with ASCII names and with accented names that take the Unicode paths.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ravn-core/paths/paths.hpp"

namespace {

struct Entry {
  std::string path;
};

std::vector<Entry> make_list(bool accented) {
  const std::string word = accented ? "Ébène" : "Ebony";
  std::vector<Entry> files;
  files.reserve(200000);
  for (int i = 0; i < 200000; ++i) {
    files.push_back({"Data/" + word + std::to_string(i % 50) + "/Level" + std::to_string(i % 400) +
                     "/asset_" + std::to_string(i) + ".pak"});
  }
  return files;
}

void BM_FileList(benchmark::State& state) {
  const auto files = make_list(state.range(0) != 0);
  for (auto _ : state) {
    auto r = ravn::validate_file_list(files);
    benchmark::DoNotOptimize(r);
    if (!r) state.SkipWithError("list refused");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
}
BENCHMARK(BM_FileList)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PathKey(benchmark::State& state) {
  const std::string path =
      state.range(0) != 0 ? "Données/Ébène/Ναός/ΟΔΟΣ.pak" : "Data/Ebony/Level1/asset.pak";
  for (auto _ : state) benchmark::DoNotOptimize(ravn::path_key(path));
}
BENCHMARK(BM_PathKey)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
