#include "ravn-core/sign/sign.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <string>
#include <vector>

namespace ravn {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

using Key32 = std::array<std::uint8_t, 32>;

Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
Key32 key32(std::string_view hex) {
  const Bytes b = from_hex(hex);
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Comparisons of results spelled out: the error type converts from almost anything, so
// std::expected's own comparisons are not usable here.
template <class T>
::testing::AssertionResult is_ok(const CoreResult<T>& got, const T& want) {
  if (!got) return ::testing::AssertionFailure() << "failed: " << got.error().debug();
  if (!(*got == want)) return ::testing::AssertionFailure() << "a different value";
  return ::testing::AssertionSuccess();
}
template <class T>
::testing::AssertionResult fails_with(const CoreResult<T>& got, const CoreError& want) {
  if (got) return ::testing::AssertionFailure() << "succeeded";
  if (!(got.error() == want)) return ::testing::AssertionFailure() << "failed with " << got.error().debug();
  return ::testing::AssertionSuccess();
}

// A signing key made at run time from a fixed seed.
struct TestKey {
  Key32 pk{};
  std::array<std::uint8_t, 64> sk{};

  explicit TestKey(std::uint8_t seed_byte) {
    if (sodium_init() < 0) std::abort();
    Key32 seed;
    seed.fill(seed_byte);
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
  std::string id() const { return key_id_for(pk); }
  std::string public_b64() const { return base64_encode(pk); }
  std::array<std::uint8_t, 64> raw_sign(std::span<const std::uint8_t> msg) const {
    std::array<std::uint8_t, 64> sig{};
    crypto_sign_detached(sig.data(), nullptr, msg.data(), msg.size(), sk.data());
    return sig;
  }
  Signature sign(std::string_view doc) const {
    return {"ed25519", id(), base64_encode(raw_sign(bytes_of(doc)))};
  }
};

std::string trust_json(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out = R"({"keys":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ",";
    out += R"({"key_id":")" + entries[i].first + R"(","public_key":")" + entries[i].second + R"("})";
  }
  return out + "]}";
}

TrustStore store_of(std::initializer_list<const TestKey*> keys) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const TestKey* k : keys) entries.emplace_back(k->id(), k->public_b64());
  auto store = TrustStore::parse(trust_json(entries));
  if (!store) ADD_FAILURE() << store.error();
  return store ? std::move(*store) : TrustStore{};
}

// ---- Signature and Envelope records ------------------------------------------------

const Signature kSig{"ed25519", "0123456789abcdef", std::string(86, 'A') + "=="};

TEST(SignatureJson, CompactFormRoundTrips) {
  const std::string text = kSig.to_json();
  EXPECT_EQ(text.size(), 142u);
  EXPECT_THAT(text, StartsWith(R"({"alg":)"));
  EXPECT_EQ(text.find_first_of(" \n\t\r"), std::string::npos);
  EXPECT_EQ(text, R"({"alg":"ed25519","key_id":"0123456789abcdef","sig":")" + kSig.sig + R"("})");

  EXPECT_TRUE(is_ok(Signature::from_json(text), kSig));
  EXPECT_TRUE(is_ok(Signature::from_json(text + "\n"), kSig));
  EXPECT_TRUE(is_ok(Signature::from_json(" \r\n\t" + text + " \r\n\t"), kSig));
  EXPECT_TRUE(is_ok(Signature::from_json(R"(["ed25519","0123456789abcdef",")" + kSig.sig + R"("])"), kSig));
}

TEST(SignatureJson, EscapesOnlyWhatJsonRequires) {
  const Signature odd{"a\"b\\c/d", std::string("\b\t\n\f\r\x01\x1f\x7f", 8), "é€😀"};
  EXPECT_EQ(odd.to_json(), R"({"alg":"a\"b\\c/d","key_id":"\b\t\n\f\r\u0001\u001f)"
                           "\x7f"
                           R"(","sig":"é€😀"})");
  EXPECT_TRUE(is_ok(Signature::from_json(odd.to_json()), odd));
}

TEST(SignatureJson, UnreadableFilesAreBadSignatures) {
  const std::string sig = R"("sig":"x")";
  const struct {
    std::string text;
    std::string reader_says;
  } cases[] = {
      {R"({"alg":"ed25519","key_id":"k",)" + sig + R"(,"extra":1})", "unknown field `extra`"},
      {R"({"alg":"ed25519","key_id":"k",)" + sig + R"(,"alg":"x"})", "duplicate field `alg`"},
      {R"({"alg":"ed25519",)" + sig + "}", "missing field `key_id`"},
      {R"({"alg":"ed25519","key_id":7,)" + sig + "}", "invalid type"},
      {R"({"alg":"ed25519","key_id":null,)" + sig + "}", "invalid type"},
      {R"(["ed25519","k"])", "invalid length"},
      {R"(["ed25519","k","x","y"])", "trailing characters"},
      {R"({"alg":"ed25519","key_id":"k",)" + sig + "} x", "trailing characters"},
      {"", ""},
      {"not json", ""},
      {"\xef\xbb\xbf"
       R"({"alg":"ed25519","key_id":"k",)" +
           sig + "}",
       ""},
  };
  for (const auto& c : cases) {
    const auto got = Signature::from_json(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    ASSERT_TRUE(got.error().is<CoreError::BadSignature>()) << got.error().debug();
    EXPECT_THAT(got.error().get<CoreError::BadSignature>()->text, StartsWith("unreadable signature: "))
        << c.text;
    EXPECT_THAT(got.error().display(), HasSubstr(c.reader_says)) << c.text;
    EXPECT_THAT(got.error().display(), HasSubstr(" at line 1 column ")) << c.text;
  }
}

TEST(EnvelopeJson, SerializesDocThenSignature) {
  const Envelope env{"eyJhIjoxfQ==", kSig};
  EXPECT_EQ(env.serialize().dump(),
            R"({"doc":"eyJhIjoxfQ==","sig":{"alg":"ed25519","key_id":"0123456789abcdef","sig":")" + kSig.sig +
                R"("}})");
  EXPECT_EQ(json::pretty(env.serialize()),
            "{\n  \"doc\": \"eyJhIjoxfQ==\",\n  \"sig\": {\n    \"alg\": \"ed25519\",\n    \"key_id\": "
            "\"0123456789abcdef\",\n    \"sig\": \"" +
                kSig.sig + "\"\n  }\n}");
  // What the writer wrote reads back as the same envelope.
  EXPECT_EQ(json::read_document<Envelope>(json::pretty(env.serialize())), env);
}

// A record of a larger document that carries envelopes, as the catalog response does.
struct Carrier {
  std::string name;
  Envelope env;
  std::optional<Envelope> pointer;
};

}  // namespace
}  // namespace ravn

template <>
struct ravn::json::Record<ravn::Carrier> : ravn::json::Lenient {
  static constexpr std::string_view name = "Carrier";
  static constexpr auto fields =
      std::tuple{field("name", &Carrier::name), field("env", &Carrier::env),
                 field("pointer", &Carrier::pointer).with(&deserialize_option_envelope)};
};

namespace ravn {
namespace {

TEST(EnvelopeJson, ReadsInsideALargerDocument) {
  const std::string env = R"({"doc":"QQ==","sig":{"alg":"ed25519","key_id":"k","sig":"s"}})";
  const std::string env_array = R"(["QQ==",["ed25519","k","s"]])";
  const Envelope want{"QQ==", {"ed25519", "k", "s"}};

  auto both = json::read_document<Carrier>(R"({"name":"x","other":[1],"env":)" + env + R"(,"pointer":)" +
                                           env_array + "}");
  ASSERT_TRUE(both.has_value()) << both.error();
  EXPECT_EQ(both->env, want);
  EXPECT_EQ(both->pointer, want);

  auto absent = json::read_document<Carrier>(R"({"name":"x","env":)" + env + R"(,"pointer":null})");
  ASSERT_TRUE(absent.has_value()) << absent.error();
  EXPECT_FALSE(absent->pointer.has_value());

  // The envelope stays strict inside a lenient record.
  const std::string extra = R"({"doc":"QQ==","sig":{"alg":"ed25519","key_id":"k","sig":"s","x":1}})";
  auto strict = json::read_document<Carrier>(R"({"name":"x","env":)" + extra + R"(,"pointer":null})");
  ASSERT_FALSE(strict.has_value());
  EXPECT_THAT(strict.error().message, HasSubstr("unknown field `x`"));
  EXPECT_FALSE(json::read_document<Carrier>(R"({"name":"x","env":["QQ=="],"pointer":null})").has_value());
}

TEST(EnvelopeDoc, DecodesOrIsMalformed) {
  const struct {
    std::string doc;
    std::string message;
  } cases[] = {
      {"QUJD\nQUJD", "Invalid symbol 10, offset 4."},
      {"QQ", "Invalid padding"},
      {"QR==", "Invalid last symbol 82, offset 1."},
      {"Q", "Invalid input length: 1"},
  };
  for (const auto& c : cases) {
    const auto got = decode_envelope_doc(Envelope{c.doc, kSig});
    ASSERT_FALSE(got.has_value()) << c.doc;
    EXPECT_EQ(got.error(), CoreError::malformed("envelope doc is not base64: " + c.message));
  }
  EXPECT_TRUE(is_ok(decode_envelope_doc(Envelope{"", kSig}), Bytes{}));
  EXPECT_TRUE(
      is_ok(decode_envelope_doc(Envelope{"eyJhIjoxfQ==", kSig}), Bytes{'{', '"', 'a', '"', ':', '1', '}'}));
}

// ---- Keys ---------------------------------------------------------------------------

// RFC 8032 section 7.1, TEST 1.
constexpr std::string_view kRfcKey1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(Keys, KeyIdIsTheStartOfTheKeysDigest) {
  EXPECT_EQ(key_id_for(key32(kRfcKey1)), "21fe31dfa154a261");
  const auto key = decode_public_key("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(key->key_id, "21fe31dfa154a261");
  EXPECT_EQ(key->bytes, key32(kRfcKey1));
}

TEST(Keys, FromBytesDecodesCurvePointsOnly) {
  const struct {
    const char* what;
    std::string_view hex;
    bool point;
  } cases[] = {
      {"RFC 8032 key", kRfcKey1, true},
      // Small-order points decode; refusing them is the signature check's business.
      {"identity", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"order 4", "0000000000000000000000000000000000000000000000000000000000000000", true},
      {"order 4, other sign", "0000000000000000000000000000000000000000000000000000000000000080", true},
      {"order 8", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a", true},
      {"order 8, other", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05", true},
      // y >= p: non-canonical encodings.
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = p + 1", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"all ones", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      // x = 0 with the sign bit set.
      {"identity, sign bit", "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"order 2, sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      // (y^2 - 1) / (d y^2 + 1) is not a square for y = 2.
      {"y = 2", "0200000000000000000000000000000000000000000000000000000000000000", false},
  };
  for (const auto& c : cases) {
    const auto got = TrustedKey::from_bytes(key32(c.hex));
    EXPECT_EQ(got.has_value(), c.point) << c.what;
    if (c.point && got) {
      EXPECT_EQ(got->key_id, key_id_for(key32(c.hex))) << c.what;
    }
    if (!c.point && !got) {
      EXPECT_EQ(got.error(),
                CoreError::invalid("public key", "signature error: Cannot decompress Edwards point"))
          << c.what;
    }
  }
}

TEST(Keys, DecodePublicKeyTrimsWhiteSpaceOnly) {
  const std::string good = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  for (const std::string& text :
       {" " + good + " ", "\n\t" + good + "\r\n", "\xc2\xa0" + good + "\xe3\x80\x80"}) {
    const auto got = decode_public_key(text);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(got->key_id, "21fe31dfa154a261");
  }
  const struct {
    std::string text;
    std::string reason;
  } bad[] = {
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPa piMlrwIaaPcHURo=", "Invalid symbol 32, offset 28."},
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo", "Invalid padding"},
      {"", "must be 32 bytes"},
      {base64_encode(Bytes(31, 1)), "must be 32 bytes"},
      {base64_encode(Bytes(33, 1)), "must be 32 bytes"},
      {base64_encode(from_hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")),
       "signature error: Cannot decompress Edwards point"},
  };
  for (const auto& c : bad) {
    const auto got = decode_public_key(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), CoreError::invalid("public key", c.reason)) << c.text;
  }
  EXPECT_EQ(decode_public_key("").error().display(), "invalid public key: must be 32 bytes");
}

// ---- Trust store --------------------------------------------------------------------

TEST(TrustStoreParse, BuildsTheStoreInKeyIdOrder) {
  const TestKey a(1), b(2), c(3);
  const TrustStore store = store_of({&a, &b, &c});
  ASSERT_EQ(store.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& [id, key] : store.keys()) {
    EXPECT_EQ(id, key.key_id);
    ids.push_back(id);
  }
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(store.keys().at(a.id()).bytes, a.pk);
}

TEST(TrustStoreParse, AcceptsTheTrustFileForms) {
  const TestKey a(1), b(2);
  const std::string ka = a.public_b64();
  const std::string kb = b.public_b64();
  const struct {
    const char* what;
    std::string text;
    std::size_t keys;
  } cases[] = {
      {"indented with labels",
       "{\n  \"keys\": [\n    {\n      \"key_id\": \"" + a.id() + "\",\n      \"public_key\": \"" + ka +
           "\",\n      \"label\": \"primary-2026-01\"\n    },\n    {\n      \"key_id\": \"" + b.id() +
           "\",\n      \"public_key\": \"" + kb + "\",\n      \"label\": \"backup-2026-01\"\n    }\n  ]\n}\n",
       2},
      {"members in any order",
       R"({"keys":[{"label":"x","public_key":")" + ka + R"(","key_id":")" + a.id() + R"("}]})", 1},
      {"blanks around the key",
       R"({"keys":[{"key_id":")" + a.id() + R"(","public_key":" \n)" + ka + R"(\t\r\n"}]})", 1},
      {"array forms",
       R"([[[")" + a.id() + R"(",")" + ka + R"("],[")" + b.id() + R"(",")" + kb + R"(","lbl"]]])", 2},
      {"the same key twice", trust_json({{a.id(), ka}, {a.id(), " " + ka}}), 1},
      {"no keys", R"({"keys":[]})", 0},
  };
  for (const auto& c : cases) {
    const auto store = TrustStore::parse(c.text);
    ASSERT_TRUE(store.has_value()) << c.what << ": " << store.error();
    EXPECT_EQ(store->size(), c.keys) << c.what;
  }
}

TEST(TrustStoreParse, RefusesBadFiles) {
  const TestKey a(1), b(2);
  const std::string ka = a.public_b64();
  std::string upper = a.id();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_NE(upper, a.id());

  const struct {
    const char* what;
    std::string text;
    CoreError error;
  } exact[] = {
      {"upper-case key id", trust_json({{upper, ka}}),
       CoreError::invalid("trust file", "key_id " + upper + " does not match its key")},
      {"another key's id", trust_json({{a.id(), ka}, {a.id(), b.public_b64()}}),
       CoreError::invalid("trust file", "key_id " + a.id() + " does not match its key")},
      {"key not base64", trust_json({{a.id(), "QQ"}}), CoreError::invalid("public key", "Invalid padding")},
      {"key of 31 bytes", trust_json({{a.id(), base64_encode(Bytes(31, 9))}}),
       CoreError::invalid("public key", "must be 32 bytes")},
      {"key not a point", trust_json({{a.id(), base64_encode(key32("02" + std::string(62, '0')))}}),
       CoreError::invalid("public key", "signature error: Cannot decompress Edwards point")},
  };
  for (const auto& c : exact) {
    const auto got = TrustStore::parse(c.text);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what << ": " << got.error();
  }

  const struct {
    const char* what;
    std::string text;
    std::string reader_says;
  } malformed[] = {
      {"extra top-level member", R"({"keys":[],"version":1})", "unknown field `version`"},
      {"extra entry member",
       R"({"keys":[{"key_id":")" + a.id() + R"(","public_key":")" + ka + R"(","x":1}]})",
       "unknown field `x`"},
      {"label null", R"({"keys":[{"key_id":")" + a.id() + R"(","public_key":")" + ka + R"(","label":null}]})",
       "invalid type"},
      {"repeated member", R"({"keys":[],"keys":[]})", "duplicate field `keys`"},
      {"missing keys", "{}", "missing field `keys`"},
      {"missing public key", R"({"keys":[{"key_id":"x"}]})", "missing field `public_key`"},
      {"entry array too long", R"({"keys":[["a","b","c","d"]]})", "trailing characters"},
      {"entry array too short", R"({"keys":[["a"]]})", "invalid length"},
      {"keys not a list", R"({"keys":null})", "invalid type"},
      {"text after the file", R"({"keys":[]} [])", "trailing characters"},
      {"not JSON", "keys", ""},
      {"empty", "", ""},
      // The whole file is read before any key: a bad key in the first entry does not
      // hide a broken file.
      {"bad key, then broken JSON", R"({"keys":[{"key_id":"x","public_key":"QQ"},)", ""},
  };
  for (const auto& c : malformed) {
    const auto got = TrustStore::parse(c.text);
    ASSERT_FALSE(got.has_value()) << c.what;
    ASSERT_TRUE(got.error().is<CoreError::Malformed>()) << c.what << ": " << got.error();
    EXPECT_THAT(got.error().get<CoreError::Malformed>()->text, StartsWith("trust file: ")) << c.what;
    EXPECT_THAT(got.error().display(), HasSubstr(c.reader_says)) << c.what;
  }
}

TEST(TrustStoreParse, BuiltInTrustFileParses) {
  const auto store = TrustStore::parse(builtin_trust_file());
  ASSERT_TRUE(store.has_value()) << store.error();
}

// ---- Verification -------------------------------------------------------------------

TEST(TrustStoreVerify, AcceptsRfc8032Vectors) {
  const struct {
    std::string_view key;
    std::string_view msg;
    std::string_view sig;
  } vectors[] = {
      {kRfcKey1, "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf"
       "5f0595bbe24"
       "655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2"
       "eaeb4302a"
       "eeb00d291612bb0c00"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c1"
       "5e9716ed2"
       "8dc027beceea1ec40a"},
      // TEST SHA(abc): the message is the SHA-512 of "abc".
      {"ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4"
       "423643ce8"
       "0e2a9ac94fa54ca49f",
       "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca1"
       "79c138ac1"
       "7ad9bef1177331a704"},
  };
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& v : vectors)
    entries.emplace_back(key_id_for(key32(v.key)), base64_encode(from_hex(v.key)));
  const auto store = TrustStore::parse(trust_json(entries));
  ASSERT_TRUE(store.has_value()) << store.error();

  for (const auto& v : vectors) {
    const std::string id = key_id_for(key32(v.key));
    const Bytes msg = from_hex(v.msg);
    const Signature sig{"ed25519", id, base64_encode(from_hex(v.sig))};
    EXPECT_TRUE(is_ok(store->verify(msg, sig), id));
    Bytes changed = msg;
    changed.push_back(0);
    EXPECT_TRUE(fails_with(store->verify(changed, sig), CoreError::signature_mismatch()));
  }
}

TEST(TrustStoreVerify, ChecksInOrder) {
  const TestKey a(1), b(2), stranger(9);
  const TrustStore store = store_of({&a, &b});
  const std::string doc = R"({"game_id":"abc","sequence":3})";
  const Signature good = a.sign(doc);
  ASSERT_TRUE(is_ok(store.verify(doc, good), a.id()));
  ASSERT_TRUE(is_ok(store.verify(doc, b.sign(doc)), b.id()));

  auto with = [&](auto change) {
    Signature s = good;
    change(s);
    return s;
  };
  std::string upper_id = a.id();
  for (char& ch : upper_id) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::array<std::uint8_t, 64> raw = a.raw_sign(bytes_of(doc));

  const struct {
    const char* what;
    std::string doc;
    Signature sig;
    CoreError error;
  } cases[] = {
      {"upper-case alg, valid signature", doc, with([](Signature& s) { s.alg = "ED25519"; }),
       CoreError::bad_signature("unsupported algorithm ED25519")},
      {"alg with a blank", doc, with([](Signature& s) { s.alg = "ed25519 "; }),
       CoreError::bad_signature("unsupported algorithm ed25519 ")},
      {"unsupported alg before untrusted key", doc, Signature{"rsa", stranger.id(), "!!"},
       CoreError::bad_signature("unsupported algorithm rsa")},
      {"untrusted key with garbage sig", doc, Signature{"ed25519", stranger.id(), "***"},
       CoreError::UntrustedKey{stranger.id()}},
      {"key id in upper case", doc, with([&](Signature& s) { s.key_id = upper_id; }),
       CoreError::UntrustedKey{upper_id}},
      {"sig not base64", doc, with([](Signature& s) { s.sig = "not base64!"; }),
       CoreError::bad_signature("signature is not base64")},
      {"sig with a line break", doc, with([](Signature& s) { s.sig += "\n"; }),
       CoreError::bad_signature("signature is not base64")},
      {"63-byte sig", doc, with([&](Signature& s) { s.sig = base64_encode(std::span(raw).first(63)); }),
       CoreError::bad_signature("signature must be 64 bytes")},
      {"65-byte sig", doc, with([&](Signature& s) { s.sig = base64_encode(Bytes(65, 0)); }),
       CoreError::bad_signature("signature must be 64 bytes")},
      {"empty sig", doc, with([](Signature& s) { s.sig = ""; }),
       CoreError::bad_signature("signature must be 64 bytes")},
      {"signed by b, named as a", doc, with([&](Signature& s) { s.sig = b.sign(doc).sig; }),
       CoreError::signature_mismatch()},
      {"trailing blank after the JSON", doc + " ", good, CoreError::signature_mismatch()},
      {"one byte shorter", doc.substr(0, doc.size() - 1), good, CoreError::signature_mismatch()},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fails_with(store.verify(c.doc, c.sig), c.error)) << c.what;
  }
  // Any single changed byte of the document.
  for (std::size_t i = 0; i < doc.size(); ++i) {
    std::string changed = doc;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_TRUE(fails_with(store.verify(changed, good), CoreError::signature_mismatch())) << "byte " << i;
  }
  // Any single changed byte of the signature.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto bad = raw;
    bad[i] ^= 0x80;
    EXPECT_TRUE(fails_with(store.verify(doc, with([&](Signature& s) { s.sig = base64_encode(bad); })),
                           CoreError::signature_mismatch()))
        << "signature byte " << i;
  }
}

TEST(TrustStoreVerify, EmptyStoreTrustsNothing) {
  const TestKey a(1);
  const auto store = TrustStore::parse(R"({"keys":[]})");
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store->empty());
  EXPECT_TRUE(fails_with(store->verify("x", a.sign("x")), CoreError(CoreError::UntrustedKey{a.id()})));
}

// ---- Strictness: signatures a lax verifier would accept ---------------------------------

// L, the order of the base point, little-endian.
constexpr std::array<std::uint8_t, 32> kL = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                             0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// k = SHA-512(R || A || M) mod L.
std::array<std::uint8_t, 32> challenge(std::span<const std::uint8_t> r, std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> m) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, r.data(), r.size());
  crypto_hash_sha512_update(&st, a.data(), a.size());
  crypto_hash_sha512_update(&st, m.data(), m.size());
  std::array<std::uint8_t, 64> h{};
  crypto_hash_sha512_final(&st, h.data());
  std::array<std::uint8_t, 32> k{};
  crypto_core_ed25519_scalar_reduce(k.data(), h.data());
  return k;
}

// [n]P by double-and-add on encoded points. libsodium's scalar multiplications refuse
// small-order points and the neutral element, which these tests need.
Key32 mul(const Key32& point, std::span<const std::uint8_t, 32> n) {
  Key32 acc = key32("0100000000000000000000000000000000000000000000000000000000000000");
  for (int bit = 255; bit >= 0; --bit) {
    Key32 next{};
    if (crypto_core_ed25519_add(next.data(), acc.data(), acc.data()) != 0) ADD_FAILURE() << "point doubling";
    acc = next;
    if ((n[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1) {
      if (crypto_core_ed25519_add(next.data(), acc.data(), point.data()) != 0)
        ADD_FAILURE() << "point addition";
      acc = next;
    }
  }
  return acc;
}

// Whether [s]B - [k]A = R, the equation at which a lax verifier stops (no check of s's
// range or of small orders), computed as [s]B == R + [k]A.
bool equation_holds(const Key32& a, std::span<const std::uint8_t, 64> sig, std::span<const std::uint8_t> m) {
  const Key32 base = key32("5866666666666666666666666666666666666666666666666666666666666666");
  Key32 r{};
  std::copy(sig.begin(), sig.begin() + 32, r.begin());
  const auto k = challenge(r, a, m);
  const Key32 sb = mul(base, sig.last<32>());
  const Key32 ka = mul(a, k);
  Key32 rhs{};
  if (crypto_core_ed25519_add(rhs.data(), r.data(), ka.data()) != 0) return false;
  return sb == rhs;
}

TEST(StrictEd25519, RefusesSPlusL) {
  const TestKey a(1);
  const TrustStore store = store_of({&a});
  const std::string doc = "document";
  auto raw = a.raw_sign(bytes_of(doc));
  // s + L, little-endian addition: the same scalar, another encoding.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    const unsigned sum = raw[32 + i] + kL[i] + carry;
    raw[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  ASSERT_EQ(carry, 0u);
  ASSERT_TRUE(equation_holds(a.pk, raw, bytes_of(doc)));
  EXPECT_TRUE(fails_with(store.verify(doc, Signature{"ed25519", a.id(), base64_encode(raw)}),
                         CoreError::signature_mismatch()));
}

TEST(StrictEd25519, RefusesSmallOrderR) {
  // With R the neutral element and s = k a for the key's secret scalar a, the equation
  // [s]B - [k]A = R holds exactly: a lax verifier accepts this signature.
  std::array<std::uint8_t, 32> a_scalar{};
  a_scalar[0] = 0x2a;
  a_scalar[5] = 0x17;
  a_scalar[20] = 0x99;
  Key32 pk{};
  ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(pk.data(), a_scalar.data()), 0);
  const auto store = TrustStore::parse(trust_json({{key_id_for(pk), base64_encode(pk)}}));
  ASSERT_TRUE(store.has_value()) << store.error();

  const std::string doc = "small order R";
  std::array<std::uint8_t, 64> sig{};
  sig[0] = 1;  // R = (0, 1), the neutral element
  const auto k = challenge(std::span(sig).first<32>(), pk, bytes_of(doc));
  crypto_core_ed25519_scalar_mul(sig.data() + 32, k.data(), a_scalar.data());
  ASSERT_TRUE(equation_holds(pk, sig, bytes_of(doc)));

  EXPECT_TRUE(fails_with(store->verify(doc, Signature{"ed25519", key_id_for(pk), base64_encode(sig)}),
                         CoreError::signature_mismatch()));
}

TEST(StrictEd25519, SmallOrderKeysParseButNeverVerify) {
  const char* small_keys[] = {
      "0100000000000000000000000000000000000000000000000000000000000000",  // the neutral element
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // order 2
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 4
      "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",  // order 8
  };
  for (const char* hex : small_keys) {
    const Key32 pk = key32(hex);
    const auto store = TrustStore::parse(trust_json({{key_id_for(pk), base64_encode(pk)}}));
    ASSERT_TRUE(store.has_value()) << hex << ": " << store.error();
    ASSERT_EQ(store->size(), 1u);

    // R = [r]B and s = r: whenever k is a multiple of 8, [k]A is the neutral element and
    // the equation holds without knowing any secret. Find such documents.
    std::array<std::uint8_t, 32> r_scalar{};
    r_scalar[0] = 5;
    std::array<std::uint8_t, 64> sig{};
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sig.data(), r_scalar.data()), 0);
    std::copy(r_scalar.begin(), r_scalar.end(), sig.begin() + 32);
    int forged = 0;
    for (int i = 0; i < 200 && forged < 3; ++i) {
      const std::string doc = "document " + std::to_string(i);
      if ((challenge(std::span(sig).first<32>(), pk, bytes_of(doc))[0] & 7) != 0) continue;
      ++forged;
      ASSERT_TRUE(equation_holds(pk, sig, bytes_of(doc))) << hex;
      EXPECT_TRUE(fails_with(store->verify(doc, Signature{"ed25519", key_id_for(pk), base64_encode(sig)}),
                             CoreError::signature_mismatch()))
          << hex;
    }
    EXPECT_EQ(forged, 3) << hex;
  }
}

TEST(StrictEd25519, NonCanonicalKeyIsRefusedAtParse) {
  const Key32 pk = key32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const auto store = TrustStore::parse(trust_json({{key_id_for(pk), base64_encode(pk)}}));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(),
            CoreError::invalid("public key", "signature error: Cannot decompress Edwards point"));
}

}  // namespace
}  // namespace ravn
