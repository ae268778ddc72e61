#include "ravn-core/manifest/manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "testsupport/core/signing.hpp"

namespace ravn {
namespace {

using test::OJson;
using ::testing::EndsWith;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

Sha256Hex digest(std::string_view bytes) { return sha256_of(bytes); }

CoreError mismatch(std::string expected, std::string actual) {
  return CoreError::Mismatch{std::move(expected), std::move(actual)};
}

class ManifestVerify : public ::testing::Test {
 public:
  TrustStore store = test::trust_store();

  // Verifies against a pointer that names exactly these bytes, unless told otherwise.
  CoreResult<VerifiedManifest> for_pointer(const std::string& bytes, const Signature& sig,
                                           std::optional<Sha256Hex> expected_digest = std::nullopt,
                                           std::optional<std::uint64_t> expected_size = std::nullopt,
                                           bool size_given = true, std::string_view game = test::kGameId,
                                           std::string_view build = test::kBuildId) {
    const Sha256Hex d = expected_digest ? *expected_digest : digest(bytes);
    std::optional<std::uint64_t> size;
    if (size_given) size = expected_size ? *expected_size : bytes.size();
    return verify_manifest_for_pointer(bytes, sig, store, game, build, d, size);
  }
};

TEST_F(ManifestVerify, AcceptsTheManifestThePointerNames) {
  auto m = test::manifest_doc().file("data/a.pak", "level");
  const std::string bytes = m.bytes();
  auto pointer = read_pointer_doc(test::pointer_doc().for_manifest(m).bytes());
  ASSERT_TRUE(pointer) << pointer.error();

  auto v = verify_manifest_for_pointer(bytes, m.sign(), store, pointer->game_id, pointer->build_id,
                                       pointer->manifest_sha256, pointer->manifest_size);
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->sha256, pointer->manifest_sha256);
  EXPECT_EQ(v->key_id, test::primary_key().key_id);
  EXPECT_EQ(std::string(v->bytes.begin(), v->bytes.end()), bytes);
  EXPECT_EQ(v->manifest.build_id, test::kBuildId);
  ASSERT_EQ(v->manifest.files.size(), 2U);
  EXPECT_EQ(v->manifest.files[1].path, "data/a.pak");

  // The backup key is as good as the primary, and the repair path gives no size.
  auto backup = for_pointer(bytes, test::sign(bytes, test::backup_key()), std::nullopt, std::nullopt, false);
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(backup->key_id, test::backup_key().key_id);
}

TEST_F(ManifestVerify, VerifyManifestOnItsOwn) {
  const std::string bytes = test::manifest_doc().bytes();
  auto v = verify_manifest(bytes, test::sign(bytes), store, ExpectedIdentity{"demo", std::nullopt});
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->sha256, digest(bytes));

  // A release manifest names no channel: an expected channel is never met.
  auto c = verify_manifest(bytes, test::sign(bytes), store, ExpectedIdentity{"demo", "stable"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), mismatch("channel stable", "channel -"));
  EXPECT_EQ(c.error().display(), "document mismatch: expected channel stable, got channel -");
}

// Each row breaks one step (and sometimes a later one too): the first broken step decides.
struct OrderCase {
  std::string name;
  std::function<CoreResult<VerifiedManifest>(ManifestVerify&)> run;
  std::function<void(const CoreError&)> check;
};
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class ManifestVerifyOrder : public ManifestVerify, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(ManifestVerifyOrder, FirstFailingStepDecides) {
  auto r = GetParam().run(*this);
  ASSERT_FALSE(r) << "verification passed";
  GetParam().check(r.error());
}

const Signature kGarbageSig{"ed25519", "0123456789abcdef", "not base64 at all"};

auto expect_error(CoreError want) {
  return [want](const CoreError& got) { EXPECT_EQ(got, want) << got.display(); };
}

std::string short_digest(std::string_view bytes) { return sha256_of(bytes).short_form(); }

INSTANTIATE_TEST_SUITE_P(
    Steps, ManifestVerifyOrder,
    ::testing::Values(
        OrderCase{"size_before_everything",
                  [](ManifestVerify& t) {
                    const std::string bytes = test::manifest_doc().bytes();
                    const std::string shorter = bytes.substr(0, bytes.size() - 1);
                    // Digest and signature are wrong as well: neither is looked at.
                    return t.for_pointer(shorter, kGarbageSig, digest(bytes), bytes.size());
                  },
                  [](const CoreError& e) {
                    const auto n = test::manifest_doc().bytes().size();
                    EXPECT_EQ(e, mismatch("manifest size " + std::to_string(n), std::to_string(n - 1)));
                  }},
        OrderCase{"without_size_the_digest_decides",
                  [](ManifestVerify& t) {
                    const std::string bytes = test::manifest_doc().bytes();
                    return t.for_pointer(bytes.substr(0, bytes.size() - 1), kGarbageSig, digest(bytes),
                                         std::nullopt, false);
                  },
                  [](const CoreError& e) {
                    const std::string bytes = test::manifest_doc().bytes();
                    EXPECT_EQ(e, mismatch("manifest " + short_digest(bytes),
                                          short_digest(bytes.substr(0, bytes.size() - 1))));
                  }},
        OrderCase{"digest_before_signature",
                  [](ManifestVerify& t) {
                    const std::string bytes = test::manifest_doc().bytes();
                    std::string other = bytes;
                    other.back() = ' ';  // same size, other digest
                    return t.for_pointer(other, kGarbageSig, digest(bytes), bytes.size());
                  },
                  [](const CoreError& e) {
                    const std::string bytes = test::manifest_doc().bytes();
                    std::string other = bytes;
                    other.back() = ' ';
                    EXPECT_EQ(e, mismatch("manifest " + short_digest(bytes), short_digest(other)));
                    EXPECT_THAT(e.display(),
                                MatchesRegex("document mismatch: expected manifest sha256:[0-9a-f]{12}, got "
                                             "sha256:[0-9a-f]{12}"));
                  }},
        OrderCase{"untrusted_key_before_reading",
                  [](ManifestVerify& t) {
                    const std::string bytes = "this is not JSON";
                    return t.for_pointer(bytes, test::sign(bytes, test::untrusted_key()));
                  },
                  expect_error(CoreError::UntrustedKey{test::untrusted_key().key_id})},
        OrderCase{"bad_signature_before_reading",
                  [](ManifestVerify& t) {
                    const std::string bytes = "this is not JSON";
                    return t.for_pointer(bytes, test::sign("other bytes"));
                  },
                  expect_error(CoreError::bad_signature("signature does not match document"))},
        OrderCase{"signature_over_trailing_whitespace",
                  [](ManifestVerify& t) {
                    const std::string bytes = test::manifest_doc().bytes();
                    return t.for_pointer(bytes + "\n", test::sign(bytes));
                  },
                  expect_error(CoreError::bad_signature("signature does not match document"))},
        OrderCase{"unreadable_json",
                  [](ManifestVerify& t) {
                    const std::string bytes = "{\"schema_version\": 1,\n  \"kind\": release}";
                    return t.for_pointer(bytes, test::sign(bytes));
                  },
                  [](const CoreError& e) {
                    ASSERT_TRUE(e.is<CoreError::Malformed>()) << e.display();
                    EXPECT_THAT(e.get<CoreError::Malformed>()->text,
                                MatchesRegex(".* at line 2 column [0-9]+"));
                  }},
        OrderCase{"undeclared_member_before_validation",
                  [](ManifestVerify& t) {
                    // Also of another title and build and with schema 2: reading comes first.
                    auto m = test::manifest_doc("other", test::kOtherBuildId)
                                 .set("schema_version", 2)
                                 .set("channel", "stable");
                    return t.for_pointer(m.bytes(), m.sign());
                  },
                  [](const CoreError& e) {
                    ASSERT_TRUE(e.is<CoreError::Malformed>()) << e.display();
                    EXPECT_THAT(e.display(),
                                StartsWith("malformed document: unknown field `channel`, expected one of "));
                    EXPECT_THAT(e.display(), MatchesRegex(".* at line 1 column [0-9]+"));
                  }},
        OrderCase{"validation_before_title",
                  [](ManifestVerify& t) {
                    auto m = test::manifest_doc("other", test::kOtherBuildId).set("platform", "Windows-x64");
                    return t.for_pointer(m.bytes(), m.sign());
                  },
                  expect_error(CoreError::invalid("platform", "unsupported platform Windows-x64"))},
        OrderCase{"kind_is_checked_by_validation",
                  [](ManifestVerify& t) {
                    auto m = test::manifest_doc().set("kind", "game");
                    return t.for_pointer(m.bytes(), m.sign());
                  },
                  expect_error(mismatch("release", "game"))},
        OrderCase{"unsafe_path",
                  [](ManifestVerify& t) {
                    auto m = test::manifest_doc().file("../evil.dll", "x");
                    return t.for_pointer(m.bytes(), m.sign());
                  },
                  [](const CoreError& e) { EXPECT_TRUE(e.is<CoreError::UnsafePath>()) << e.display(); }},
        OrderCase{"title_before_build",
                  [](ManifestVerify& t) {
                    auto m = test::manifest_doc("other", test::kOtherBuildId);
                    return t.for_pointer(m.bytes(), m.sign());
                  },
                  expect_error(mismatch("game demo", "game other"))},
        OrderCase{"title_never_folds_case",
                  [](ManifestVerify& t) {
                    auto m = test::manifest_doc();
                    return t.for_pointer(m.bytes(), m.sign(), std::nullopt, std::nullopt, true, "Demo");
                  },
                  expect_error(mismatch("game Demo", "game demo"))},
        OrderCase{"build_last",
                  [](ManifestVerify& t) {
                    auto m = test::manifest_doc("demo", test::kOtherBuildId);
                    return t.for_pointer(m.bytes(), m.sign());
                  },
                  expect_error(mismatch(std::string("build ") + std::string(test::kBuildId),
                                        std::string("build ") + std::string(test::kOtherBuildId)))}),
    [](const auto& info) { return info.param.name; });

TEST_F(ManifestVerify, EmptyTrustStoreTrustsNothing) {
  const std::string bytes = test::manifest_doc().bytes();
  TrustStore empty = test::trust_store({});
  auto r = verify_manifest_for_pointer(bytes, test::sign(bytes), empty, "demo", test::kBuildId, digest(bytes),
                                       bytes.size());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError(CoreError::UntrustedKey{test::primary_key().key_id}));
}

// The size cap: one 64 MiB + 1 buffer holds a valid manifest followed by blanks; its
// first 64 MiB are a valid manifest too.
TEST_F(ManifestVerify, SizeCapAtExactlyTheLimitAndOneByteOver) {
  const std::string doc = test::manifest_doc().bytes();
  std::string big = doc;
  big.resize(MAX_DOCUMENT_SIZE + 1, ' ');
  const std::string_view over(big);
  const std::string_view at_limit = over.substr(0, MAX_DOCUMENT_SIZE);

  {
    const Signature sig = test::sign(at_limit);
    auto v = verify_manifest(at_limit, sig, store, ExpectedIdentity{"demo", std::nullopt});
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(v->bytes.size(), MAX_DOCUMENT_SIZE);
    EXPECT_EQ(v->sha256, digest(at_limit));
  }
  {
    const Signature sig = test::sign(over);
    auto r = verify_manifest(over, sig, store, ExpectedIdentity{"demo", std::nullopt});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError::malformed("document too large"));
    EXPECT_EQ(r.error().display(), "malformed document: document too large");

    // Through the pointer check: size and digest match, so the cap is what refuses it.
    auto p = verify_manifest_for_pointer(over, sig, store, "demo", test::kBuildId, digest(over), over.size());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error(), CoreError::malformed("document too large"));
  }
  // Over the cap, no signature work is done: an untrusted or garbage signature still
  // gives the size error.
  auto g = verify_manifest(over, kGarbageSig, store, ExpectedIdentity{"demo", std::nullopt});
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error(), CoreError::malformed("document too large"));
}

TEST_F(ManifestVerify, OwnedBytesMoveIntoTheResult) {
  const std::string text = test::manifest_doc().bytes();
  Bytes bytes(text.begin(), text.end());
  const std::uint8_t* buffer = bytes.data();
  auto v = verify_manifest_for_pointer(std::move(bytes), test::sign(text), store, "demo", test::kBuildId,
                                       digest(text), text.size());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->bytes.data(), buffer);  // moved, not copied
  EXPECT_EQ(std::string(v->bytes.begin(), v->bytes.end()), text);
  EXPECT_EQ(v->sha256, digest(text));

  auto own = verify_manifest(Bytes(text.begin(), text.end()), test::sign(text), store,
                             ExpectedIdentity{"demo", std::nullopt});
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ(std::string(own->bytes.begin(), own->bytes.end()), text);

  // The owning forms run the same checks.
  auto bad =
      verify_manifest_for_pointer(Bytes(text.begin(), text.end()), test::sign(text, test::untrusted_key()),
                                  store, "demo", test::kBuildId, digest(text), text.size());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is<CoreError::UntrustedKey>());
}

TEST_F(ManifestVerify, ArrayFormManifestVerifies) {
  auto m = test::manifest_doc();
  const std::string bytes = m.array_bytes();
  auto v = for_pointer(bytes, test::sign(bytes));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->manifest.executable, "game.exe");
}

}  // namespace
}  // namespace ravn
