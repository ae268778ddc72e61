#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ravn-core/manifest/manifest.hpp"
#include "ravn-engine/catalog/catalog.hpp"
#include "testsupport/core/signing.hpp"

namespace ravn {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string outcome(const CoreError& e) { return std::string(e.code()) + ": " + e.display(); }

template <class T>
std::string outcome(const CoreResult<T>& r) {
  return r ? "ok" : outcome(r.error());
}

TEST(VerifyDocument, AcceptsAndKeepsTheExactBytes) {
  const TrustStore trust = test::trust_store();
  const auto signed_doc =
      test::pointer_doc("alpha", "beta").set("generation", 4).signed_doc(test::backup_key());
  auto got = verify_document<PointerDoc>(trust, signed_doc.envelope, "alpha", "beta");
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->doc.channel, "beta");
  EXPECT_EQ(got->doc.generation, 4U);
  EXPECT_EQ(got->sha256.str(), test::digest_of(signed_doc.bytes));
  EXPECT_EQ(got->key_id, test::backup_key().key_id);
  EXPECT_EQ(std::string(got->bytes.begin(), got->bytes.end()), signed_doc.bytes);
}

TEST(VerifyDocument, StepsInOrder) {
  const TrustStore trust = test::trust_store();
  const std::string not_json = "not json at all";
  auto game = [&](const Envelope& env, std::optional<std::string_view> channel = std::nullopt) {
    return outcome(verify_document<GameDoc>(trust, env, "beta", channel));
  };
  auto channel = [&](const Envelope& env, std::string_view id = "beta") {
    return outcome(verify_document<ChannelDoc>(trust, env, "alpha", id));
  };

  // Base64 first: a bad text fails before the signature is looked at.
  EXPECT_THAT(game(Envelope{"not base64!", test::sign("x", test::untrusted_key())}),
              AllOf(StartsWith("malformed: "), HasSubstr("envelope doc is not base64: ")));
  // The signature before reading: the same unreadable bytes fail by their signature.
  EXPECT_THAT(game(test::envelope(not_json)),
              AllOf(StartsWith("malformed: "), HasSubstr(" at line 1 column ")));
  EXPECT_THAT(game(Envelope{base64_encode(not_json), test::sign("other bytes")}),
              StartsWith("bad_signature: "));
  EXPECT_THAT(game(test::envelope(not_json, test::untrusted_key())), StartsWith("untrusted_key: "));
  EXPECT_THAT(game(test::envelope(test::game_doc("beta").bytes() + "  \n x")),
              HasSubstr("trailing characters"));
  EXPECT_EQ(game(test::envelope("\n" + test::game_doc("beta").bytes() + " \n")), "ok");
  // Reading a document of another shape is malformed; a wrong kind word is the validator's.
  EXPECT_THAT(channel(test::pointer_doc("alpha", "beta").envelope()), StartsWith("malformed: "));
  EXPECT_THAT(channel(test::channel_doc("alpha", "beta").set("kind", "pointer").envelope()),
              StartsWith("document_mismatch: "));
  EXPECT_THAT(game(test::game_doc("beta").set("name", "").envelope()), StartsWith("invalid: "));
  // Identity: the game, then the channel, byte for byte; "-" for a kind that names none.
  EXPECT_EQ(channel(test::channel_doc("gamma", "beta").envelope()),
            outcome(CoreError::Mismatch{"game alpha", "game gamma"}));
  EXPECT_EQ(channel(test::channel_doc("alpha", "beta").envelope(), "Beta"),
            outcome(CoreError::Mismatch{"channel Beta", "channel beta"}));
  EXPECT_EQ(game(test::game_doc("beta").envelope(), "stable"),
            outcome(CoreError::Mismatch{"channel stable", "channel -"}));
  EXPECT_EQ(game(test::game_doc("alpha").envelope()),
            outcome(CoreError::Mismatch{"game beta", "game alpha"}));
}

TEST(VerifyDocument, NoTrustedKeyAcceptsNothing) {
  const TrustStore empty = test::trust_store({});
  EXPECT_THAT(outcome(verify_document<GameDoc>(empty, test::game_doc().envelope(), test::kGameId)),
              StartsWith("untrusted_key: "));
}

// The size cap counts decoded bytes: a validly signed document of exactly the limit (a
// game document padded with whitespace) passes; one byte more is refused before any
// signature work.
TEST(VerifyDocument, SizeCapIsOnDecodedBytes) {
  const TrustStore trust = test::trust_store();
  std::string bytes = test::game_doc().bytes();
  bytes.resize(MAX_DOCUMENT_SIZE, ' ');
  auto at_limit = verify_document<GameDoc>(trust, test::envelope(bytes), test::kGameId);
  EXPECT_EQ(outcome(at_limit), "ok");
  bytes.push_back(' ');
  const std::string too_large = outcome(CoreError::malformed("document too large"));
  Envelope over = test::envelope(bytes);
  EXPECT_EQ(outcome(verify_document<GameDoc>(trust, over, test::kGameId)), too_large);

  // The cap comes before the signature: a bad signature on a document one byte over the
  // cap is still "document too large".
  Envelope badly_signed = std::move(over);
  badly_signed.sig = test::sign("some other bytes");
  EXPECT_EQ(outcome(verify_document<GameDoc>(trust, badly_signed, test::kGameId)), too_large);

  // A base64 text too long for any document under the cap is refused before it is decoded,
  // so even one that is not base64 at all gives "document too large".
  Envelope too_long = test::envelope("x");
  too_long.doc.assign((MAX_DOCUMENT_SIZE + 3) / 3 * 4 + 4, '!');
  EXPECT_EQ(outcome(verify_document<GameDoc>(trust, too_long, test::kGameId)), too_large);
  too_long.doc.assign(8, '!');
  EXPECT_THAT(outcome(verify_document<GameDoc>(trust, too_long, test::kGameId)), HasSubstr("not base64"));
}

// ---- verify_channel ---------------------------------------------------------------------

struct ChannelFixture {
  TrustStore trust = test::trust_store();
  HighWaterStore store;

  // Runs verify_channel for demo/stable and returns its outcome.
  std::string run(const Envelope& channel, const std::optional<Envelope>& pointer) {
    return outcome(verify_channel(trust, store, test::kGameId, test::kChannel, channel, pointer));
  }
  std::optional<Mark> mark(std::string_view key) const {
    const HighWater s = store.snapshot();
    auto it = s.marks.find(key);
    return it == s.marks.end() ? std::nullopt : std::optional<Mark>(it->second);
  }
};

Envelope channel_env(std::uint64_t seq, std::uint64_t generation = 0) {
  auto b = test::channel_doc(test::kGameId, test::kChannel, seq);
  if (generation) b.set("generation", generation);
  return b.envelope();
}
Envelope pointer_env(std::uint64_t seq, std::uint64_t generation = 0) {
  auto b = test::pointer_doc(test::kGameId, test::kChannel, test::kBuildId, seq);
  if (generation) b.set("generation", generation);
  return b.envelope();
}
Sha256Hex digest_of(const Envelope& env) {
  auto bytes = base64_decode(env.doc);
  return sha256_of(std::span<const std::uint8_t>(*bytes));
}

TEST(VerifyChannel, RecordsChannelThenPointer) {
  ChannelFixture f;
  auto got = verify_channel(f.trust, f.store, test::kGameId, test::kChannel, channel_env(2), pointer_env(3));
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_TRUE(got->pointer.has_value());
  EXPECT_EQ(got->channel.doc.seq, 2U);
  EXPECT_EQ(got->pointer->doc.seq, 3U);
  EXPECT_EQ(f.mark("channel:demo/stable"), (Mark{2, digest_of(channel_env(2))}));
  EXPECT_EQ(f.mark("pointer:demo/stable"), (Mark{3, digest_of(pointer_env(3))}));
  // The same entry again: both marks unchanged.
  const HighWater before = f.store.snapshot();
  EXPECT_EQ(f.run(channel_env(2), pointer_env(3)), "ok");
  EXPECT_EQ(f.store.snapshot(), before);
}

TEST(VerifyChannel, WithoutPointerRecordsOnlyTheChannel) {
  ChannelFixture f;
  auto got = verify_channel(f.trust, f.store, test::kGameId, test::kChannel, channel_env(1), std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_FALSE(got->pointer.has_value());
  EXPECT_EQ(f.store.snapshot().marks.size(), 1U);
  EXPECT_TRUE(f.mark("channel:demo/stable"));
}

// Where a call stops decides what it leaves recorded.
TEST(VerifyChannel, WhatIsRecordedWhereItStopped) {
  const Envelope bad_pointer{pointer_env(5).doc, test::sign("other")};
  const Mark old_channel{4, digest_of(channel_env(4))};
  const Mark old_pointer{4, digest_of(pointer_env(4))};
  const struct {
    std::string name;
    Envelope channel;
    std::optional<Envelope> pointer;
    std::string want;
    std::optional<Mark> channel_mark;  // afterwards
    std::optional<Mark> pointer_mark;
  } cases[] = {
      {"channel signature", Envelope{channel_env(5).doc, test::sign("other")}, pointer_env(5),
       "bad_signature", old_channel, old_pointer},
      {"pointer signature", channel_env(5), bad_pointer, "bad_signature", old_channel, old_pointer},
      {"generations disagree", channel_env(5, 3), pointer_env(5, 2),
       outcome(CoreError::Mismatch{"generation 3", "pointer generation 2"}), old_channel, old_pointer},
      {"channel refused by its mark", channel_env(3), pointer_env(5),
       outcome(CoreError::SequenceRollback{"channel:demo/stable", 3, 4}), old_channel, old_pointer},
      {"pointer refused by its mark", channel_env(5), pointer_env(3),
       outcome(CoreError::SequenceRollback{"pointer:demo/stable", 3, 4}), Mark{5, digest_of(channel_env(5))},
       old_pointer},
      {"pointer conflicting", channel_env(4),
       test::pointer_doc().set("seq", 4).set("rollback", true).envelope(),
       outcome(CoreError::SequenceConflict{"pointer:demo/stable", 4}), old_channel, old_pointer},
      {"generation rise drops older marks", channel_env(1, 1), pointer_env(1, 1), "ok",
       Mark{1, digest_of(channel_env(1, 1))}, Mark{1, digest_of(pointer_env(1, 1))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChannelFixture f;
    ASSERT_EQ(f.run(channel_env(4), pointer_env(4)), "ok");
    const std::string got = f.run(c.channel, c.pointer);
    if (c.want.find(':') == std::string::npos && c.want != "ok")
      EXPECT_THAT(got, StartsWith(c.want + ": "));
    else
      EXPECT_EQ(got, c.want);
    EXPECT_EQ(f.mark("channel:demo/stable"), c.channel_mark);
    EXPECT_EQ(f.mark("pointer:demo/stable"), c.pointer_mark);
  }
}

TEST(VerifyChannel, GenerationsBothAbsentAgree) {
  ChannelFixture f;
  EXPECT_EQ(f.run(test::channel_doc().remove("generation").envelope(),
                  test::pointer_doc().remove("generation").envelope()),
            "ok");
}

}  // namespace
}  // namespace ravn
