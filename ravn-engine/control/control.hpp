// Operation control and progress: what a running install, update or repair shares with
// the launcher.
//
// `OperationControl` is the stop token of one operation. The launcher pauses or cancels
// it from any thread; the operation and its download tasks only read it. Stopping wakes
// every wait made through the control (`wait`, `wait_for`) and runs the registered stop
// callbacks, so a blocked worker sees a pause or cancel at once instead of at its next
// poll. A stopped token stays stopped: a resumed operation gets a new control.
//
// `Progress` is one report of a running operation, handed to a `ProgressCallback` on the
// thread that runs the operation, never concurrently with itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "ravn-engine/error/engine_error.hpp"

namespace ravn {

// Why an operation was stopped. The numbers are the stored byte values.
enum class StopReason : std::uint8_t {
  None = 0,
  Pause = 1,
  Cancel = 2,
};

class OperationControl {
 public:
  // A control whose token is not stopped and whose reason is None. Copies share the one
  // token: keep a copy reachable for pause and cancel and hand another to the operation.
  OperationControl();

  // Pause: the reason goes from None to Pause (a pause never replaces a cancel), then the
  // token is stopped.
  void pause() const;
  // Cancel: the reason becomes Cancel (replacing a pause), then the token is stopped.
  void cancel() const;

  // True once the token has been stopped. Whoever sees it stopped also sees the reason.
  bool is_stopped() const;
  StopReason reason() const;
  // The error a stopped operation ends with: Cancelled for a cancel, Paused otherwise.
  EngineError stop_error() const;

  // Blocks until the token is stopped (at once when it already is).
  void wait() const;
  // Sleeps for `duration` unless the token is stopped first; returns true when it was
  // stopped (before or during the wait). A zero or negative duration only tests the token.
  bool wait_for(std::chrono::nanoseconds duration) const;
  // The same with a deadline on the monotonic clock.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

  struct State;

  // Runs `callback` once when the token is stopped (on the stopping thread, or at once on
  // this thread when it already is) for as long as the returned registration lives. The
  // callback must be short and must not call back into this control's registration.
  class StopCallback {
   public:
    StopCallback() = default;
    ~StopCallback();
    StopCallback(StopCallback&& other) noexcept;
    StopCallback& operator=(StopCallback&& other) noexcept;
    StopCallback(const StopCallback&) = delete;
    StopCallback& operator=(const StopCallback&) = delete;

   private:
    friend class OperationControl;
    std::shared_ptr<OperationControl::State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] StopCallback on_stop(std::function<void()> callback) const;

 private:
  void stop() const;
  std::shared_ptr<State> state_;
};

// What the operation is doing. The numbers are the values the page sees.
enum class ProgressPhase : std::uint8_t {
  Checking = 0,     // first report, before the install folder is opened
  Downloading = 1,  // every report of the download phase
  Committing = 2,   // the last report, just before the commit
};

// One progress report of a running install, update or repair.
struct Progress {
  ProgressPhase phase = ProgressPhase::Checking;
  std::uint64_t bytes_done = 0;   // bytes of the download list on disk so far (resumed parts included)
  std::uint64_t bytes_total = 0;  // bytes to download: each distinct content counted once
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::uint64_t speed_bps = 0;            // smoothed download speed; 0 outside the download phase
  std::optional<std::uint64_t> eta_secs;  // seconds left at that speed; none when the speed is 0

  friend bool operator==(const Progress&, const Progress&) = default;
};

// Receives each report. Called on the thread running the operation, never concurrently
// with itself; it must not block.
using ProgressCallback = std::function<void(const Progress&)>;

}  // namespace ravn
