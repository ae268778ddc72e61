// The download phase against a real web server, beside curl.
//
// Starts nginx on a loopback port with a temporary configuration serving a folder laid out
// like the distribution server's blob paths, then stages the same files with both
// contenders in every iteration: `download_files` (hashing, part files, verification
// included) and `curl --parallel --parallel-max N` writing plain files to the same disk,
// each followed by one `sync` that is part of its time. The two run alternately, the first
// of an iteration rotating, because whoever runs after a large writer pays for its
// write-back. Reports both throughputs and their ratio for (a) 16 files of 64 MiB and
// (b) 10,000 files of 16 KiB. A second set measures the bandwidth limiter's achieved rate
// at 1, 10 and 100 MiB/s.
//
// Skips with a message when nginx or curl is missing. Run by hand:
//   build/<dir>/bench/download_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ravn-engine/download/download.hpp"
#include "ravn-engine/runtime/runtime.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/engine/dist_server.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::string_view kGame = "game-a";

std::string find_program(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates)
    if (::access(c.c_str(), X_OK) == 0) return c;
  return {};
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool port_open(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

pid_t start_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int run_process(const std::vector<std::string>& args) {
  pid_t pid = start_process(args);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// nginx serving `root` on a loopback port, stopped with the object.
class Nginx {
 public:
  Nginx(const std::string& binary, const fs::path& prefix, const fs::path& root) {
    fs::create_directories(prefix / "logs");
    port_ = free_port();
    const fs::path conf = prefix / "nginx.conf";
    std::ofstream(conf) << fmt::format(R"(worker_processes 4;
pid {0}/nginx.pid;
error_log {0}/logs/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  types {{ }}
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{1};
    root {2};
  }}
}}
)",
                                       prefix.string(), port_, root.string());
    pid_ = start_process({binary, "-p", prefix.string(), "-c", conf.string(), "-g", "daemon off;"});
    for (int i = 0; i < 500 && pid_ > 0 && !port_open(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool running() const { return pid_ > 0 && port_open(port_); }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// Deterministic, incompressible-looking content.
std::string content(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, 8);
  }
  return out;
}

struct Served {
  std::vector<ravn::FileEntry> files;
  std::uint64_t bytes = 0;
};

// Writes `count` files of `size` bytes as blobs below `root` (the server's folder).
Served make_blobs(const fs::path& root, std::size_t count, std::size_t size, const std::string& prefix) {
  Served s;
  const fs::path blobs = root / "v1" / "games" / std::string(kGame) / "blobs";
  fs::create_directories(blobs);
  for (std::size_t i = 0; i < count; ++i) {
    std::string bytes = content(size, static_cast<unsigned>(i) + (size > 1'000'000 ? 100'000u : 0u));
    const std::string digest = ravn::sha256_hex(bytes);
    std::ofstream(blobs / digest, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    s.files.push_back(
        {fmt::format("{}/d{}/f{}.bin", prefix, i % 64, i), size, *ravn::Sha256Hex::parse(digest)});
    s.bytes += size;
  }
  return s;
}

struct Env {
  std::unique_ptr<ravn::test::TempDir> dir;
  std::unique_ptr<Nginx> nginx;
  std::string curl;
  std::string sync;
  std::string skip;
};

Env& env() {
  static Env e = [] {
    Env e;
    const std::string nginx = find_program({"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"});
    e.curl = find_program({"/usr/bin/curl", "/usr/local/bin/curl"});
    e.sync = find_program({"/usr/bin/sync", "/bin/sync"});
    if (nginx.empty()) {
      e.skip = "nginx is not installed (apt-get install nginx); skipping";
      return e;
    }
    if (e.curl.empty() || e.sync.empty()) {
      e.skip = "curl or sync is not installed; skipping";
      return e;
    }
    e.dir = std::make_unique<ravn::test::TempDir>();
    // nginx's workers may run as another user: the served folder must be readable to all.
    fs::permissions(e.dir->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(e.dir->path() / "www");
    std::ofstream(e.dir->path() / "www" / "probe.txt") << "ok";
    e.nginx = std::make_unique<Nginx>(nginx, e.dir->path() / "nginx", e.dir->path() / "www");
    if (!e.nginx->running()) {
      e.skip = "nginx did not start; skipping";
      return e;
    }
    auto client = ravn::DistributionClient::create(e.nginx->origin(), true, "RavnLauncher/0.1.5 (Windows)");
    auto probe = client->get("/probe.txt");
    if (!probe || probe->status() != 200) e.skip = "nginx does not serve the bench folder; skipping";
    return e;
  }();
  return e;
}

// Seconds the driver takes to stage `served` (0 on failure); with `sync_after`, one sync
// of the disk is part of the time.
double stage_with_driver(const Served& served, std::uint64_t concurrency, const fs::path& root,
                         std::uint64_t rate, double* steady_rate = nullptr, bool sync_after = false) {
  auto client = ravn::DistributionClient::create(env().nginx->origin(), true, "RavnLauncher/0.1.5 (Windows)");
  // The install operation creates the install folder before its download phase.
  fs::create_directories(root);
  ravn::DownloadOptions options;
  options.concurrency = concurrency;
  options.max_attempts = 1;  // a failure is a broken bench, not something to wait out
  ravn::BandwidthLimiter limiter(rate);
  ravn::DownloadCounters counters;
  ravn::OperationControl control;
  ravn::DownloadJob job{*client,  kGame,  "01HQZX3V8K2M4N6P8R0T2V4X6Z", root, options, limiter,
                        counters, control};
  const auto start = Clock::now();
  // Sample the counters one second in, past the limiter's initial one-second burst.
  std::atomic<bool> done{false};
  std::uint64_t bytes_at_1s = 0;
  Clock::time_point at_1s{};
  std::thread sampler([&] {
    while (!done.load() && Clock::now() - start < std::chrono::seconds(1))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bytes_at_1s = counters.bytes_done.load();
    at_1s = Clock::now();
  });
  auto result = ravn::download_files(job, served.files);
  if (sync_after) run_process({env().sync});
  const auto end = Clock::now();
  done = true;
  sampler.join();
  if (!result) {
    fmt::print(stderr, "download failed: {}\n", result.error().display());
    return 0;
  }
  if (steady_rate) {
    *steady_rate = static_cast<double>(counters.bytes_done.load() - bytes_at_1s) /
                   std::chrono::duration<double>(end - at_1s).count();
  }
  return std::chrono::duration<double>(end - start).count();
}

// Seconds curl takes to write `served` and one sync of the disk after it (0 on failure).
double stage_with_curl(const Served& served, std::uint64_t concurrency, const fs::path& out) {
  fs::create_directories(out);
  const fs::path config = out / "curl.config";
  {
    std::ofstream c(config);
    for (std::size_t i = 0; i < served.files.size(); ++i) {
      c << "url = \"" << env().nginx->origin() << "/v1/games/" << kGame << "/blobs/"
        << served.files[i].sha256.str() << "\"\n";
      c << "output = \"" << (out / fmt::format("f{}.bin", i)).string() << "\"\n";
    }
  }
  const auto start = Clock::now();
  const int rc = run_process({env().curl, "--silent", "--no-progress-meter", "--fail", "--parallel",
                              "--parallel-max", std::to_string(concurrency), "-K", config.string()});
  run_process({env().sync});
  const auto end = Clock::now();
  if (rc != 0) {
    fmt::print(stderr, "curl failed with {}\n", rc);
    return 0;
  }
  return std::chrono::duration<double>(end - start).count();
}

// args: file count, file size, concurrency
void BM_StageBesideCurl(benchmark::State& state) {
  if (!env().skip.empty()) {
    state.SkipWithError(env().skip.c_str());
    return;
  }
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto size = static_cast<std::size_t>(state.range(1));
  const auto concurrency = static_cast<std::uint64_t>(state.range(2));
  const fs::path www = env().dir->path() / "www";
  const Served served = make_blobs(www, count, size, fmt::format("set{}x{}", count, size));
  double ours_seconds = 0, curl_seconds = 0;
  bool failed = false;
  int round = 0;
  for (auto _ : state) {
    const fs::path work = env().dir->path() / fmt::format("work{}", round);
    // Curl goes first in even rounds, ours in odd ones.
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn + round) % 2 == 0) {
        const double s = stage_with_curl(served, concurrency, work / "curl");
        failed = failed || s == 0;
        curl_seconds += s;
      } else {
        const double s = stage_with_driver(served, concurrency, work / "install", 0, nullptr, true);
        failed = failed || s == 0;
        ours_seconds += s;
      }
    }
    fs::remove_all(work);
    ++round;
  }
  fs::remove_all(www / "v1");
  if (failed) {
    state.SkipWithError("a contender failed; see the messages above");
    return;
  }
  const double bytes = static_cast<double>(served.bytes) * static_cast<double>(round);
  state.counters["ours_MiBps"] = bytes / ours_seconds / (1 << 20);
  state.counters["curl_MiBps"] = bytes / curl_seconds / (1 << 20);
  state.counters["ratio"] = curl_seconds / ours_seconds;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * served.bytes));
}
BENCHMARK(BM_StageBesideCurl)
    ->ArgNames({"files", "size", "concurrency"})
    ->Args({16, 64 << 20, 4})
    ->Args({10'000, 16 << 10, 4})
    ->Iterations(4)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// arg: the limit in MiB/s. About five seconds of data at the limit, four downloads at once.
void BM_LimiterAchievedRate(benchmark::State& state) {
  if (!env().skip.empty()) {
    state.SkipWithError(env().skip.c_str());
    return;
  }
  const std::uint64_t rate = static_cast<std::uint64_t>(state.range(0)) << 20;
  const fs::path www = env().dir->path() / "www";
  const std::size_t files = 8;
  const Served served =
      make_blobs(www, files, static_cast<std::size_t>(rate * 5 / files), fmt::format("lim{}", rate));
  double steady = 0;
  int round = 0;
  for (auto _ : state) {
    const fs::path work = env().dir->path() / fmt::format("limit{}", round++);
    stage_with_driver(served, 4, work, rate, &steady);
    fs::remove_all(work);
  }
  fs::remove_all(www / "v1");
  state.counters["set_MiBps"] = static_cast<double>(rate) / (1 << 20);
  state.counters["achieved_MiBps"] = steady / (1 << 20);
  state.counters["deviation_pct"] = (steady / static_cast<double>(rate) - 1.0) * 100.0;
}
BENCHMARK(BM_LimiterAchievedRate)
    ->ArgName("MiBps")
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
