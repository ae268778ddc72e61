#include "testsupport/alloc/failing_new.hpp"

#include <cstdlib>
#include <new>

namespace {

// Allocations left before the armed one fails; negative: nothing armed.
thread_local long allocations_before_failure = -1;

}  // namespace

namespace ravn::test {

void fail_allocation_after(long n) { allocations_before_failure = n < 0 ? -1 : n; }

bool disarm_allocation_failure() {
  const bool armed = allocations_before_failure >= 0;
  allocations_before_failure = -1;
  return armed;
}

}  // namespace ravn::test

void* operator new(std::size_t size) {
  if (allocations_before_failure == 0) {
    allocations_before_failure = -1;
    throw std::bad_alloc();
  }
  if (allocations_before_failure > 0) --allocations_before_failure;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
