#include "ravn-core/ulid/ulid.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ravn {
namespace {

TEST(Ulid, CanonicalTextCheck) {
  const std::vector<std::string> good = {
      "01ARZ3NDEKTSV4RRFFQ69G5FAV",
      "00000000000000000000000000",
      "7ZZZZZZZZZZZZZZZZZZZZZZZZZ",
      "0123456789ABCDEFGHJKMNPQRS",
  };
  for (const auto& s : good) EXPECT_TRUE(is_ulid(s)) << s;

  const std::vector<std::string> bad = {
      "",
      "01ARZ3NDEKTSV4RRFFQ69G5FA",    // 25
      "01ARZ3NDEKTSV4RRFFQ69G5FAVX",  // 27
      "81ARZ3NDEKTSV4RRFFQ69G5FAV",   // first character above 7
      "Z1ARZ3NDEKTSV4RRFFQ69G5FAV",
      "01arz3ndektsv4rrffq69g5fav",  // lower case
      "01ARZ3NDEKTSV4RRFFQ69G5FAI",  // I, L, O, U are not in the alphabet
      "01ARZ3NDEKTSV4RRFFQ69G5FAL",
      "01ARZ3NDEKTSV4RRFFQ69G5FAO",
      "01ARZ3NDEKTSV4RRFFQ69G5FAU",
      "01ARZ3NDEKTSV4RRFFQ69G5FA-",
      " 1ARZ3NDEKTSV4RRFFQ69G5FAV",
      std::string("01ARZ3NDEKTSV4RRFFQ69G5FA\0", 26),
      "01ARZ3NDEKTSV4RRFFQ69G5F\xC3\x89",  // 26 bytes, 25 characters
  };
  for (const auto& s : bad) EXPECT_FALSE(is_ulid(s)) << s;
}

TEST(Ulid, BitLayout) {
  std::array<std::uint8_t, 10> zeros{};
  std::array<std::uint8_t, 10> ones{};
  ones.fill(0xFF);
  EXPECT_EQ(ulid_text(0, zeros), "00000000000000000000000000");
  EXPECT_EQ(ulid_text(0xFFFF'FFFF'FFFFULL, ones), "7ZZZZZZZZZZZZZZZZZZZZZZZZZ");
  // Only the low 48 bits of the time are used.
  EXPECT_EQ(ulid_text(0x1'0000'0000'0000ULL, zeros), "00000000000000000000000000");
  // The time fills the first ten characters (48 bits after the 2 unused top bits).
  EXPECT_EQ(ulid_text(1, zeros), "00000000010000000000000000");
  EXPECT_EQ(ulid_text(1469918176385ULL, zeros).substr(0, 10), "01ARYZ6S41");
  // The last random byte lands in the last two characters.
  std::array<std::uint8_t, 10> last{};
  last[9] = 0x21;
  EXPECT_EQ(ulid_text(0, last), "00000000000000000000000011");
  // The first random byte starts right after the time.
  std::array<std::uint8_t, 10> first{};
  first[0] = 0x80;
  EXPECT_EQ(ulid_text(0, first), "0000000000G000000000000000");
}

TEST(Ulid, NewIdsAreValidDistinctAndOrderedByTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = new_ulid();
    ASSERT_TRUE(is_ulid(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
  }

  const std::string earlier = new_ulid();
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const std::string later = new_ulid();
  EXPECT_LT(earlier.substr(0, 10), later.substr(0, 10));
  EXPECT_LT(earlier, later);

  // The time part is the clock's milliseconds.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string id = new_ulid();
  std::array<std::uint8_t, 10> zeros{};
  EXPECT_GE(id.substr(0, 10), ulid_text(static_cast<std::uint64_t>(before), zeros).substr(0, 10));
}

}  // namespace
}  // namespace ravn
