// The shared signing fixtures: every later test trusts them to produce exactly the bytes
// they sign, so their own behaviour is pinned here.
#include "testsupport/core/signing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ravn-core/documents/documents.hpp"
#include "ravn-core/sign/sign.hpp"
#include "ravn-core/validate/validate.hpp"

namespace ravn {
namespace {

using test::OJson;

TEST(SigningFixtures, KeysAreFixedAndDistinct) {
  EXPECT_EQ(test::make_key(0x11).key_id, test::primary_key().key_id);
  EXPECT_EQ(test::primary_key().key_id.size(), 16U);
  EXPECT_EQ(test::primary_key().public_key_base64.size(), 44U);
  EXPECT_NE(test::primary_key().key_id, test::backup_key().key_id);
  EXPECT_NE(test::primary_key().key_id, test::untrusted_key().key_id);

  const TrustStore store = test::trust_store();
  EXPECT_EQ(store.size(), 2U);
  EXPECT_TRUE(store.keys().contains(test::primary_key().key_id));
  EXPECT_TRUE(store.keys().contains(test::backup_key().key_id));
  EXPECT_FALSE(store.keys().contains(test::untrusted_key().key_id));
  EXPECT_EQ(test::trust_store({&test::untrusted_key()}).size(), 1U);
}

TEST(SigningFixtures, SignaturesAndEnvelopesCoverTheExactBytes) {
  const TrustStore store = test::trust_store();
  auto doc = test::game_doc();
  const test::SignedDoc s = doc.signed_doc(test::backup_key());
  EXPECT_EQ(s.bytes, doc.bytes());
  auto key = store.verify(s.bytes, s.sig);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, test::backup_key().key_id);

  auto decoded = decode_envelope_doc(s.envelope);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(std::string(decoded->begin(), decoded->end()), s.bytes);
  EXPECT_EQ(s.envelope.sig, s.sig);
  EXPECT_FALSE(store.verify(s.bytes + " ", s.sig));
  EXPECT_TRUE(store.verify(doc.bytes(), doc.sign()));
}

TEST(SigningFixtures, CanonicalDocumentsAreValid) {
  auto game = read_game_doc(test::game_doc().bytes());
  auto channel = read_channel_doc(test::channel_doc().bytes());
  auto pointer = read_pointer_doc(test::pointer_doc().bytes());
  auto manifest = read_release_manifest(test::manifest_doc().bytes());
  ASSERT_TRUE(game && channel && pointer && manifest);
  EXPECT_TRUE(validate(*game));
  EXPECT_TRUE(validate(*channel));
  EXPECT_TRUE(validate(*pointer));
  EXPECT_TRUE(validate(*manifest));
}

TEST(SigningFixtures, ManifestBuilderKeepsTotalAndContents) {
  auto m = test::manifest_doc().file("a.txt", "abc").file_entry("b.bin", 10, std::string(64, '0'));
  EXPECT_EQ(m.doc()["total_size"], test::kExecutableContent.size() + 3 + 10);
  EXPECT_EQ(m.contents().at("a.txt"), "abc");
  EXPECT_EQ(m.contents().at("game.exe"), test::kExecutableContent);
  EXPECT_EQ(m.build_id(), test::kBuildId);
  m.clear_files().file("game.exe", "x");
  EXPECT_EQ(m.doc()["total_size"], 1U);
  EXPECT_EQ(m.contents().size(), 1U);
  m.remove("total_size").file("c.txt", "cc");
  EXPECT_FALSE(m.doc().contains("total_size"));
}

TEST(SigningFixtures, PointerFollowsTheManifest) {
  auto m = test::manifest_doc("demo", test::kOtherBuildId).set("version", "2.0.0");
  auto p = read_pointer_doc(test::pointer_doc().for_manifest(m).bytes());
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->build_id, test::kOtherBuildId);
  EXPECT_EQ(p->version.str(), "2.0.0");
  EXPECT_EQ(p->manifest_sha256.str(), sha256_hex(m.bytes()));
  EXPECT_EQ(p->manifest_size, m.bytes().size());
}

TEST(SigningFixtures, RawValuesAndArrayForm) {
  auto g = test::game_doc().set_raw("seq", "1e3");
  g.doc()["links"] = OJson::array({g.raw("[\"a\",\"https://x.y\"]")});
  EXPECT_THAT(g.bytes(), ::testing::HasSubstr("\"seq\":1e3"));
  EXPECT_THAT(g.bytes(), ::testing::HasSubstr("\"links\":[[\"a\",\"https://x.y\"]]"));

  // Absent optional members before a present one take their defaults; the array then
  // reads like the object form.
  auto c = test::channel_doc().set("announcements", OJson::array());
  EXPECT_EQ(OJson::parse(c.array_bytes()).size(), 11U);
  EXPECT_EQ(read_channel_doc(c.array_bytes()), read_channel_doc(c.bytes()));
  // An absent required member ends the array.
  auto short_form = test::channel_doc().remove("display_name");
  EXPECT_EQ(OJson::parse(short_form.array_bytes()).size(), 7U);
}

}  // namespace
}  // namespace ravn
