// The high-water store when memory runs out while its lock is held: this test program
// replaces the global operator new so that a test can make the next allocation fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "ravn-engine/catalog/catalog.hpp"

namespace {

// Allocations left before the armed one fails; negative: nothing armed. Per thread.
thread_local long allocations_before_failure = -1;

}  // namespace

void* operator new(std::size_t size) {
  if (allocations_before_failure == 0) {
    allocations_before_failure = -1;
    throw std::bad_alloc();
  }
  if (allocations_before_failure > 0) --allocations_before_failure;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// g++ 12 at -O2 sees the free inside these replacements after inlining a new-expression
// and reports a mismatch, although both sides are the replaced global pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace ravn {
namespace {

Sha256Hex digest(char c) { return *Sha256Hex::parse(std::string(64, c)); }

TEST(HighWaterStoreDeathTest, AFailureWhileTheLockIsHeldStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HighWaterStore store;
  ASSERT_TRUE(store.record(DocKey::game("alpha"), 0, 1, digest('a')));
  const Sha256Hex newer = digest('b');
  const DocKey key = DocKey::game("alpha");
  EXPECT_DEATH(
      {
        allocations_before_failure = 0;
        (void)store.record(key, 1, 1, newer);
      },
      "fatal: highwater lock");
  EXPECT_DEATH(
      {
        allocations_before_failure = 0;
        (void)store.snapshot();
      },
      "fatal: highwater lock");
  // Outside the death tests nothing was armed: the store works on.
  EXPECT_TRUE(store.record(DocKey::game("alpha"), 0, 2, digest('c')));
}

}  // namespace
}  // namespace ravn
