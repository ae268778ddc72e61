#include "ravn-core/fatal/fatal.hpp"

#include <gtest/gtest.h>

namespace ravn {
namespace {

TEST(FatalDeathTest, NamesWhatFailedAndWhere) {
  EXPECT_DEATH(fatal("state serialises"), "fatal: state serialises at .*fatal_test\\.cpp:[0-9]+");
}

}  // namespace
}  // namespace ravn
