#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fs/fs.hpp"
#include "platform/fs/recording.hpp"

namespace ravn::platform {

namespace {

struct Fault {
  FaultOp operation;
  IoErrorKind kind;
  int remaining;
  std::string path_contains;
  int skip;
  int os_error = 0;  // when set, the system's error for it instead of the kind's
};

struct Registry {
  std::mutex mutex;
  std::vector<Fault> faults;
  std::map<FaultOp, int> counts;
};

// Set while any fault is armed, so unarmed calls cost one relaxed load.
std::atomic<bool> g_armed{false};

// The recorder of changes, when a test set one, and the lock that serialises the calls it
// sees (recursive: a copy reports the writes of the file it creates).
std::atomic<FsRecorder*> g_recorder{nullptr};
std::recursive_mutex g_recording_mutex;

Registry& registry() {
  static Registry r;
  return r;
}

std::string injected_message(IoErrorKind kind) {
  std::string name(io_error_kind_name(kind));
  for (char& c : name) {
    if (c == '_') c = ' ';
  }
  return fmt::format("injected fault: {}", name);
}

}  // namespace

void FaultInjection::fail(FaultOp operation, IoErrorKind kind, int times, std::string_view path_contains,
                          int skip) {
  if (times <= 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.faults.push_back(Fault{operation, kind, times, std::string(path_contains), skip});
  g_armed.store(true, std::memory_order_release);
}

void FaultInjection::fail_os(FaultOp operation, int os_error, int times, std::string_view path_contains,
                             int skip) {
  if (times <= 0) return;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.faults.push_back(
      Fault{operation, IoError::kind_of_errno(os_error), times, std::string(path_contains), skip, os_error});
  g_armed.store(true, std::memory_order_release);
}

void FaultInjection::clear() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.faults.clear();
  r.counts.clear();
  g_armed.store(false, std::memory_order_release);
}

int FaultInjection::injected(FaultOp operation) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.counts.find(operation);
  return it == r.counts.end() ? 0 : it->second;
}

bool FaultInjection::armed() { return g_armed.load(std::memory_order_relaxed); }

std::optional<IoError> FaultInjection::check(FaultOp operation, const std::filesystem::path& path) {
  if (!g_armed.load(std::memory_order_relaxed)) return std::nullopt;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto it = r.faults.begin(); it != r.faults.end(); ++it) {
    if (it->operation != operation) continue;
    if (!it->path_contains.empty() && path.native().find(it->path_contains) == std::string::npos) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    IoError err =
        it->os_error != 0 ? IoError::from_errno(it->os_error) : IoError{it->kind, injected_message(it->kind)};
    if (--it->remaining == 0) r.faults.erase(it);
    ++r.counts[operation];
    if (r.faults.empty()) g_armed.store(false, std::memory_order_release);
    return err;
  }
  return std::nullopt;
}

void FaultInjection::record_to(FsRecorder* recorder) {
  std::lock_guard lock(g_recording_mutex);
  g_recorder.store(recorder, std::memory_order_release);
}

namespace detail {

Recording::Recording() : recorder_(g_recorder.load(std::memory_order_relaxed)) {
  if (recorder_ == nullptr) return;
  g_recording_mutex.lock();
  // Set meanwhile to another recorder or none: report to what is set now.
  recorder_ = g_recorder.load(std::memory_order_acquire);
  if (recorder_ == nullptr) g_recording_mutex.unlock();
}

Recording::~Recording() {
  if (recorder_ != nullptr) g_recording_mutex.unlock();
}

}  // namespace detail

}  // namespace ravn::platform
