#include "ravn-core/hash/hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

namespace ravn {
namespace {

struct Vector {
  std::string input;
  const char* digest;
};

// Digests from FIPS 180-4 examples and independent tools; the lengths 55, 56, 63, 64 and 65
// sit on either side of the boundaries where the final padding needs a second block.
std::vector<Vector> vectors() {
  return {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
  };
}

TEST(Sha256, KnownVectorsOneShotAndStreamed) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.input.size());
    EXPECT_EQ(sha256_hex(v.input), v.digest);
    EXPECT_EQ(sha256_of(v.input), std::string_view(v.digest));

    Sha256State bytewise;
    for (char c : v.input) bytewise.update(std::string_view(&c, 1));
    EXPECT_EQ(sha256_finish_hex(std::move(bytewise)), v.digest);
  }
}

TEST(Sha256, MillionAs) {
  const std::string input(1'000'000, 'a');
  const char* expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(sha256_hex(input), expected);
  Sha256State s;
  // Odd chunk sizes cross block boundaries at every offset.
  for (std::size_t pos = 0, chunk = 1; pos < input.size(); pos += chunk, chunk = chunk % 997 + 13) {
    s.update(std::string_view(input).substr(pos, chunk));
  }
  EXPECT_EQ(sha256_finish_hex(std::move(s)), expected);
}

TEST(Sha256, StreamingMatchesOneShotForOddChunks) {
  std::vector<std::uint8_t> data(70'000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 8));
  const std::string expected = sha256_hex(data);
  for (std::size_t chunk : {1u, 3u, 63u, 64u, 65u, 4097u, 69'999u}) {
    SCOPED_TRACE(chunk);
    Sha256State s;
    for (std::size_t pos = 0; pos < data.size(); pos += chunk) {
      s.update(std::span(data).subspan(pos, std::min(chunk, data.size() - pos)));
    }
    s.update(std::span<const std::uint8_t>{});  // an empty update changes nothing
    EXPECT_EQ(sha256_finish_hex(std::move(s)), expected);
  }
}

TEST(Sha256, StateMovesAndClones) {
  Sha256State a;
  a.update("ab");
  Sha256State moved(std::move(a));
  Sha256State copy = moved.clone();
  moved.update("c");
  EXPECT_EQ(sha256_finish(std::move(moved)).str(), sha256_hex("abc"));
  copy.update("d");
  EXPECT_EQ(sha256_finish_hex(std::move(copy)), sha256_hex("abd"));

  Sha256State target;
  target.update("junk");
  Sha256State fresh;
  fresh.update("abc");
  target = std::move(fresh);
  EXPECT_EQ(sha256_finish_hex(std::move(target)), sha256_hex("abc"));
}

TEST(HexLower, HighNibbleFirst) {
  const std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff, 0x10};
  EXPECT_EQ(hex_lower(bytes), "000fa5ff10");
  EXPECT_EQ(hex_lower(std::string_view("\x01\xAB", 2)), "01ab");
  EXPECT_EQ(hex_lower(std::string_view()), "");
}

TEST(Sha256Hex, ParseTable) {
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  ASSERT_TRUE(Sha256Hex::parse(good).has_value());
  EXPECT_EQ(Sha256Hex::parse(good)->str(), good);

  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string one_upper = good;
  one_upper[10] = 'F';
  std::string non_ascii = good.substr(0, 62) + "\xC3\xA9";  // 63 characters in 64 bytes
  const std::vector<std::string> bad = {
      "",
      good.substr(0, 63),
      good + "0",
      upper,
      one_upper,
      " " + good.substr(1),
      good.substr(0, 63) + " ",
      "sha256:" + good.substr(0, 57),
      "sha256:" + good,
      good.substr(0, 63) + "g",
      non_ascii,
      std::string(good.substr(0, 63)) + std::string(1, '\0'),
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    auto r = Sha256Hex::parse(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CoreError::invalid("sha256", "expected 64 lowercase hex characters"));
    EXPECT_EQ(r.error().display(), "invalid sha256: expected 64 lowercase hex characters");
  }
}

TEST(Sha256Hex, ShortFormOrderAndHash) {
  const Sha256Hex abc = sha256_of("abc");
  EXPECT_EQ(abc.short_form(), "sha256:ba7816bf8f01");
  EXPECT_EQ(sha256_of("").short_form().size(), 19u);

  const Sha256Hex zeros = *Sha256Hex::parse(std::string(64, '0'));
  EXPECT_LT(zeros, abc);
  EXPECT_EQ(abc, *Sha256Hex::parse(abc.str()));
  EXPECT_NE(abc, zeros);

  std::unordered_set<Sha256Hex> set{abc, zeros, sha256_of("abc")};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Sha256Hex, JsonReadingAndWriting) {
  const std::string good = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  auto read = [](std::string_view doc) { return json::read_document<std::vector<Sha256Hex>>(doc); };

  auto ok =
      read("[\"" + good + "\", \"\\u0062a7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\"]");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0], good);
  EXPECT_EQ((*ok)[1], good);  // an escaped letter counts as the letter

  for (const std::string bad :
       {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD",
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a", "sha256:ba7816bf8f01",
        " ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a"}) {
    auto r = read("[\n\"" + bad + "\"]");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "invalid sha256: expected 64 lowercase hex characters");
    EXPECT_EQ(r.error().line, 2u);
  }

  // Another JSON type fails with the reader's type error, not the digest text.
  auto number = read("[12]");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().message, "invalid type: integer `12`, expected a string");
  auto null = read("[null]");
  ASSERT_FALSE(null.has_value());
  EXPECT_EQ(null.error().message, "invalid type: null, expected a string");

  const Sha256Hex h = *Sha256Hex::parse(good);
  nlohmann::ordered_json j = {{"sha256", h}};
  EXPECT_EQ(j.dump(), "{\"sha256\":\"" + good + "\"}");
}

}  // namespace
}  // namespace ravn
