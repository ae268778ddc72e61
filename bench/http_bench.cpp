// Throughput of the distribution client against the loopback test server: many small blob
// requests on reused connections, and one large blob streamed chunk by chunk.
#include <benchmark/benchmark.h>

#include "ravn-engine/http/distribution_client.hpp"
#include "testsupport/engine/dist_server.hpp"

namespace {

using ravn::DistributionClient;
using ravn::test::DistServer;

void drain(ravn::HttpResponse& response, benchmark::State& state) {
  while (true) {
    auto chunk = response.next_chunk();
    if (!chunk) {
      state.SkipWithError("body failed");
      return;
    }
    if (!*chunk) return;
    benchmark::DoNotOptimize((*chunk)->data());
  }
}

void BM_SmallBlobRequests(benchmark::State& state) {
  DistServer server;
  const auto digest = *ravn::Sha256Hex::parse(server.put_blob("game-a", std::string(4096, 'x')));
  auto client = DistributionClient::create(server.origin(), true, "RavnLauncher/0.1.5 (Windows)");
  for (auto _ : state) {
    auto blob = client->get_blob("game-a", digest, 0);
    if (!blob) {
      state.SkipWithError("request failed");
      break;
    }
    drain(blob->response, state);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["connections"] = static_cast<double>(server.connections());
}
BENCHMARK(BM_SmallBlobRequests)->UseRealTime();

void BM_LargeBlobStream(benchmark::State& state) {
  DistServer server;
  const std::size_t size = 64u << 20;
  const auto digest = *ravn::Sha256Hex::parse(server.put_blob("game-a", std::string(size, 'y')));
  auto client = DistributionClient::create(server.origin(), true, "RavnLauncher/0.1.5 (Windows)");
  for (auto _ : state) {
    auto blob = client->get_blob("game-a", digest, 0);
    if (!blob) {
      state.SkipWithError("request failed");
      break;
    }
    drain(blob->response, state);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_LargeBlobStream)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
