// HighWater::record under allocation failure: every allocation of one call fails in turn.
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "ravn-core/highwater/highwater.hpp"
#include "testsupport/alloc/failing_new.hpp"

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
    test::fail_allocation_after(n);
    try {
      ASSERT_TRUE(state.record(key, generation, seq, std::move(sha)));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    const bool armed_left = test::disarm_allocation_failure();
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
  // Without a failing allocator every run below would succeed at once and prove nothing.
  // (A call of the operator itself, which the compiler may not leave out.)
  test::fail_allocation_after(0);
  EXPECT_THROW(::operator delete(::operator new(16)), std::bad_alloc);
  ASSERT_FALSE(test::disarm_allocation_failure());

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
