#include "ravn-engine/runtime/runtime.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <typeinfo>

#include "ravn-core/json/json.hpp"
#include "ravn-core/time/time.hpp"

namespace ravn::runtime {

namespace detail {

namespace {
thread_local const BlockingPool* t_pool = nullptr;
}  // namespace

const BlockingPool* pool_of_this_thread() { return t_pool; }

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return fmt::format("job panicked: {}", e.what());
  } catch (...) {
    return "job panicked: unknown exception";
  }
}

}  // namespace detail

// ---- BlockingPool ----------------------------------------------------------------------

BlockingPool::BlockingPool(std::size_t threads) {
  threads = std::max<std::size_t>(threads, 1);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { worker(); });
}

BlockingPool::~BlockingPool() {
  std::deque<Item> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  cv_.notify_all();
  for (auto& item : dropped) item.drop();
  for (auto& t : threads_) t.join();
}

void BlockingPool::post(std::function<void()> run, std::function<void()> drop) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(Item{std::move(run), std::move(drop)});
      cv_.notify_one();
      return;
    }
  }
  drop();
}

void BlockingPool::worker() {
  detail::t_pool = this;
  while (true) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    item.run();
  }
}

BlockingPool& blocking_pool() {
  static BlockingPool pool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return pool;
}

namespace {
// What the caller of parallel_for shares with its helpers; kept alive by a helper that
// starts late, which then finds no run left and never touches `body`.
struct ParallelRuns {
  std::size_t count = 0;
  std::size_t grain = 1;
  std::size_t runs = 0;
  const std::function<void(std::size_t)>* body = nullptr;
  std::atomic<std::size_t> next{0};  // the next run to take
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t finished = 0;  // runs taken and ended
  std::exception_ptr failure;
  std::atomic<bool> failed{false};

  // Takes runs until none is left; after a failure each run is taken but skipped, so that
  // the count of ended runs still reaches the total.
  void work() {
    for (;;) {
      const std::size_t run = next.fetch_add(1, std::memory_order_relaxed);
      if (run >= runs) return;
      std::exception_ptr thrown;
      if (!failed.load(std::memory_order_relaxed)) {
        try {
          const std::size_t end = std::min(count, (run + 1) * grain);
          for (std::size_t i = run * grain; i < end; ++i) (*body)(i);
        } catch (...) {
          thrown = std::current_exception();
          failed.store(true, std::memory_order_relaxed);
        }
      }
      std::lock_guard lock(mutex);
      if (thrown && !failure) failure = thrown;
      if (++finished == runs) cv.notify_all();
    }
  }
};
}  // namespace

void parallel_for(BlockingPool& pool, std::size_t count, std::size_t grain,
                  const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  auto shared = std::make_shared<ParallelRuns>();
  shared->count = count;
  shared->grain = std::max<std::size_t>(grain, 1);
  shared->runs = (count + shared->grain - 1) / shared->grain;
  shared->body = &body;
  if (!pool.runs_this_thread()) {
    const std::size_t helpers = std::min(pool.size(), shared->runs - 1);
    for (std::size_t h = 0; h < helpers; ++h)
      (void)pool.submit([shared] {
        shared->work();
        return true;
      });
  }
  shared->work();
  std::unique_lock lock(shared->mutex);
  // Only runs already taken are waited for: each is running on some thread now.
  shared->cv.wait(lock, [&] { return shared->finished == shared->runs; });
  if (shared->failure) std::rethrow_exception(shared->failure);
}

// ---- Logging -------------------------------------------------------------------------

namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

LogSink& current_sink() {
  static LogSink sink;
  return sink;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Trace:
      return "TRACE";
  }
  return "INFO";
}

std::string log_line(const LogRecord& record) {
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line["timestamp"] = format_utc(now_utc(), UtcFraction::Micros);
  line["level"] = std::string(log_level_name(record.level));
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["message"] = record.message;
  if (record.fields.is_object()) {
    for (const auto& [key, value] : record.fields.items()) fields[key] = value;
  }
  line["fields"] = std::move(fields);
  line["target"] = record.target;
  return json::compact(line);
}

void log(LogLevel level, std::string_view target, std::string_view message, nlohmann::ordered_json fields) {
  LogRecord record{level, std::string(target), std::string(message), std::move(fields)};
  LogSink sink;
  {
    std::lock_guard lock(sink_mutex());
    sink = current_sink();
  }
  if (sink) {
    sink(record);
    return;
  }
  const std::string line = log_line(record) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lock(sink_mutex());
  return std::exchange(current_sink(), std::move(sink));
}

struct ScopedLogCapture::Shared {
  mutable std::mutex mutex;
  std::vector<LogRecord> records;
};

ScopedLogCapture::ScopedLogCapture() : shared_(std::make_shared<Shared>()) {
  previous_ = set_log_sink([shared = shared_](const LogRecord& r) {
    std::lock_guard lock(shared->mutex);
    shared->records.push_back(r);
  });
}

ScopedLogCapture::~ScopedLogCapture() { set_log_sink(std::move(previous_)); }

std::vector<LogRecord> ScopedLogCapture::records() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->records;
}

std::vector<LogRecord> ScopedLogCapture::records(LogLevel level, std::string_view target,
                                                 std::string_view message) const {
  std::vector<LogRecord> out;
  for (auto& r : records()) {
    if (r.level == level && r.target == target && (message.empty() || r.message == message)) out.push_back(r);
  }
  return out;
}

// ---- Helpers ---------------------------------------------------------------------------

namespace {

// integer part, then the fraction of `digits` digits with trailing zeros dropped.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    std::string frac = fmt::format("{:0{}}", fraction, digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

}  // namespace

std::string duration_debug(std::chrono::nanoseconds duration) {
  const std::uint64_t ns = duration.count() <= 0 ? 0 : static_cast<std::uint64_t>(duration.count());
  constexpr std::uint64_t kSecond = 1'000'000'000;
  if (ns >= kSecond) return decimal(ns / kSecond, ns % kSecond, 9, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 6, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 3, "\u00b5s");
  return decimal(ns, 0, 0, "ns");
}

std::uint64_t secure_random_u64() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::uint64_t value = 0;
  randombytes_buf(&value, sizeof value);
  return value;
}

}  // namespace ravn::runtime
