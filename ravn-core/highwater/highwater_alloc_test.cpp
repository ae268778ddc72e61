// HighWater::record under allocation failure: this test program replaces the global
// operator new so that a test can make the n-th allocation of one call fail.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "ravn-core/highwater/highwater.hpp"

namespace {

// Allocations left before the armed one fails; negative: nothing armed. Per thread, so
// gtest's own threads (if any) are never affected.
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

// Runs `record` with its n-th allocation failing, for n = 0, 1, ... until a run
// allocates less than that and succeeds. Every failed run must leave the state exactly as
// it was; the successful run must equal a record without faults.
void expect_all_or_nothing(const HighWater& start, const DocKey& key, std::uint64_t generation,
                           std::uint64_t seq) {
  HighWater want = start;
  ASSERT_TRUE(want.record(key, generation, seq, digest('e')));
  for (long n = 0;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    HighWater state = start;
    Sha256Hex sha = digest('e');
    bool threw = false;
    allocations_before_failure = n;
    try {
      ASSERT_TRUE(state.record(key, generation, seq, std::move(sha)));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool armed_left = allocations_before_failure >= 0;
    allocations_before_failure = -1;
    if (threw) {
      EXPECT_EQ(state, start);
      continue;
    }
    EXPECT_TRUE(armed_left) << "the armed allocation failed but nothing was thrown";
    EXPECT_EQ(state, want);
    break;
  }
}

TEST(HighWaterRecordAllocation, AFailureAnywhereLeavesTheStateAsItWas) {
  // A title with marks of every kind, another title, and a generation entry; the record
  // raises the title's generation (forgetting its marks) or adds a mark at its generation.
  const HighWater with_entry{{{"channel:alpha/stable", {3, digest('a')}},
                              {"game:alpha", {5, digest('b')}},
                              {"game:beta", {2, digest('c')}},
                              {"pointer:alpha/stable", {4, digest('d')}}},
                             {{"alpha", 1}}};
  HighWater without_entry = with_entry;
  without_entry.generations.clear();

  expect_all_or_nothing(with_entry, DocKey::game("alpha"), 2, 1);     // raised entry
  expect_all_or_nothing(without_entry, DocKey::game("alpha"), 2, 1);  // new entry
  expect_all_or_nothing(without_entry, DocKey::pointer("alpha", "beta"), 1, 1);
  expect_all_or_nothing(with_entry, DocKey::channel("alpha", "stable"), 1, 4);  // same generation
  expect_all_or_nothing(with_entry, DocKey::channel("alpha", "next"), 1, 1);
}

}  // namespace
}  // namespace ravn
