// The high-water store when memory runs out while its lock is held.
#include <gtest/gtest.h>

#include <string>

#include "ravn-engine/catalog/catalog.hpp"
#include "testsupport/alloc/failing_new.hpp"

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
        test::fail_allocation_after(0);
        (void)store.record(key, 1, 1, newer);
      },
      "fatal: highwater lock");
  EXPECT_DEATH(
      {
        test::fail_allocation_after(0);
        (void)store.snapshot();
      },
      "fatal: highwater lock");
  // Outside the death tests nothing was armed: the store works on.
  EXPECT_TRUE(store.record(DocKey::game("alpha"), 0, 2, digest('c')));
}

}  // namespace
}  // namespace ravn
