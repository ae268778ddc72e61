// The launcher's page records under load.
//
// Snapshot: publishing the whole snapshot (building it under the state lock and writing its
// compact JSON) for 500 installed titles holding 100,000 files in all, beside the same 500
// titles holding one file each. The ratio should stay near 1: installed sizes are summed
// when a state is stored, so the snapshot costs per title, not per file.
//
// Artwork: building the same 500-title snapshot (under the state lock, without its text)
// when every title lists an icon and a banner that the artwork cache holds, beside titles
// that list none. The artwork should add at most 10 %: the views read which images are
// cached from memory, so the snapshot does no disk access. The lengths of both snapshots'
// text are reported beside it: the 1,000 image addresses make it about a sixth longer, and
// writing the text costs by its length.
//
// Verification views: a 100,000-file verification reports after every file and each
// report builds and publishes the title's view. Views per second for a title of 100,000
// files beside the same for a title of 10 files; the ratio should stay near 1 (the cost of
// a view does not depend on the number of installed files).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_support.hpp"
#include "launcher/core/launcher.hpp"
#include "ravn-core/hash/hash.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/launcher/fakes.hpp"

namespace {

namespace lt = ravn::launcher::test;
using namespace ravn;
using namespace ravn::launcher;

constexpr int kTitles = 500;
constexpr int kFiles = 100000;

// Serialises what it is given, as the window shell does, and keeps nothing.
class SerialisingSink final : public EventSink {
 public:
  void emit_game(const GameView& v) override { benchmark::DoNotOptimize(game_view_text(v).size()); }
  void emit_snapshot(const Snapshot& s) override { benchmark::DoNotOptimize(snapshot_text(s).size()); }
  void notify(std::string_view, std::string_view) override {}
};

struct Library {
  ravn::test::TempDir dir;
  std::shared_ptr<Launcher> launcher;
};

InstalledState big_state(const std::string& id, int files) {
  InstalledState s = lt::installed_state(id, "01HQZX3V8K2M4N6P8R0T2V4X6Z", "1.2.3", "stable");
  s.files.clear();
  s.files.reserve(static_cast<std::size_t>(files));
  for (int f = 0; f < files; ++f)
    s.files.push_back(
        FileEntry{"data/pack-" + std::to_string(f) + ".bin", 1000U + static_cast<unsigned>(f), {}});
  return s;
}

std::unique_ptr<Library> make_library(int titles, int files_per_title, bool artwork = false) {
  auto lib = std::make_unique<Library>();
  LauncherConfig config;
  config.data_dir = lib->dir / "data";
  config.local_dir = lib->dir / "local";
  auto engine = std::make_shared<lt::ScriptedEngine>();
  lib->launcher = Launcher::create(
      config, [&](auto) { return engine; }, std::make_shared<SerialisingSink>());
  lib->launcher->with_state([&](LauncherState& s) {
    for (int t = 0; t < titles; ++t) {
      const std::string id = "title-" + std::to_string(t);
      VerifiedGame g = lt::catalog_game(id, "Title " + std::to_string(titles - t),
                                        {lt::ChannelSpec{"stable", "01HQZX3V8K2M4N6P8R0T2V4X6Z"},
                                         lt::ChannelSpec{"beta", "01HQZX3V8K2M4N6P8R0T2V4X70"}});
      g.game.doc.description = std::string(400, 'd');
      g.game.doc.links.push_back(Link{"Website", "https://example.com/" + id});
      if (artwork) {
        for (auto* image : {&g.game.doc.artwork.icon, &g.game.doc.artwork.banner}) {
          const std::string bytes = id + (image == &g.game.doc.artwork.icon ? " icon" : " banner");
          ravn::test::write_file(config.assets_dir() / sha256_of(std::string_view(bytes)).view(), bytes);
          *image = BlobRef{sha256_of(std::string_view(bytes)), bytes.size(), std::nullopt};
        }
      }
      s.catalog.games.emplace(id, std::move(g));
      s.registrations.entries.emplace(id, lt::registration(id, "/games/" + id));
      s.store_installed(id, "/games/" + id, big_state(id, files_per_title));
    }
  });
  // The images were written behind the launcher's back: it looks once, as at start.
  if (artwork) lib->launcher->look_at_artwork();
  return lib;
}

void BM_SnapshotManyFilesOverFew(benchmark::State& state) {
  auto big = make_library(kTitles, kFiles / kTitles);
  auto small = make_library(kTitles, 1);
  std::chrono::duration<double> big_time{0}, small_time{0};
  const auto publish = [](Library& lib, std::chrono::duration<double>& total) {
    const auto t0 = std::chrono::steady_clock::now();
    lib.launcher->emit_snapshot();
    total += std::chrono::steady_clock::now() - t0;
  };
  bool big_first = true;
  for (auto _ : state) {
    if (big_first) {
      publish(*big, big_time);
      publish(*small, small_time);
    } else {
      publish(*small, small_time);
      publish(*big, big_time);
    }
    big_first = !big_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ratio"] = big_time.count() / small_time.count();
  state.counters["snapshot_ms_100k_files"] = 1000.0 * big_time.count() / n;
  state.counters["snapshot_ms_500_files"] = 1000.0 * small_time.count() / n;
}
BENCHMARK(BM_SnapshotManyFilesOverFew)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_SnapshotWithArtworkOverWithout(benchmark::State& state) {
  auto with = make_library(kTitles, 1, true);
  auto without = make_library(kTitles, 1);
  const GameView first = with->launcher->snapshot().games.front();
  if (!first.artwork.icon || !first.artwork.banner) {
    state.SkipWithError("the titles' artwork is not offered");
    return;
  }
  const auto build = [](Library& lib) {
    const auto t0 = ravn::bench::Clock::now();
    benchmark::DoNotOptimize(lib.launcher->snapshot().games.size());
    return ravn::bench::seconds_since(t0);
  };
  const ravn::bench::Alternation a = ravn::bench::alternate(
      state, [&](int) { return build(*without); }, [&](int) { return build(*with); });
  state.counters["ratio"] = a.ours / a.anchor;
  state.counters["snapshot_ms_with_artwork"] = 1000.0 * a.ours / a.rounds;
  state.counters["snapshot_ms_without_artwork"] = 1000.0 * a.anchor / a.rounds;
  state.counters["text_kb_with_artwork"] =
      static_cast<double>(snapshot_text(with->launcher->snapshot()).size()) / 1024;
  state.counters["text_kb_without_artwork"] =
      static_cast<double>(snapshot_text(without->launcher->snapshot()).size()) / 1024;
}
BENCHMARK(BM_SnapshotWithArtworkOverWithout)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_VerifyViewsBigOverSmall(benchmark::State& state) {
  auto big = make_library(1, kFiles);
  auto small = make_library(1, 10);
  constexpr int kReports = 10000;  // one slice of the 100,000 per-file reports
  const auto reports = [](Library& lib) {
    lib.launcher->with_state([](LauncherState& s) { s.operations["title-0"].verifying = true; });
    auto sink = lib.launcher->verify_progress_sink("title-0");
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kReports; ++i) sink(static_cast<std::uint64_t>(i), kReports);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0);
  };
  std::chrono::duration<double> big_time{0}, small_time{0};
  bool big_first = true;
  for (auto _ : state) {
    if (big_first) {
      big_time += reports(*big);
      small_time += reports(*small);
    } else {
      small_time += reports(*small);
      big_time += reports(*big);
    }
    big_first = !big_first;
  }
  const double n = static_cast<double>(state.iterations()) * kReports;
  state.counters["ratio"] = big_time.count() / small_time.count();
  state.counters["views_per_second_100k_files"] = n / big_time.count();
  state.counters["views_per_second_10_files"] = n / small_time.count();
}
BENCHMARK(BM_VerifyViewsBigOverSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
