// The catalog at 1,000, 10,000 and 100,000 titles (one channel with a pointer each, small
// documents signed with the test keys: about 1.2 KB a title), through the real engine and
// the loopback server. Per size, each contender runs alternately with its anchor, in
// rotating order, and the ratio of their medians is printed:
//  - a first refresh (new folders: no cache, no marks) beside the catalog verification
//    alone (aim: at most 2x), and the memory it adds at its peak beside the body's size
//    (aim: at most 3x) with what it still holds afterwards, the floor under that peak;
//  - a refresh of an unchanged catalog beside the verification alone (aim: at most 1.5x);
//  - a start from the cache that refresh wrote, to the first snapshot, beside the same
//    with a 500-title cache (the whole start of the desktop program is
//    bench/shell_start_bench.sh);
//  - a release resolution (the catalog fetched and read, one pointer verified, the marks
//    saved, the manifest fetched) beside the same with 500 titles (aim: at most 2x).
//
//   catalog_scale_bench [TITLES...]     (default: 1000 10000 100000)
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "launcher/catalog_refresh/catalog_refresh.hpp"
#include "launcher/core/engine_adapter.hpp"
#include "ravn-engine/catalog/catalog.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/core/signing.hpp"
#include "testsupport/engine/dist_server.hpp"
#include "testsupport/engine/release_fixture.hpp"
#include "testsupport/launcher/serving_engine.hpp"

namespace {

using namespace ravn;
using namespace ravn::launcher;
namespace rt = ravn::test;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kAnchorTitles = 500;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double seconds(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Alternates the two for `rounds` rounds, rotating which goes first; the medians.
std::pair<double, double> alternate(int rounds, const std::function<double()>& ours,
                                    const std::function<double()>& anchor) {
  std::vector<double> o, a;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((round + turn) % 2 == 0)
        o.push_back(ours());
      else
        a.push_back(anchor());
    }
  }
  return {median(o), median(a)};
}

// Resident memory of this process from /proc/self/status, in bytes ("VmRSS", "VmHWM").
std::uint64_t status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}
// Hands the heap's free pages back to the system, so that what a contender allocates shows
// as new resident memory, then sets the peak back to the current resident size.
void reset_peak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// A server offering a catalog of `titles` titles: the publisher's title with a real release
// and `titles - 1` others.
struct Served {
  rt::DistServer server;
  rt::ReleasePublisher publisher{server};
  CatalogResponse catalog;
  std::size_t body_bytes = 0;

  explicit Served(std::size_t titles) {
    publisher.publish({{"game.exe", "exe"}, {"data/a.pak", "aaa"}});
    auto client = DistributionClient::create(server.origin(), true, "RavnLauncher/0.1.5 (Windows)");
    auto own = fetch_catalog(*client);
    if (!own) {
      std::fprintf(stderr, "no catalog: %s\n", own.error().debug().c_str());
      std::exit(1);
    }
    catalog.games.reserve(titles);
    catalog.games.push_back(own->games.front());
    for (std::size_t i = 1; i < titles; ++i)
      catalog.games.push_back(
          ravn::launcher::test::signed_game(fmt::format("title-{}", i), fmt::format("Title {}", i)));
    std::string body = R"({"games":[)";
    for (std::size_t i = 0; i < catalog.games.size(); ++i) {
      if (i > 0) body += ',';
      body += json::compact(catalog.games[i].serialize());
    }
    body += "]}";
    body_bytes = body.size();
    server.put("/v1/catalog", std::move(body));
  }

  std::shared_ptr<Launcher> start(const LauncherConfig& config) {
    return Launcher::create(
        config, [&](auto) { return std::make_shared<EngineAdapter>(rt::make_test_engine(server)); }, nullptr);
  }
};

LauncherConfig config_in(const rt::TempDir& dir) {
  LauncherConfig config;
  config.data_dir = dir / "data";
  config.local_dir = dir / "local";
  return config;
}

void run(std::size_t titles, Served& anchor_served, const LauncherConfig& anchor_config) {
  const int rounds = titles >= 100'000 ? 3 : 5;
  std::printf("\n== %zu titles\n", titles);
  std::fflush(stdout);
  Served served(titles);
  const TrustStore trust = rt::trust_store();
  auto verify = [&] {
    return seconds([&] {
      HighWaterStore store;
      auto verified = verify_catalog(trust, store, served.catalog.games);
      if (verified.games.size() != titles) {
        std::fprintf(stderr, "verification accepted %zu of %zu titles\n", verified.games.size(), titles);
        std::exit(1);
      }
    });
  };

  // First refresh: new folders each time.
  std::vector<std::unique_ptr<rt::TempDir>> dirs;
  std::vector<double> peaks;
  std::vector<double> kept;  // what the adopted catalog, its marks and the rest still hold after
  std::shared_ptr<Launcher> launcher;
  auto first = [&] {
    launcher.reset();
    dirs.push_back(std::make_unique<rt::TempDir>());
    launcher = served.start(config_in(*dirs.back()));
    reset_peak();
    const std::uint64_t before = status_bytes("VmRSS");
    const double s = seconds([&] { refresh_catalog(*launcher); });
    peaks.push_back(static_cast<double>(status_bytes("VmHWM") - before));
    malloc_trim(0);
    kept.push_back(static_cast<double>(status_bytes("VmRSS") - before));
    if (launcher->with_state([](const LauncherState& st) { return st.catalog.games.size(); }) != titles) {
      std::fprintf(stderr, "the refresh did not adopt the catalog\n");
      std::exit(1);
    }
    return s;
  };
  auto [first_s, verify_s] = alternate(rounds, first, verify);
  std::printf("first refresh:     %8.3f s, verification alone %8.3f s, ratio %.2f (aim: at most 2)\n",
              first_s, verify_s, first_s / verify_s);
  const double peak = median(peaks);
  std::printf("  peak memory added %.1f MB for a body of %.1f MB: %.2fx (aim: at most 3)\n", peak / 1e6,
              static_cast<double>(served.body_bytes) / 1e6, peak / static_cast<double>(served.body_bytes));
  std::printf(
      "  kept after it (the catalog in use, as received and verified, and the marks) %.1f MB: %.2fx\n",
      median(kept) / 1e6, median(kept) / static_cast<double>(served.body_bytes));
  std::fflush(stdout);

  auto unchanged = [&] { return seconds([&] { refresh_catalog(*launcher); }); };
  auto [unchanged_s, verify2_s] = alternate(rounds, unchanged, verify);
  std::printf("unchanged refresh: %8.3f s, verification alone %8.3f s, ratio %.2f (aim: at most 1.5)\n",
              unchanged_s, verify2_s, unchanged_s / verify2_s);
  std::fflush(stdout);

  const LauncherConfig cached = launcher->config();
  launcher.reset();
  auto start_of = [](Served& s, const LauncherConfig& config, std::size_t expected) {
    return seconds([&] {
      auto l = s.start(config);
      const Snapshot snap = l->snapshot();
      if (snap.games.size() != expected) {
        std::fprintf(stderr, "the start showed %zu of %zu titles\n", snap.games.size(), expected);
        std::exit(1);
      }
    });
  };
  auto [start_s, start500_s] = alternate(
      rounds, [&] { return start_of(served, cached, titles); },
      [&] { return start_of(anchor_served, anchor_config, kAnchorTitles); });
  std::printf("start to the first snapshot: %8.3f s, with %zu titles %8.3f s, ratio %.2f\n", start_s,
              kAnchorTitles, start500_s, start_s / start500_s);
  std::fflush(stdout);

  auto engine = rt::make_test_engine(served.server);
  auto engine500 = rt::make_test_engine(anchor_served.server);
  auto resolve = [](Engine& e, Served& s) {
    return seconds([&] {
      auto r = e.resolve_release(s.publisher.game_id(), "stable", nullptr);
      if (!r) {
        std::fprintf(stderr, "resolution failed: %s\n", r.error().debug().c_str());
        std::exit(1);
      }
    });
  };
  auto [resolve_s, resolve500_s] = alternate(
      rounds, [&] { return resolve(*engine, served); }, [&] { return resolve(*engine500, anchor_served); });
  std::printf("release resolution: %8.3f s, with %zu titles %8.3f s, ratio %.2f (aim: at most 2)\n",
              resolve_s, kAnchorTitles, resolve500_s, resolve_s / resolve500_s);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {1'000, 10'000, 100'000};

  Served anchor(kAnchorTitles);
  rt::TempDir anchor_dir;
  const LauncherConfig anchor_config = config_in(anchor_dir);
  refresh_catalog(*anchor.start(anchor_config));  // writes the 500-title cache
  for (std::size_t titles : sizes) run(titles, anchor, anchor_config);
  return 0;
}
