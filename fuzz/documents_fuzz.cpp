// Feeds arbitrary bytes to every signed-document reader, to the validators of what reads,
// and to release manifest verification under a fixed trust store.
//
// Random bytes never carry a valid signature, so the harness also signs each input with
// the trusted key itself: verification then goes past the signature into reading,
// validation and the identity checks, which is where untrusted structure is handled.
#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "ravn-core/documents/documents.hpp"
#include "ravn-core/hash/hash.hpp"
#include "ravn-core/manifest/manifest.hpp"
#include "ravn-core/sign/sign.hpp"
#include "ravn-core/validate/validate.hpp"

namespace {

// The test suite's primary publisher key (seed of 32 bytes 0x11), so corpus documents made
// by the test fixtures verify here too.
struct Fixture {
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES]{};
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES]{};
  std::string key_id;
  ravn::TrustStore store;

  Fixture() {
    if (sodium_init() < 0) std::abort();
    unsigned char seed[crypto_sign_SEEDBYTES];
    std::memset(seed, 0x11, sizeof seed);
    crypto_sign_seed_keypair(public_key, secret_key, seed);
    const std::span<const std::uint8_t, 32> pk(public_key, 32);
    key_id = ravn::key_id_for(pk);
    const std::string trust = "{\"keys\":[{\"key_id\":\"" + key_id + "\",\"public_key\":\"" +
                              ravn::base64_encode(std::span<const std::uint8_t>(pk)) + "\"}]}";
    auto parsed = ravn::TrustStore::parse(trust);
    if (!parsed || parsed->size() != 1) std::abort();
    store = std::move(*parsed);
  }

  ravn::Signature sign(std::span<const std::uint8_t> bytes) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, bytes.data(), bytes.size(), secret_key);
    return ravn::Signature{"ed25519", key_id,
                           ravn::base64_encode(std::span<const std::uint8_t>(sig, sizeof sig))};
  }
};

constexpr std::string_view kBuildId = "01HZX3Q7ZK5V8B6G2M4N9P0RST";

void check(bool condition) {
  if (!condition) std::abort();
}

template <class Doc>
void read_and_validate(const ravn::json::Result<Doc>& doc) {
  if (!doc) {
    check(!doc.error().message.empty());
    return;
  }
  auto valid = ravn::validate(*doc);
  if (!valid) check(!valid.error().display().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fixture;
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  read_and_validate(ravn::read_release_manifest(text));
  read_and_validate(ravn::read_game_doc(text));
  read_and_validate(ravn::read_channel_doc(text));
  read_and_validate(ravn::read_pointer_doc(text));
  (void)ravn::json::read_document<ravn::Artwork>(text);
  (void)ravn::json::read_document<ravn::FileEntry>(text);

  // The input as a signature file, and as an envelope.
  if (auto sig = ravn::Signature::from_json(text)) (void)fixture.store.verify(bytes, *sig);
  if (auto env = ravn::json::read_document<ravn::Envelope>(text)) (void)ravn::decode_envelope_doc(*env);

  // Verification under the trusted key: a success holds exactly the input and its digest.
  const ravn::Sha256Hex digest = ravn::sha256_of(bytes);
  const ravn::Signature sig = fixture.sign(bytes);
  auto verified =
      ravn::verify_manifest_for_pointer(bytes, sig, fixture.store, "demo", kBuildId, digest, size);
  if (verified) {
    check(verified->bytes.size() == size &&
          (size == 0 || std::memcmp(verified->bytes.data(), data, size) == 0));
    check(verified->sha256 == digest);
    check(verified->key_id == fixture.key_id);
    check(verified->manifest.build_id == kBuildId && verified->manifest.game_id == "demo");
  }
  // The same bytes under a signature that is not theirs never pass.
  ravn::Signature wrong = sig;
  wrong.key_id = "0000000000000000";
  check(!ravn::verify_manifest(bytes, wrong, fixture.store, ravn::ExpectedIdentity{"demo", std::nullopt}));
  return 0;
}
