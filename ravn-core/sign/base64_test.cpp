#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <random>
#include <string>

#include "ravn-core/error/core_error.hpp"
#include "ravn-core/sign/sign.hpp"

namespace ravn {
namespace {

std::string as_text(const Bytes& b) { return {b.begin(), b.end()}; }

struct DecodeCase {
  std::string input;
  std::string bytes;  // expected output when `error` is empty
  std::string error;  // the decoder's message
};

// How a failing case is shown: the input and what it should give, escaped.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << quote_untrusted(c.input) << " -> " << (c.error.empty() ? quote_untrusted(c.bytes) : c.error);
}

// The test's name, from its input: letters and digits as they are, every other byte as a
// word, so "QQ==" is QQ_eq_eq and names stay the same when cases are added or reordered.
std::string case_name(const ::testing::TestParamInfo<DecodeCase>& info) {
  const std::string& in = info.param.input;
  if (in.empty()) return "empty";
  std::string out;
  for (char ch : in) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c)) {
      out.push_back(ch);
      continue;
    }
    switch (ch) {
      case '=':
        out += "_eq_";
        break;
      case '+':
        out += "_plus_";
        break;
      case '/':
        out += "_slash_";
        break;
      case '-':
        out += "_minus_";
        break;
      case '_':
        out += "_underscore_";
        break;
      case ' ':
        out += "_space_";
        break;
      case '\n':
        out += "_lf_";
        break;
      default:
        out += "_x" + std::to_string(c) + "_";
    }
  }
  // gtest names take no doubled or trailing underscores in a readable name: squeeze them.
  std::string squeezed;
  for (char ch : out) {
    if (ch == '_' && (squeezed.empty() || squeezed.back() == '_')) continue;
    squeezed.push_back(ch);
  }
  if (!squeezed.empty() && squeezed.back() == '_') squeezed.pop_back();
  return squeezed;
}

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, GivesBytesOrTheDecodersMessage) {
  const DecodeCase& c = GetParam();
  const auto got = base64_decode(c.input);
  if (c.error.empty()) {
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(as_text(*got), c.bytes);
  } else {
    ASSERT_FALSE(got.has_value()) << "decoded to " << as_text(*got).size() << " bytes";
    EXPECT_EQ(got.error(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Base64Decode,
    ::testing::Values(
        // RFC 4648 section 10 vectors and the empty text.
        DecodeCase{"", "", ""}, DecodeCase{"Zg==", "f", ""}, DecodeCase{"Zm8=", "fo", ""},
        DecodeCase{"Zm9v", "foo", ""}, DecodeCase{"Zm9vYg==", "foob", ""},
        DecodeCase{"Zm9vYmE=", "fooba", ""}, DecodeCase{"Zm9vYmFy", "foobar", ""},
        DecodeCase{"+/+/", "\xfb\xff\xbf", ""},
        // A line break at offset 4 (a valid text with a final line break).
        DecodeCase{"QUJD\n", "", "Invalid symbol 10, offset 4."},
        // Missing padding, surplus bits, one symbol left over.
        DecodeCase{"QQ", "", "Invalid padding"}, DecodeCase{"QUI", "", "Invalid padding"},
        DecodeCase{"QQ=", "", "Invalid padding"}, DecodeCase{"QUJDRA=", "", "Invalid padding"},
        DecodeCase{"QR==", "", "Invalid last symbol 82, offset 1."},
        DecodeCase{"QUJ=", "", "Invalid last symbol 74, offset 2."},
        DecodeCase{"QUJDQR==", "", "Invalid last symbol 82, offset 5."},
        DecodeCase{"Q", "", "Invalid input length: 1"}, DecodeCase{"QUJDR", "", "Invalid input length: 5"},
        // Padding is checked before surplus bits.
        DecodeCase{"QR", "", "Invalid padding"},
        // A one-over final byte that is no symbol is reported before an earlier bad byte;
        // with a valid last byte the first bad byte wins.
        DecodeCase{"Q\nJD\n", "", "Invalid symbol 10, offset 4."},
        DecodeCase{"Q\nJDR", "", "Invalid symbol 10, offset 1."},
        DecodeCase{"QUJD=", "", "Invalid symbol 61, offset 4."},
        // "=" where no padding may stand, and "=" followed by anything.
        DecodeCase{"====", "", "Invalid symbol 61, offset 0."},
        DecodeCase{"Q===", "", "Invalid symbol 61, offset 1."},
        DecodeCase{"QQ=A", "", "Invalid symbol 61, offset 2."},
        DecodeCase{"QQ=\n", "", "Invalid symbol 61, offset 2."},
        DecodeCase{"QQ==QUJD", "", "Invalid symbol 61, offset 2."},
        DecodeCase{"QUI==", "", "Invalid symbol 61, offset 3."},
        DecodeCase{"QUJDQUJD=", "", "Invalid symbol 61, offset 8."},
        // Blanks, the URL-safe alphabet and non-ASCII bytes.
        DecodeCase{" QQ=", "", "Invalid symbol 32, offset 0."},
        DecodeCase{"QQ== ", "", "Invalid symbol 32, offset 4."},
        DecodeCase{"QUJD QUJD", "", "Invalid symbol 32, offset 4."},
        DecodeCase{"-_==", "", "Invalid symbol 45, offset 0."},
        DecodeCase{"QUJDQUJDQUJDQU_D", "", "Invalid symbol 95, offset 14."},
        DecodeCase{"QQ\xc3\xa9", "", "Invalid symbol 195, offset 2."}),
    case_name);

TEST(Base64, EncodesRfcVectors) {
  EXPECT_EQ(base64_encode(std::string_view("")), "");
  EXPECT_EQ(base64_encode(std::string_view("f")), "Zg==");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(base64_encode(std::string_view("foo")), "Zm9v");
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
}

TEST(Base64, RoundTripsEveryLengthAndByteValue) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 200; ++n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    const std::string text = base64_encode(b);
    ASSERT_EQ(text.size(), (n + 2) / 3 * 4);
    const auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, b) << "length " << n;
  }
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(*base64_decode(base64_encode(all)), all);
}

// Strictness means one accepted text per byte sequence: every final group the decoder
// accepts is exactly what the encoder writes for the bytes it decodes to.
TEST(Base64, AcceptsOnlyTheCanonicalFinalGroup) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t accepted_two = 0;
  std::size_t accepted_three = 0;
  for (int a = 0; a < 64; ++a) {
    for (int b = 0; b < 64; ++b) {
      const std::string two = {kAlphabet[a], kAlphabet[b], '=', '='};
      if (const auto d = base64_decode(two)) {
        ++accepted_two;
        ASSERT_EQ(base64_encode(*d), two);
      }
      for (int c = 0; c < 64; ++c) {
        const std::string three = {kAlphabet[a], kAlphabet[b], kAlphabet[c], '='};
        if (const auto d = base64_decode(three)) {
          ++accepted_three;
          ASSERT_EQ(base64_encode(*d), three);
        }
      }
    }
  }
  EXPECT_EQ(accepted_two, 256u);
  EXPECT_EQ(accepted_three, 65536u);
}

TEST(Base64, DecodesALargeTextInOnePiece) {
  Bytes big(3 * 1024 * 1024 + 1);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + (i >> 9));
  std::string text = base64_encode(big);
  EXPECT_EQ(*base64_decode(text), big);
  // A bad byte deep inside is reported at its own offset.
  text[2'000'001] = '*';
  EXPECT_EQ(base64_decode(text).error(), "Invalid symbol 42, offset 2000001.");
}

}  // namespace
}  // namespace ravn
