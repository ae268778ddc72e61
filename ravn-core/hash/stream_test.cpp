#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ravn-core/hash/hash.hpp"
#include "testsupport/alloc/failing_new.hpp"

namespace ravn {
namespace {

// Hands out `data` in reads of at most `step` bytes (0: as much as the block holds), and
// fails with `error` once `fail_at` bytes have gone out when that is set.
struct Reader {
  std::string data;
  std::size_t step = 0;
  std::optional<std::size_t> fail_at;
  std::size_t at = 0;
  int calls = 0;

  std::expected<std::size_t, std::string> operator()(std::span<std::uint8_t> block) {
    ++calls;
    if (fail_at && at >= *fail_at) return std::unexpected("read failed at " + std::to_string(at));
    std::size_t n = std::min(block.size(), data.size() - at);
    if (step) n = std::min(n, step);
    std::copy_n(data.data() + at, n, block.data());
    at += n;
    return n;
  }
};

TEST(Sha256Stream, DigestAndLengthWhateverTheReadSizes) {
  const std::string big(3 * kStreamHashBlock + 5, 'x');
  const struct {
    const char* name;
    std::string data;
    std::size_t step;
    int reads;  // including the read that reports the end
  } cases[] = {
      {"empty", "", 0, 1},
      {"short", "abc", 0, 2},
      {"one byte at a time", "abcdef", 1, 7},
      {"exactly one block", std::string(kStreamHashBlock, 'y'), 0, 2},
      {"three blocks and five bytes", big, 0, 5},
      {"short reads across blocks", big, 700'000, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader reader{c.data, c.step};
    auto digest = sha256_of_stream(reader);
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(digest->sha256, sha256_of(c.data));
    EXPECT_EQ(digest->size, c.data.size());
    EXPECT_EQ(reader.calls, c.reads);
  }
}

TEST(Sha256Stream, TheStateContinuesAndAReadFailureIsReturnedAsItIs) {
  Sha256State state;
  state.update(std::string_view("head:"));
  auto fed = sha256_update_stream(state, Reader{"body"});
  ASSERT_TRUE(fed);
  EXPECT_EQ(*fed, 4u);
  EXPECT_EQ(sha256_finish_hex(std::move(state)), sha256_hex("head:body"));

  Reader failing{std::string(5000, 'z'), 1000, 3000};
  auto failed = sha256_of_stream(failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "read failed at 3000");
  EXPECT_EQ(failing.calls, 4);  // no read after the failure
}

TEST(Sha256Stream, TheBlockIsReusedOnAThreadAndANestedStreamGetsItsOwn) {
  Sha256State warm;
  ASSERT_TRUE(sha256_update_stream(warm, Reader{"warm"}));

  // A later stream on the same thread allocates nothing: its block is the spare one.
  Sha256State state;
  Reader reader{std::string(3000, 'r'), 1000};
  test::fail_allocation_after(0);
  auto fed = sha256_update_stream(state, reader);
  EXPECT_TRUE(test::disarm_allocation_failure());
  ASSERT_TRUE(fed);
  EXPECT_EQ(sha256_finish(std::move(state)), sha256_of(reader.data));

  // A read that hashes another stream between its own reads must not have its bytes
  // overwritten by the inner loop.
  const std::string outer_data(2 * kStreamHashBlock + 7, 'o');
  const std::string inner_data(kStreamHashBlock, 'i');
  std::optional<Sha256Hex> inner_digest;
  Reader outer{outer_data};
  auto nested = sha256_of_stream([&](std::span<std::uint8_t> block) {
    auto n = outer(block);
    Reader inner{inner_data};
    auto d = sha256_of_stream(inner);
    if (d) inner_digest = d->sha256;
    return n;
  });
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->sha256, sha256_of(outer_data));
  EXPECT_EQ(inner_digest, sha256_of(inner_data));
}

}  // namespace
}  // namespace ravn
