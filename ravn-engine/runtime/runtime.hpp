// The run-time model of the engine: plain threads instead of an asynchronous run time.
//
// - An "asynchronous" function is a blocking function that runs on a thread of its own
//   (`spawn`) or on a worker the caller already owns.
// - Racing two things (the download driver against a progress tick, a back-off against a
//   stop) is a timed wait on a condition: `Task::wait_for`, `OperationControl::wait_for`.
// - Cancellation is the operation's `OperationControl`, which also wakes every wait.
// - Long file work (hashing, local copies, the engine's blocking steps) runs on one small
//   fixed pool of threads, the blocking-work pool (`blocking_pool`, `run_blocking`). A job
//   that throws ends without a result: its waiter gets a `JobFailure` with the pool's own
//   description instead of the exception.
// - A job never waits for a job of its own pool: once every thread of the pool waits so,
//   nothing is left to run what they wait for. `run_blocking` called on a thread of the
//   blocking-work pool therefore runs its function right there, and in debug and sanitizer
//   builds a wait for a job of the pool the waiting thread belongs to stops the program
//   with fatal "a job of a blocking pool waits for a job of the same pool".
//
// Also here: the structured log records of the engine and a capture of them for tests,
// the debug text of a duration, and the secure random source of retry jitter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "ravn-core/fatal/fatal.hpp"

namespace ravn::runtime {

// Whether waits are checked against the pool of the waiting thread (debug and sanitizer
// builds).
#if !defined(NDEBUG) || defined(RAVN_SANITIZE)
#define RAVN_CHECK_NESTED_WAITS 1
inline constexpr bool kCheckNestedWaits = true;
#else
#define RAVN_CHECK_NESTED_WAITS 0
inline constexpr bool kCheckNestedWaits = false;
#endif

class BlockingPool;

// ---------------------------------------------------------------------------------------
// Jobs and tasks

// Why a job or task ended without a result ("job panicked: ...", "blocking pool shut down").
struct JobFailure {
  std::string description;
  friend bool operator==(const JobFailure&, const JobFailure&) = default;
};

template <class T>
using JobResult = std::expected<T, JobFailure>;

namespace detail {

// The pool whose worker the calling thread is; none on any other thread.
const BlockingPool* pool_of_this_thread();

// Stops the program when the calling thread is a worker of `pool` (checked builds only).
inline void check_not_nested(const BlockingPool* pool) {
  if constexpr (kCheckNestedWaits) {
    if (pool != nullptr && pool == pool_of_this_thread())
      fatal("a job of a blocking pool waits for a job of the same pool");
  }
}

// The result slot shared by a running job and its waiter.
template <class T>
struct Slot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<JobResult<T>> result;
  const BlockingPool* pool = nullptr;  // the pool that runs the job; none for a task

  void put(JobResult<T> value) {
    {
      std::lock_guard lock(mutex);
      result.emplace(std::move(value));
    }
    cv.notify_all();
  }
};

std::string describe_current_exception();

// Runs `f` and stores what it returned, or its exception as a failure.
template <class T, class F>
void run_into(Slot<T>& slot, F& f) {
  try {
    slot.put(JobResult<T>(f()));
  } catch (...) {
    slot.put(std::unexpected(JobFailure{describe_current_exception()}));
  }
}

}  // namespace detail

// The pending result of one job or task. Move-only; `wait` may be called once.
template <class T>
class Job {
 public:
  Job() = default;
  explicit Job(std::shared_ptr<detail::Slot<T>> slot) : slot_(std::move(slot)) {}

  // Blocks until the job has ended; its result, or the failure that ended it.
  JobResult<T> wait() {
    detail::check_not_nested(slot_->pool);
    std::unique_lock lock(slot_->mutex);
    slot_->cv.wait(lock, [&] { return slot_->result.has_value(); });
    return std::move(*slot_->result);
  }
  // Waits at most `duration`; true when the job has ended.
  bool wait_for(std::chrono::nanoseconds duration) const {
    detail::check_not_nested(slot_->pool);
    std::unique_lock lock(slot_->mutex);
    return slot_->cv.wait_for(lock, duration, [&] { return slot_->result.has_value(); });
  }
  bool ready() const {
    std::lock_guard lock(slot_->mutex);
    return slot_->result.has_value();
  }

 private:
  std::shared_ptr<detail::Slot<T>> slot_;
};

// A fixed set of threads running submitted jobs in submission order. Jobs must not wait
// for other jobs of the same pool (checked in debug and sanitizer builds, see above).
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  // Jobs still queued end with "blocking pool shut down"; running jobs finish first.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  std::size_t size() const { return threads_.size(); }
  // True on the pool's own threads.
  bool runs_this_thread() const { return detail::pool_of_this_thread() == this; }

  template <class F>
  auto submit(F&& f) -> Job<std::invoke_result_t<std::decay_t<F>&>> {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    static_assert(!std::is_void_v<T>, "a blocking job returns a value");
    auto slot = std::make_shared<detail::Slot<T>>();
    slot->pool = this;
    post([slot, fn = std::forward<F>(f)]() mutable { detail::run_into(*slot, fn); },
         [slot] { slot->put(std::unexpected(JobFailure{"blocking pool shut down"})); });
    return Job<T>(slot);
  }

 private:
  struct Item {
    std::function<void()> run;
    std::function<void()> drop;
  };
  void post(std::function<void()> run, std::function<void()> drop);
  void worker();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The process's blocking-work pool: max(4, hardware threads) threads, made on first use.
BlockingPool& blocking_pool();

// Runs `f` on the blocking-work pool and waits for it. Called on a thread of that pool it
// runs `f` at once on the calling thread, with the same result and failure: waiting there
// would hold the thread the job may need.
template <class F>
auto run_blocking(F&& f) {
  BlockingPool& pool = blocking_pool();
  if (pool.runs_this_thread()) {
    detail::Slot<std::invoke_result_t<std::decay_t<F>&>> slot;
    std::decay_t<F> fn(std::forward<F>(f));
    detail::run_into(slot, fn);
    return std::move(*slot.result);
  }
  return pool.submit(std::forward<F>(f)).wait();
}

// Calls `body(i)` once for every i in [0, count), on the calling thread and on whatever
// threads of `pool` are free, and returns when every call has returned. Indices are handed
// out in runs of `grain`, in rising order. The caller works too and never waits for a job of
// the pool that has not started, so a pool busy with other work only leaves more to the
// caller; a helper that starts after the last run was taken returns without touching
// anything the caller lent. Called on a thread of `pool`, every call runs on the calling
// thread. The first exception a call throws is thrown again here once no call is running
// (runs not yet taken are then skipped).
void parallel_for(BlockingPool& pool, std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t)>& body);

// A function running on a thread of its own. The destructor waits for the thread, so a
// task never outlives what it borrowed from the scope that started it.
template <class T>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (thread_.joinable()) thread_.join();
    job_ = std::move(other.job_);
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~Task() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits at most `duration`; true when the task has ended.
  bool wait_for(std::chrono::nanoseconds duration) const { return job_.wait_for(duration); }
  bool ready() const { return job_.ready(); }
  // Waits for the end; the function's result or the exception's description.
  JobResult<T> get() {
    auto r = job_.wait();
    if (thread_.joinable()) thread_.join();
    return r;
  }

 private:
  template <class F>
  friend auto spawn(F&& f) -> Task<std::invoke_result_t<std::decay_t<F>&>>;
  Job<T> job_;
  std::thread thread_;
};

template <class F>
auto spawn(F&& f) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
  using T = std::invoke_result_t<std::decay_t<F>&>;
  static_assert(!std::is_void_v<T>, "a task returns a value");
  auto slot = std::make_shared<detail::Slot<T>>();
  Task<T> task;
  task.job_ = Job<T>(slot);
  task.thread_ = std::thread([slot, fn = std::forward<F>(f)]() mutable { detail::run_into(*slot, fn); });
  return task;
}

// ---------------------------------------------------------------------------------------
// Structured log records

enum class LogLevel : std::uint8_t { Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view log_level_name(LogLevel level);

struct LogRecord {
  LogLevel level = LogLevel::Info;
  std::string target;  // module path of the source, e.g. "ravn_engine::download"
  std::string message;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();  // the event's fields, in order
};

using LogSink = std::function<void(const LogRecord&)>;

// Hands a record to the current sink. Without one, the record is written to standard
// error as one JSON line: "timestamp", "level", "fields" (message first), "target".
void log(LogLevel level, std::string_view target, std::string_view message,
         nlohmann::ordered_json fields = nlohmann::ordered_json::object());
// Installs a sink for the whole process (empty: back to standard error); returns the old one.
LogSink set_log_sink(LogSink sink);
// The JSON line form of a record (without the line end).
std::string log_line(const LogRecord& record);

// Tests: collects every record logged while it lives, then restores the previous sink.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // Records of one level and target, with `message` when it is not empty.
  std::vector<LogRecord> records(LogLevel level, std::string_view target,
                                 std::string_view message = {}) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  LogSink previous_;
};

// ---------------------------------------------------------------------------------------
// Small helpers

// The debug text of a duration: a decimal number with the unit s when at least one second,
// otherwise ms, µs or ns, trailing zeros dropped ("1.5s", "250ms", "1.000001ms", "0ns").
std::string duration_debug(std::chrono::nanoseconds duration);

// 64 bits from the system's secure random source.
std::uint64_t secure_random_u64();

}  // namespace ravn::runtime
