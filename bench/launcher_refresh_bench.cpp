// A catalog refresh of 500 titles with artwork beside the catalog verification alone.
//
// The refresh does the verification plus its own work: the high-water save, the cache
// file, registration updates for 50 installed titles and the artwork checks of 1,000
// images (all cached, the steady state after the first refresh). The aim: at most 1.5
// times the verification, i.e. the refresh adds little beyond verifying.
//
// The two run alternately, in rotating order, in one process; the ratio of their median
// times is printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "launcher/catalog_refresh/catalog_refresh.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/launcher/serving_engine.hpp"

namespace {

using namespace ravn;
using namespace ravn::launcher;
namespace rt = ravn::test;
using Clock = std::chrono::steady_clock;

constexpr int kTitles = 500;
constexpr int kRegistered = 50;
constexpr int kRounds = 15;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  rt::TempDir dir;
  LauncherConfig config;
  config.data_dir = dir / "data";
  config.local_dir = dir / "local";

  CatalogResponse catalog;
  for (int i = 0; i < kTitles; ++i) {
    const std::string id = "title-" + std::to_string(i);
    const std::string icon = id + " icon", banner = id + " banner";
    rt::write_file(config.assets_dir() / rt::digest_of(icon), icon);
    rt::write_file(config.assets_dir() / rt::digest_of(banner), banner);
    nlohmann::ordered_json art{{"icon", rt::blob_json(icon)}, {"banner", rt::blob_json(banner)}};
    catalog.games.push_back(ravn::launcher::test::signed_game(id, "Title " + std::to_string(i), {{}}, art));
  }

  auto serving = std::make_shared<ravn::launcher::test::ServingEngine>();
  serving->serve(catalog);
  auto launcher = Launcher::create(
      config, [&](auto) { return serving; }, nullptr);
  launcher->with_state([&](LauncherState& s) {
    for (int i = 0; i < kRegistered; ++i) {
      const std::string id = "title-" + std::to_string(i);
      (void)write_registration(s.registrations, ravn::launcher::test::registration(id, dir / "games" / id));
    }
  });
  // Every title's setting is off, so no update is queued and the queue stays empty.
  launcher->with_state([](LauncherState& s) { s.settings.auto_update_games = false; });

  const TrustStore trust = rt::trust_store();
  auto run_refresh = [&] { refresh_catalog(*launcher); };
  auto run_verify = [&] {
    HighWaterStore store;
    auto verified = verify_catalog(trust, store, catalog.games);
    if (verified.games.size() != kTitles) {
      std::fprintf(stderr, "verification accepted %zu of %d titles\n", verified.games.size(), kTitles);
      std::exit(1);
    }
  };
  run_refresh();  // the first refresh writes the registrations' new names

  std::vector<double> refresh_ms, verify_ms;
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < 2; ++k) {
      const bool refresh_turn = ((round + k) % 2) == 0;
      const auto t0 = Clock::now();
      if (refresh_turn)
        run_refresh();
      else
        run_verify();
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      (refresh_turn ? refresh_ms : verify_ms).push_back(ms);
    }
  }
  const double r = median(refresh_ms), v = median(verify_ms);
  std::printf("refresh of %d titles with artwork: %.1f ms (median of %d)\n", kTitles, r, kRounds);
  std::printf("catalog verification alone:        %.1f ms (median of %d)\n", v, kRounds);
  std::printf("ratio refresh / verification: %.2f (goal: at most 1.5)\n", r / v);
  return 0;
}
