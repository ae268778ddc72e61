// Pieces shared by the blob task and the driver; not part of the module's interface.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <type_traits>
#include <utility>

#include "ravn-engine/download/download.hpp"
#include "ravn-engine/runtime/runtime.hpp"

namespace ravn::download_detail {

// Runs a blocking file job (hashing, a local copy) on the blocking-work pool and waits for
// it. A job that ended without a result (it threw, or the pool shut down) is Integrity with
// the pool's own description and no prefix.
template <class F>
auto on_pool(F&& f) -> std::invoke_result_t<std::decay_t<F>&> {
  auto r = runtime::run_blocking(std::forward<F>(f));
  if (!r) return std::unexpected(EngineError{EngineError::Integrity{std::move(r.error().description)}});
  return std::move(*r);
}

// How many blobs the phase downloads at once right now; 0 acts as 1.
inline std::uint64_t concurrency_of(const DownloadJob& job) {
  const std::uint64_t n = job.concurrency_setting ? job.concurrency_setting->load(std::memory_order_relaxed)
                                                  : job.options.concurrency;
  return std::max<std::uint64_t>(n, 1);
}

}  // namespace ravn::download_detail
