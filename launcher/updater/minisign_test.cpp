/*
 * Tests the launcher's minisign handling: decoding a base64 update public key, verifying a signed
 * package against it, and reading the signed version from the trusted comment. A suite-wide
 * fixture creates three key pairs in one temporary folder and signs test packages through a
 * helper. One of the three pairs uses the publisher's key bytes under an id whose top byte is
 * zero. Most tests compare failure texts by prefix, so a message may carry extra detail after the
 * checked part.
 */
#include "launcher/updater/minisign.hpp"

#include <gtest/gtest.h>

#include "ravn-core/sign/sign.hpp"
#include "testsupport/base/temp_dir.hpp"
#include "testsupport/launcher/update_fixture.hpp"

namespace ravn::launcher {
namespace {

using test::TempDir;

// One key pair and a few signatures, made once for the whole suite (minisign is slow-ish).
class MinisignTest : public ::testing::Test {
 protected:
  // Runs once before any test of the suite. The folder comes first because the key files are
  // written into it, and zero_led_ is derived from key_, so key_ must exist before it.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    key_ = new test::MinisignKeyPair(test::make_minisign_key(dir_->path(), "publisher"));
    other_ = new test::MinisignKeyPair(test::make_minisign_key(dir_->path(), "other"));
    zero_led_ =
        new test::MinisignKeyPair(test::with_minisign_key_id(*key_, dir_->path(), "zero-led", kZeroLedId));
  }
  // The pairs are deleted before the folder they were created in.
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete zero_led_;
    delete dir_;
  }
  // A key id whose most significant byte is zero: minisign writes it as "A1B2C3D4E5F607", two
  // digits short, which makes the key file one byte shorter and the key text 148 characters.
  static constexpr std::array<std::uint8_t, 8> kZeroLedId{0x07, 0xf6, 0xe5, 0xd4, 0xc3, 0xb2, 0xa1, 0x00};
  // Decodes the publisher's key afresh on each call; value() throws if the key text does not
  // decode, which fails the calling test.
  static MinisignPublicKey key() { return decode_update_public_key(key_->public_key_text).value(); }
  static std::string sign(std::string_view package, std::string_view comment, bool legacy = false,
                          const test::MinisignKeyPair* by = nullptr) {
    // Signs with the publisher's key unless `by` names another pair; `legacy` is passed straight
    // to the signing helper.
    return test::minisign_sign(by ? *by : *key_, dir_->path(), package, comment, legacy);
  }

  static inline TempDir* dir_ = nullptr;
  static inline test::MinisignKeyPair* key_ = nullptr;
  static inline test::MinisignKeyPair* other_ = nullptr;
  static inline test::MinisignKeyPair* zero_led_ = nullptr;  // the publisher's key under kZeroLedId
};

// Begins with "MZ", the first bytes package_kind takes for a setup program.
const std::string kPackage = "MZ this stands for a setup program";

// The key file's length depends on the digits of the key id (its comment drops leading
// zeros), so the key text's length does too: only its content is checked.
TEST_F(MinisignTest, KeyTextIsTheBase64OfTheKeyFile) {
  // For each pair, the decoded key text must equal the key file byte for byte and must also decode
  // as a key.
  for (const auto* pair : {key_, other_, zero_led_}) {
    SCOPED_TRACE(pair->public_file.string());
    auto file = base64_decode(pair->public_key_text);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(std::string(file->begin(), file->end()), test::read_file(pair->public_file));
    ASSERT_TRUE(decode_update_public_key(pair->public_key_text));
  }
  // The two independently made keys must get different ids, or the id checks in later tests would
  // prove nothing.
  EXPECT_NE(key().key_id, decode_update_public_key(other_->public_key_text)->key_id);
}

// A key whose id begins with a zero byte is read, and what it signs verifies.
TEST_F(MinisignTest, AKeyWhoseIdBeginsWithZeroIsAccepted) {
  const std::string file = test::read_file(zero_led_->public_file);
  // The id in the file header is written without its leading zero digits.
  ASSERT_TRUE(file.starts_with("untrusted comment: minisign public key A1B2C3D4E5F607\n")) << file;
  auto zero_led = decode_update_public_key(zero_led_->public_key_text);
  ASSERT_TRUE(zero_led) << zero_led.error();
  EXPECT_EQ(zero_led->key_id, kZeroLedId);
  // Only the id differs from the publisher's key; the key bytes are the same.
  EXPECT_EQ(zero_led->key, key().key);
  const std::string signature =
      test::minisign_sign(*zero_led_, dir_->path(), kPackage, "timestamp:1700000000\tversion:0.2.0");
  ASSERT_FALSE(signature.empty());
  auto verified = verify_update_package(*zero_led, signature, kPackage, "0.2.0");
  EXPECT_TRUE(verified) << verified.error();
  // The key bytes are the same but the id differs, so only an id comparison can make the
  // publisher's key refuse this signature.
  EXPECT_FALSE(verify_update_package(key(), signature, kPackage, "0.2.0")) << "the id was not checked";
}

TEST_F(MinisignTest, MalformedKeysAreRefused) {
  // Everything after the key file's first line: the base64 key line and its trailing newline.
  const std::string good_line = [] {
    auto file = base64_decode(key_->public_key_text).value();
    std::string text(file.begin(), file.end());
    return text.substr(text.find('\n') + 1);
  }();
  // raw is the decoded key line: two algorithm bytes, the eight-byte id and the 32-byte Ed25519
  // key, 42 bytes in all.
  auto raw = base64_decode(good_line.substr(0, good_line.find('\n'))).value();
  Bytes wrong_alg = raw;
  // Replaces the second algorithm byte so the tag no longer names Ed25519 while the length stays
  // right.
  wrong_alg[1] = 'D';
  struct Case {
    std::string text;
    std::string error;
  };
  // Each case gets one step further into the format than the one before, so each message is
  // reached only after the earlier checks pass; 41 bytes is one short of the 42 a key line needs.
  const Case cases[] = {
      {"", "no update key was built into this program"},
      {"not base64!", "update key is not base64: "},
      {base64_encode(std::string("just one line\n")), "update key file has no key line"},
      {base64_encode("untrusted comment: k\n" + base64_encode(std::string(41, 'x')) + "\n"),
       "update key has the wrong length"},
      {base64_encode("untrusted comment: k\n" + base64_encode(wrong_alg) + "\n"),
       "update key algorithm is not Ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode_update_public_key(c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
}

TEST_F(MinisignTest, PackagesAndTheirSignedVersion) {
  // Signed in the default prehashed form; its trusted comment holds several tab-separated fields,
  // version among them.
  const std::string good = sign(kPackage, "timestamp:1700000000\tfile:setup.exe\tversion:0.2.0");
  ASSERT_FALSE(good.empty());
  // An "ED" header with the key id of this key, re-signed by nobody: only the id matches.
  std::string forged_id = sign(kPackage, "version:0.2.0", false, other_);
  // Signature line bytes 2 to 9 hold the key id; overwriting them with the publisher's id passes
  // the id check and leaves only the signature itself to fail.
  for (std::size_t i = 0; i < 8; ++i)
    forged_id = test::patch_signature_line(forged_id, 2 + i, key().key_id[i]);

  struct Case {
    std::string name;
    std::string signature;
    std::string package;
    std::string offered;
    std::string error;  // empty: accepted
  };
  // An unrelated key's signature fails on its id before any signature is checked. The edited
  // trusted comment is offered as 9.0.0, so only its signature can fail. A version field counts
  // only at the start of a tab-separated field. Patching byte 1 of the signature line changes the
  // algorithm tag.
  const Case cases[] = {
      {"prehashed", good, kPackage, "0.2.0", ""},
      {"legacy", sign(kPackage, "version:0.2.0", true), kPackage, "0.2.0", ""},
      {"v prefixes on both sides", sign(kPackage, "version:vv0.2.0"), kPackage, "v0.2.0", ""},
      {"version field not first", sign(kPackage, "file:a\tversion:0.2.0\tversion:9.9.9"), kPackage, "0.2.0",
       ""},
      {"not a semantic version, same text", sign(kPackage, "version:nightly"), kPackage, "nightly", ""},
      {"another key", sign(kPackage, "version:0.2.0", false, other_), kPackage, "0.2.0",
       "signature key id does not match the update key"},
      {"another key under this key's id", forged_id, kPackage, "0.2.0", "package signature does not verify"},
      {"changed package", good, kPackage + "!", "0.2.0", "package signature does not verify"},
      {"trusted comment edited after signing", test::replace_trusted_comment(good, "version:9.0.0"), kPackage,
       "9.0.0", "trusted comment signature does not verify"},
      {"signed version differs", good, kPackage, "0.3.0",
       "signed version 0.2.0 does not match the offered version 0.3.0"},
      {"no version field", sign(kPackage, "timestamp:1\tfile:setup.exe"), kPackage, "0.2.0",
       "signed version missing from the trusted comment"},
      {"version only inside a field", sign(kPackage, "file:version:0.2.0"), kPackage, "0.2.0",
       "signed version missing from the trusted comment"},
      {"unknown algorithm", test::patch_signature_line(good, 1, 'X'), kPackage, "0.2.0",
       "unsupported signature algorithm"},
      {"legacy header over a prehashed signature", test::patch_signature_line(good, 1, 'd'), kPackage,
       "0.2.0", "package signature does not verify"},
      {"not base64", "%%%", kPackage, "0.2.0", "update signature is not base64: "},
      {"too few lines", base64_encode(std::string("untrusted comment: x\nabc\n")), kPackage, "0.2.0",
       "update signature file is incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case with an empty error must verify; any other must fail with a message that starts with
    // its text.
    auto r = verify_update_package(key(), c.signature, c.package, c.offered);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
}

TEST(SignedVersion, Fields) {
  EXPECT_EQ(signed_version("version:1.0.0"), "1.0.0");
  // The first version field is taken and later ones are ignored.
  EXPECT_EQ(signed_version("a:b\tversion:2.0.0\tversion:3.0.0"), "2.0.0");
  // Only a tab separates fields, so a space leaves "version:" inside the first field.
  EXPECT_EQ(signed_version("a:b version:2.0.0"), std::nullopt);
  EXPECT_EQ(signed_version(""), std::nullopt);
  // A leading v is dropped before comparing.
  EXPECT_TRUE(same_update_version("v1.2.3", "1.2.3"));
  // Build metadata makes the versions differ.
  EXPECT_FALSE(same_update_version("1.2.3", "1.2.3+build"));
  EXPECT_FALSE(same_update_version("1.2", "1.2.0"));  // not semantic versions: compared as texts
}

}  // namespace
}  // namespace ravn::launcher
