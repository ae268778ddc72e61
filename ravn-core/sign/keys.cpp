// Publisher keys: key ids, point decoding of Ed25519 public keys, and the strict check of
// one signature.
#include <openssl/bn.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>

#include "ravn-core/fatal/fatal.hpp"
#include "ravn-core/hash/hash.hpp"
#include "ravn-core/sign/sign.hpp"
#include "ravn-core/unicode/unicode.hpp"

namespace ravn {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// OpenSSL fails here only when memory runs out, which ends the program like any other
// allocation failure.
void check(int ok) {
  if (ok != 1) fatal("OpenSSL big-number arithmetic");
}
Bn new_bn() {
  Bn b(BN_new());
  if (!b) fatal("OpenSSL big-number arithmetic");
  return b;
}

// Whether 32 bytes are the encoding of a point of the Ed25519 curve, following the
// decoding of RFC 8032 section 5.1.3: the y coordinate (the low 255 bits, little-endian)
// must be below p = 2^255 - 19, x^2 = (y^2 - 1) / (d y^2 + 1) must have a root modulo p,
// and the sign bit may not be set when that root is 0. Points of small order decode like
// any other: refusing them is the signature check's business. Runs once per key at
// start-up, so plain big-number arithmetic is good enough.
bool is_point_encoding(std::span<const std::uint8_t, 32> bytes) {
  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) fatal("OpenSSL big-number arithmetic");

  Bn p = new_bn();
  check(BN_set_bit(p.get(), 255));
  check(BN_sub_word(p.get(), 19));

  std::uint8_t y_bytes[32];
  std::copy(bytes.begin(), bytes.end(), y_bytes);
  const bool sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;
  Bn y(BN_lebin2bn(y_bytes, sizeof y_bytes, nullptr));
  if (!y) fatal("OpenSSL big-number arithmetic");
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // d = -121665 / 121666 mod p
  Bn d = new_bn();
  Bn t = new_bn();
  check(BN_set_word(t.get(), 121666));
  if (BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) == nullptr) fatal("OpenSSL big-number arithmetic");
  check(BN_set_word(t.get(), 121665));
  check(BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()));
  check(BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()));

  Bn y2 = new_bn();
  check(BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()));
  Bn u = new_bn();
  check(BN_sub(u.get(), y2.get(), BN_value_one()));
  check(BN_nnmod(u.get(), u.get(), p.get(), ctx.get()));
  Bn v = new_bn();
  check(BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()));
  check(BN_add_word(v.get(), 1));
  check(BN_nnmod(v.get(), v.get(), p.get(), ctx.get()));

  // d is not a square modulo p, so d y^2 + 1 is never 0 and has an inverse.
  Bn x2 = new_bn();
  if (BN_mod_inverse(x2.get(), v.get(), p.get(), ctx.get()) == nullptr) return false;
  check(BN_mod_mul(x2.get(), x2.get(), u.get(), p.get(), ctx.get()));

  if (BN_is_zero(x2.get())) return !sign;
  const int symbol = BN_kronecker(x2.get(), p.get(), ctx.get());
  if (symbol == -2) fatal("OpenSSL big-number arithmetic");
  return symbol == 1;
}

void init_sodium() {
  // sodium_init only fails when the system has no usable randomness source, which the
  // verification never needs; its result is kept only to be discarded.
  static const int ready = sodium_init();
  (void)ready;
}

}  // namespace

std::string key_id_for(std::span<const std::uint8_t, 32> key) {
  std::string id = sha256_hex(std::span<const std::uint8_t>(key));
  id.resize(16);
  return id;
}

CoreResult<TrustedKey> TrustedKey::from_bytes(std::span<const std::uint8_t, 32> key) {
  if (!is_point_encoding(key)) {
    return std::unexpected(
        CoreError::invalid("public key", "signature error: Cannot decompress Edwards point"));
  }
  TrustedKey out;
  out.key_id = key_id_for(key);
  std::copy(key.begin(), key.end(), out.bytes.begin());
  return out;
}

CoreResult<TrustedKey> decode_public_key(std::string_view text) {
  auto decoded = base64_decode(unicode::trim_white_space(text));
  if (!decoded) return std::unexpected(CoreError::invalid("public key", decoded.error()));
  if (decoded->size() != 32) return std::unexpected(CoreError::invalid("public key", "must be 32 bytes"));
  return TrustedKey::from_bytes(std::span<const std::uint8_t, 32>(decoded->data(), 32));
}

bool ed25519_verify_strict(std::span<const std::uint8_t, 32> public_key,
                           std::span<const std::uint8_t, 64> signature,
                           std::span<const std::uint8_t> message) {
  init_sodium();
  // libsodium's check is the strict one: s below L, no small-order R or key, canonical
  // key encoding, and [s]B - [k]A compared with R byte for byte (no cofactor).
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) ==
         0;
}

}  // namespace ravn
