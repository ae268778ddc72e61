#include "ravn-engine/control/control.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace ravn {
namespace {

using namespace std::chrono_literals;

TEST(OperationControl, StartsUnstopped) {
  OperationControl control;
  EXPECT_FALSE(control.is_stopped());
  EXPECT_EQ(control.reason(), StopReason::None);
  EXPECT_FALSE(control.wait_for(0ns));
}

TEST(OperationControl, PauseAndCancelDecideTheReason) {
  struct Case {
    const char* name;
    bool pause_first;
    bool cancel_then;
    bool pause_then;
    StopReason reason;
    bool cancelled;
  };
  const Case cases[] = {
      {"pause", true, false, false, StopReason::Pause, false},
      {"pause then cancel", true, true, false, StopReason::Cancel, true},
      {"cancel then pause", false, true, true, StopReason::Cancel, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperationControl control;
    OperationControl clone = control;  // what the launcher keeps for its commands
    if (c.pause_first) clone.pause();
    if (c.cancel_then) clone.cancel();
    if (c.pause_then) clone.pause();
    EXPECT_TRUE(control.is_stopped());
    EXPECT_EQ(control.reason(), c.reason);
    EXPECT_EQ(control.stop_error().is<EngineError::Cancelled>(), c.cancelled);
    EXPECT_EQ(control.stop_error().is<EngineError::Paused>(), !c.cancelled);
  }
}

TEST(OperationControl, StopWakesWaitsOnOtherThreads) {
  OperationControl control;
  auto sleeper = std::async(std::launch::async, [control] { return control.wait_for(10min); });
  auto waiter = std::async(std::launch::async, [control] {
    control.wait();
    return control.reason();
  });
  std::this_thread::sleep_for(20ms);
  control.cancel();
  ASSERT_EQ(sleeper.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(sleeper.get());
  EXPECT_EQ(waiter.get(), StopReason::Cancel);
  // After the stop every wait returns at once.
  EXPECT_TRUE(control.wait_for(10min));
  EXPECT_TRUE(control.wait_for(std::chrono::nanoseconds::max()));
}

TEST(OperationControl, WaitForRunsOutWithoutStop) {
  OperationControl control;
  EXPECT_FALSE(control.wait_for(5ms));
  EXPECT_FALSE(control.is_stopped());
}

TEST(OperationControl, StopCallbacksRunOnceWhileRegistered) {
  OperationControl control;
  std::atomic<int> kept{0};
  std::atomic<int> dropped{0};
  auto keep = control.on_stop([&] { ++kept; });
  {
    auto drop = control.on_stop([&] { ++dropped; });
  }
  control.pause();
  control.cancel();
  EXPECT_EQ(kept.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  // Registering after the stop runs the callback at once.
  int late = 0;
  auto registration = control.on_stop([&] { ++late; });
  EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace ravn
