// Waiting on work that may block where nothing can end it.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <utility>

namespace ravn::test {

// Runs `run` on a thread of its own and returns its result. Work still running after
// `limit` is stuck where no stop reaches (a read of an endless file, an open waiting on a
// FIFO): such a thread cannot be ended, and waiting for it would hang the whole test run,
// so the program stops at once with `what` named and a failing exit status.
template <class F>
auto finished_or_stop(F run, const std::string& what, std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto running = std::async(std::launch::async, std::move(run));
  if (running.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s: still running after %lld s: blocked where no stop reaches\n", what.c_str(),
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }
  return running.get();
}

}  // namespace ravn::test
