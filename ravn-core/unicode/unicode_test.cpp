#include "ravn-core/unicode/unicode.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ravn::unicode {
namespace {

// Copies `bytes` into a heap block of exactly that size, so that AddressSanitizer reports
// any read past the end.
class ExactBuffer {
 public:
  explicit ExactBuffer(std::string_view bytes) : data_(new char[bytes.size()]), size_(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), data_.get());
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

TEST(Decode, ValidAndInvalidUnits) {
  struct Case {
    std::string bytes;
    char32_t cp;
    std::size_t len;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"A", U'A', 1, true},
      {std::string(1, '\0'), 0, 1, true},
      {"\xC2\x80", 0x80, 2, true},
      {"\xDF\xBF", 0x7FF, 2, true},
      {"\xE0\xA0\x80", 0x800, 3, true},
      {"\xED\x9F\xBF", 0xD7FF, 3, true},
      {"\xEE\x80\x80", 0xE000, 3, true},
      {"\xEF\xBF\xBF", 0xFFFF, 3, true},
      {"\xF0\x90\x80\x80", 0x10000, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      // Invalid: one unit holding the first byte.
      {"\x80", 0x80, 1, false},  // lone continuation byte
      {"\xBF", 0xBF, 1, false},
      {"\xC0\x80", 0xC0, 1, false},          // overlong NUL
      {"\xC1\xBF", 0xC1, 1, false},          // overlong
      {"\xE0\x80\x80", 0xE0, 1, false},      // overlong
      {"\xE0\x9F\xBF", 0xE0, 1, false},      // overlong U+07FF
      {"\xF0\x80\x80\x80", 0xF0, 1, false},  // overlong
      {"\xF0\x8F\xBF\xBF", 0xF0, 1, false},  // overlong U+FFFF
      {"\xED\xA0\x80", 0xED, 1, false},      // surrogate U+D800
      {"\xED\xBF\xBF", 0xED, 1, false},      // surrogate U+DFFF
      {"\xF4\x90\x80\x80", 0xF4, 1, false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xF5, 1, false},
      {"\xFF", 0xFF, 1, false},
      {"\xC2", 0xC2, 1, false},  // truncated at the end of the buffer
      {"\xE2\x82", 0xE2, 1, false},
      {"\xF0\x9F\x98", 0xF0, 1, false},
      {"\xC2"
       "A",
       0xC2, 1, false},  // continuation missing
      {"\xE2\x82"
       "A",
       0xE2, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    const ExactBuffer buf(c.bytes);
    const Scalar sc = decode(buf.view(), 0);
    EXPECT_EQ(sc.cp, c.cp);
    EXPECT_EQ(sc.len, c.len);
    EXPECT_EQ(sc.valid, c.valid);
  }
}

TEST(Decode, TruncatedSequencesNeverReadPastTheBuffer) {
  // Every prefix of multi-byte sequences, decoded at every offset, from an exact-size buffer.
  const std::string full = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  for (std::size_t n = 0; n <= full.size(); ++n) {
    const ExactBuffer buf(full.substr(0, n));
    std::size_t total = 0;
    for_each_scalar(buf.view(), [&](Scalar sc, std::size_t off) {
      EXPECT_LE(off + sc.len, n);
      total += sc.len;
    });
    EXPECT_EQ(total, n);
  }
}

TEST(Utf8, ValidityCountAndEncoding) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("caf\xC3"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));

  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("caf\xC3\xA9"), 4u);
  EXPECT_EQ(scalar_count("\xF0\x9F\x98\x80"), 1u);
  EXPECT_EQ(scalar_count("a\xFF\xFE"
                         "b"),
            4u);  // each invalid byte counts once

  for (char32_t cp : {U'\0', U'A', char32_t{0x7F}, char32_t{0x80}, char32_t{0x7FF}, char32_t{0x800},
                      char32_t{0xFFFF}, char32_t{0x10000}, char32_t{0x10FFFF}}) {
    std::string s;
    append_utf8(s, cp);
    const Scalar sc = decode(s, 0);
    EXPECT_TRUE(sc.valid);
    EXPECT_EQ(sc.cp, cp);
    EXPECT_EQ(sc.len, s.size());
  }
}

TEST(Properties, WhiteSpaceGraphemeExtendNonPrintable) {
  for (char32_t cp : {U' ', U'\t', U'\n', char32_t{0x0B}, char32_t{0x0C}, U'\r', char32_t{0x85},
                      char32_t{0xA0}, char32_t{0x1680}, char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028},
                      char32_t{0x2029}, char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Zero width space and the byte-order mark are not White_Space.
  for (char32_t cp :
       {U'a', char32_t{0}, char32_t{0x1F}, char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x180E}}) {
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }

  EXPECT_TRUE(is_grapheme_extend(0x301));
  EXPECT_TRUE(is_grapheme_extend(0x200C));
  EXPECT_TRUE(is_grapheme_extend(0xFE0F));
  EXPECT_FALSE(is_grapheme_extend(U'a'));
  EXPECT_FALSE(is_grapheme_extend(0x2FF));

  for (char32_t cp : {char32_t{0}, char32_t{0x1F}, char32_t{0x7F}, char32_t{0x85}, char32_t{0xA0},
                      char32_t{0xAD}, char32_t{0x200B}, char32_t{0x2028}, char32_t{0x2029}, char32_t{0x3000},
                      char32_t{0xD800}, char32_t{0xE000}, char32_t{0x378}, char32_t{0x10FFFF}}) {
    EXPECT_TRUE(is_non_printable(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {U' ', U'~', U'a', char32_t{0xE9}, char32_t{0x301}, char32_t{0x1F600}}) {
    EXPECT_FALSE(is_non_printable(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(TrimWhiteSpace, BothEndsOnly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"   ", ""},
      {"a", "a"},
      {" \t\r\na b\n ", "a b"},
      {"\xC2\x85"
       "x"
       "\xC2\x85",
       "x"},  // U+0085 next line
      {"\xE3\x80\x80"
       "x y"
       "\xE3\x80\x80",
       "x y"},                                                     // U+3000 ideographic space
      {"\xC2\xA0x\xE2\x80\xA8", "x"},                              // no-break space, line separator
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width space is kept
      {" \xFF ", "\xFF"},                                          // invalid bytes are never white space
      {"\xC2", "\xC2"},
      {" a\xC2", "a\xC2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    const ExactBuffer buf(c.in);
    EXPECT_EQ(trim_white_space(buf.view()), c.out);
  }
}

TEST(Nfc, CheckAndNormalise) {
  const std::string composed = "caf\xC3\xA9";     // é as one code point
  const std::string decomposed = "cafe\xCC\x81";  // e + combining acute
  EXPECT_TRUE(is_nfc(""));
  EXPECT_TRUE(is_nfc("plain ascii"));
  EXPECT_TRUE(is_nfc(composed));
  EXPECT_FALSE(is_nfc(decomposed));
  EXPECT_EQ(to_nfc(decomposed), composed);
  EXPECT_EQ(to_nfc(composed), composed);
  // Ångström sign and Kelvin sign are replaced by their canonical equivalents.
  EXPECT_FALSE(is_nfc("\xE2\x84\xAB"));
  EXPECT_EQ(to_nfc("\xE2\x84\xAB"), "\xC3\x85");
  EXPECT_EQ(to_nfc("\xE2\x84\xAA"), "K");
  // Hangul jamo compose.
  EXPECT_EQ(to_nfc("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80");
  // Canonical reordering of combining marks: dot below (220) before acute (230).
  EXPECT_EQ(to_nfc("a\xCC\x81\xCC\xA3"), "\xE1\xBA\xA1\xCC\x81");
  // Outside the BMP survives the round trip through UTF-16.
  EXPECT_EQ(to_nfc("\xF0\x9F\x98\x80"
                   "e\xCC\x81"),
            "\xF0\x9F\x98\x80\xC3\xA9");
  // Invalid UTF-8 is never NFC and is left unchanged.
  EXPECT_FALSE(is_nfc("caf\xC3"));
  EXPECT_EQ(to_nfc("e\xCC\x81\xFF"), "e\xCC\x81\xFF");
  // A text that grows under normalisation.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "\xEF\xAC\x9D";  // U+FB1D expands to two code points
  EXPECT_EQ(scalar_count(to_nfc(many)), 200u);
}

TEST(CaseMapping, FullLowerWithoutContextAndSimpleUpper) {
  auto lower = [](char32_t cp) {
    std::string out;
    append_full_lower(out, cp);
    return out;
  };
  EXPECT_EQ(lower(U'A'), "a");
  EXPECT_EQ(lower(U'z'), "z");
  EXPECT_EQ(lower(U'1'), "1");
  EXPECT_EQ(lower(0xC9), "\xC3\xA9");             // É -> é
  EXPECT_EQ(lower(0x3A3), "\xCF\x83");            // Σ -> σ, never the final form ς
  EXPECT_EQ(lower(0x130), "i\xCC\x87");           // İ -> i + U+0307
  EXPECT_EQ(lower(0x1E9E), "\xC3\x9F");           // ẞ -> ß
  EXPECT_EQ(lower(0x212A), "k");                  // Kelvin sign
  EXPECT_EQ(lower(0x10400), "\xF0\x90\x90\xA8");  // Deseret, outside the BMP
  EXPECT_EQ(lower(0xDF), "\xC3\x9F");             // ß has no other lowercase
  EXPECT_EQ(lower(0x4E2D), "\xE4\xB8\xAD");       // uncased

  EXPECT_EQ(simple_upper(U'a'), U'A');
  EXPECT_EQ(simple_upper(U'A'), U'A');
  EXPECT_EQ(simple_upper(0xE9), char32_t{0xC9});
  EXPECT_EQ(simple_upper(0x3C2), char32_t{0x3A3});  // final sigma
  EXPECT_EQ(simple_upper(0xDF), char32_t{0xDF});    // ß: the full mapping SS is not simple
  EXPECT_EQ(simple_upper(0x131), U'I');             // dotless i
  EXPECT_EQ(simple_upper(0x10428), char32_t{0x10400});
}

TEST(AsciiCase, OnlyAsciiLettersFold) {
  EXPECT_EQ(ascii_lowercase("HTTPS://Host/É\xFF@[`{"), "https://host/É\xFF@[`{");
  const struct {
    std::string_view a;
    std::string_view b;
    bool equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"", "", true},
      {"É", "é", false},       // never beyond ASCII
      {"K", "\u212a", false},  // Kelvin sign is not K here
      {"@", "`", false},       // the bytes just outside A-Z and a-z
      {"[", "{", false},
      {"abc", "abcd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
    EXPECT_EQ(equals_ascii_ci(c.a, c.b), c.equal);
  }
  EXPECT_TRUE(starts_with_ascii_ci("HTTPS://x", "https://"));
  EXPECT_FALSE(starts_with_ascii_ci("http", "https://"));
  EXPECT_TRUE(ends_with_ascii_ci("GAME.EXE", ".exe"));
  EXPECT_FALSE(ends_with_ascii_ci("exe", ".exe"));
}

}  // namespace
}  // namespace ravn::unicode
