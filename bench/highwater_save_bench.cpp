// Writing the text of `highwater.json` at 1,000, 10,000 and 100,000 marks (three marks per
// title: game, channel, pointer) beside the same records built into the JSON library's
// sorted object and dumped with the same layout. The aim: linear, at most 2 times the
// anchor at every size (the time per mark stays flat as the count grows).
//
// The two run alternately, in rotating order, in one process; the ratio of their summed
// times is printed per size.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "bench/bench_support.hpp"
#include "ravn-core/highwater/highwater.hpp"

namespace {

using ravn::bench::Clock;
using ravn::bench::seconds_since;

ravn::HighWater marks_of(std::size_t count) {
  ravn::HighWater state;
  for (std::size_t i = 0; state.marks.size() < count; ++i) {
    const std::string game = fmt::format("title-{}", i);
    for (const auto& key :
         {ravn::DocKey::game(game).key_text(), ravn::DocKey::channel(game, "stable").key_text(),
          ravn::DocKey::pointer(game, "stable").key_text()}) {
      if (state.marks.size() == count) break;
      state.marks.emplace(key, ravn::Mark{i + 1, ravn::sha256_of(std::string_view(key))});
    }
    if (i % 10 == 0) state.generations.emplace(game, 2);
  }
  return state;
}

// The anchor: the same records in the library's sorted object (std::map underneath),
// dumped with the same layout (its top level sorted: "generations" comes first).
std::string with_sorted_object(const ravn::HighWater& state) {
  nlohmann::json root = nlohmann::json::object();
  nlohmann::json& marks = root["marks"] = nlohmann::json::object();
  for (const auto& [key, mark] : state.marks) marks[key] = {{"seq", mark.seq}, {"sha256", mark.sha256.str()}};
  nlohmann::json& generations = root["generations"] = nlohmann::json::object();
  for (const auto& [game, generation] : state.generations) generations[game] = generation;
  return root.dump(2);
}

void BM_HighWaterSave(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const ravn::HighWater marks = marks_of(count);
  std::size_t bytes = 0;
  auto time = [&](auto&& write) {
    const auto start = Clock::now();
    const std::string text = write(marks);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
    return seconds_since(start);
  };
  const auto a = ravn::bench::alternate(
      state, [&](int) { return time(with_sorted_object); },
      [&](int) { return time([](const ravn::HighWater& s) { return ravn::highwater_file_text(s); }); });
  state.counters["ratio"] = a.ours / a.anchor;
  state.counters["ours_ns_per_mark"] = 1e9 * a.ours / a.rounds / static_cast<double>(count);
  state.counters["anchor_ns_per_mark"] = 1e9 * a.anchor / a.rounds / static_cast<double>(count);
  state.counters["bytes"] = static_cast<double>(bytes);
}

BENCHMARK(BM_HighWaterSave)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
