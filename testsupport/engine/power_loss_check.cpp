#include "testsupport/engine/power_loss_check.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "ravn-engine/fsx/fsx.hpp"
#include "testsupport/engine/release_fixture.hpp"

namespace ravn::test {

namespace fs = std::filesystem;

namespace {

// No server answers here: recovery never talks to one.
constexpr std::string_view kNoServer = "http://127.0.0.1:9";

fs::path make_scratch() {
  std::string base = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
  std::string tmpl = base + "/ravn-powerloss-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// The states handed from the enumerating thread to the workers, a few at a time.
class StateQueue {
 public:
  void push(CrashState state) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < kDepth; });
    queue_.push_back(std::move(state));
    ready_.notify_one();
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }
  std::optional<CrashState> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return std::nullopt;
    CrashState state = std::move(queue_.front());
    queue_.pop_front();
    room_.notify_one();
    return state;
  }

 private:
  static constexpr std::size_t kDepth = 16;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<CrashState> queue_;
  bool closed_ = false;
};

DiskTree outside_of(const DiskTree& area, std::string_view install) {
  DiskTree out;
  const std::string prefix = std::string(install) + "/";
  for (const auto& [path, content] : area) {
    if (path == install || path.starts_with(prefix)) continue;
    out.emplace(path, content);
  }
  return out;
}

}  // namespace

DiskTree install_view(const DiskTree& area, std::string_view install) {
  DiskTree view;
  const std::string state_dir = std::string(kStateDirName) + "/";
  for (auto& [path, content] : files_below(area, install)) {
    if (path.starts_with(state_dir)) continue;
    view.emplace(path, content);
  }
  for (const char* name : {"installed.json", "manifest.json", "manifest.json.sig"}) {
    auto it = area.find(fmt::format("{}/{}{}", install, state_dir, name));
    if (it != area.end() && it->second) view.emplace(state_dir + name, it->second);
  }
  return view;
}

std::string PowerLossReport::summary() const {
  std::string out =
      fmt::format("{} calls ({} folder flushes, {} syncs), {} states ({} old, {} new), {} failed, {} ms",
                  calls, folder_flushes, syncs, states, old_seen, new_seen, failed, elapsed.count());
  for (const auto& f : failures) out += "\n  " + f;
  return out;
}

PowerLossReport check_power_loss(const PowerLossRecorder& recorder, const PowerLossExpectation& expect,
                                 unsigned workers) {
  const auto started = std::chrono::steady_clock::now();
  const fs::path scratch = make_scratch();
  StateWriter writer(scratch / "pool");
  const DiskTree outside = outside_of(recorder.initial(), expect.install);

  PowerLossReport report;
  report.calls = recorder.calls().size();
  for (const auto& call : recorder.calls()) {
    if (call.kind == platform::FsEventKind::FlushDir) ++report.folder_flushes;
    if (call.kind == platform::FsEventKind::SyncFs) ++report.syncs;
  }
  std::mutex report_mutex;
  std::atomic<std::size_t> old_seen{0};
  std::atomic<std::size_t> new_seen{0};
  auto fail = [&](const CrashState& state, const std::string& what) {
    std::lock_guard lock(report_mutex);
    ++report.failed;
    if (report.failures.size() < 8) {
      report.failures.push_back(
          fmt::format("after call {} ({}), {}: {}", state.point, state.call, state.variant, what));
    }
  };

  {
    // The record must say what the disk holds, or the states built from it mean nothing.
    const DiskTree recorded = CrashStates(recorder).final_tree();
    const DiskTree on_disk = writer.read(recorder.area());
    if (!same_tree(recorded, on_disk)) {
      ++report.failed;
      report.failures.push_back("the record does not match the disk: " + tree_differences(recorded, on_disk));
    }
  }

  StateQueue queue;
  auto check = [&](const CrashState& state, const fs::path& area) {
    writer.write(state.tree, area);
    const fs::path root = area / expect.install;
    auto first = make_test_engine(kNoServer)->recover_interrupted(root);
    if (!first) return fail(state, "recovery failed: " + first.error().display());
    const DiskTree after = writer.read(area);
    const DiskTree view = install_view(after, expect.install);
    if (same_tree(view, expect.old_build)) {
      ++old_seen;
    } else if (same_tree(view, expect.new_build)) {
      ++new_seen;
    } else {
      return fail(state, fmt::format("neither build; against the old: {}; against the new: {}",
                                     tree_differences(view, expect.old_build),
                                     tree_differences(view, expect.new_build)));
    }
    const DiskTree now_outside = outside_of(after, expect.install);
    if (!same_tree(now_outside, outside)) {
      return fail(state, "outside the install folder: " + tree_differences(now_outside, outside));
    }
    auto second = make_test_engine(kNoServer)->recover_interrupted(root);
    if (!second) return fail(state, "second recovery failed: " + second.error().display());
    if (*second) return fail(state, "second recovery found a journal");
    const DiskTree again = writer.read(area);
    if (!same_tree(again, after))
      return fail(state, "second recovery changed " + tree_differences(again, after));
  };

  std::vector<std::thread> threads;
  for (unsigned w = 0; w < std::max(1u, workers); ++w) {
    threads.emplace_back([&, w] {
      const fs::path area = scratch / fmt::format("w{}", w);
      while (auto state = queue.pop()) {
        try {
          check(*state, area);
        } catch (const std::exception& e) {
          fail(*state, std::string("check stopped: ") + e.what());
        }
      }
    });
  }
  try {
    report.states = CrashStates(recorder).for_each([&](CrashState&& state) { queue.push(std::move(state)); });
  } catch (const std::exception& e) {
    std::lock_guard lock(report_mutex);
    ++report.failed;
    report.failures.push_back(std::string("the record cannot be followed: ") + e.what());
  }
  queue.close();
  for (auto& t : threads) t.join();
  if (!writer.pool_intact()) {
    ++report.failed;
    report.failures.push_back("a state's file was written through: the pool changed");
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  report.old_seen = old_seen;
  report.new_seen = new_seen;
  report.elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return report;
}

}  // namespace ravn::test
