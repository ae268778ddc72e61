#include "ravn-engine/control/control.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace ravn {

struct OperationControl::State {
  std::atomic<std::uint8_t> reason{0};
  std::atomic<bool> stopped{false};
  std::mutex mutex;  // guards the waits and the callback table
  std::condition_variable cv;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // Held while stop callbacks run, so a registration that ends never races its callback.
  std::mutex running;
};

OperationControl::OperationControl() : state_(std::make_shared<State>()) {}

void OperationControl::pause() const {
  std::uint8_t expected = static_cast<std::uint8_t>(StopReason::None);
  state_->reason.compare_exchange_strong(expected, static_cast<std::uint8_t>(StopReason::Pause));
  stop();
}

void OperationControl::cancel() const {
  state_->reason.store(static_cast<std::uint8_t>(StopReason::Cancel));
  stop();
}

void OperationControl::stop() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  // `running` is taken before the table lock is released, so a registration that finds
  // its callback gone waits until the callback has run.
  std::unique_lock running(state_->running, std::defer_lock);
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped.exchange(true)) return;
    callbacks.swap(state_->callbacks);
    running.lock();
  }
  state_->cv.notify_all();
  for (auto& [id, callback] : callbacks) callback();
}

bool OperationControl::is_stopped() const { return state_->stopped.load(); }

StopReason OperationControl::reason() const { return static_cast<StopReason>(state_->reason.load()); }

EngineError OperationControl::stop_error() const {
  if (reason() == StopReason::Cancel) return EngineError::Cancelled{};
  return EngineError::Paused{};
}

void OperationControl::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->stopped.load(); });
}

bool OperationControl::wait_for(std::chrono::nanoseconds duration) const {
  if (duration <= std::chrono::nanoseconds::zero()) return is_stopped();
  auto now = std::chrono::steady_clock::now();
  // Saturate instead of overflowing the clock for very long waits.
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  if (duration >= room) {
    wait();
    return true;
  }
  return wait_until(now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration));
}

bool OperationControl::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_until(lock, deadline, [&] { return state_->stopped.load(); });
}

OperationControl::StopCallback OperationControl::on_stop(std::function<void()> callback) const {
  StopCallback registration;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopped.load()) {
      registration.state_ = state_;
      registration.id_ = state_->next_id++;
      state_->callbacks.emplace(registration.id_, std::move(callback));
      return registration;
    }
  }
  callback();
  return registration;
}

OperationControl::StopCallback::~StopCallback() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->callbacks.erase(id_) > 0) return;
  }
  // Already taken by a stop: wait until that stop has finished running it.
  std::lock_guard running(state_->running);
}

OperationControl::StopCallback::StopCallback(StopCallback&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

OperationControl::StopCallback& OperationControl::StopCallback::operator=(StopCallback&& other) noexcept {
  if (this != &other) {
    StopCallback old(std::move(*this));
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

}  // namespace ravn
