// Signatures, envelopes and the trust store.
//
// Every document the launcher believes is signed with Ed25519 (pure, no context) by one of
// the publisher keys built into the program. What is signed is always the exact bytes of
// the document: nothing is re-serialised before a check. Base64 here is always the
// standard alphabet with strict decoding (padding required, surplus bits zero, no
// whitespace), so each byte sequence has exactly one accepted text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ravn-core/error/core_error.hpp"
#include "ravn-core/json/json.hpp"

namespace ravn {

using Bytes = std::vector<std::uint8_t>;

// The trust file embedded in the program at build time (see RAVN_TRUST_FILE).
std::string_view builtin_trust_file();

// ---- Standard base64 ----------------------------------------------------------------

// The decoded bytes, or the decoder's message ("Invalid symbol {}, offset {}.",
// "Invalid input length: {}", "Invalid last symbol {}, offset {}.", "Invalid padding").
using Base64Result = std::expected<Bytes, std::string>;

Base64Result base64_decode(std::string_view text);
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

// ---- Records ------------------------------------------------------------------------

// A detached signature. The three texts are kept as read; only TrustStore::verify judges
// them.
struct Signature {
  std::string alg;     // "ed25519"
  std::string key_id;  // 16 lowercase hex characters naming the signing key
  std::string sig;     // the 64 signature bytes in base64

  // The compact JSON form written to signature files:
  // {"alg":"...","key_id":"...","sig":"..."} without any blank or final line break.
  std::string to_json() const;
  // Reads a signature file: one JSON value of the signature shape, optionally surrounded
  // by JSON whitespace. Failure: BadSignature "unreadable signature: " + reader message.
  static CoreResult<Signature> from_json(std::string_view bytes);

  // Reads a signature as a value inside a larger document; a failure is left in the
  // reader and ends the enclosing read.
  static bool deserialize(json::Reader& r, Signature& out);
  nlohmann::ordered_json serialize() const;

  friend bool operator==(const Signature&, const Signature&) = default;
};

// The transport form of a signed document: its exact bytes in base64 and the signature
// over them.
struct Envelope {
  std::string doc;
  Signature sig;

  // Reads an envelope as a value inside a larger document (see Signature::deserialize).
  static bool deserialize(json::Reader& r, Envelope& out);
  // {"doc": ..., "sig": {"alg": ..., "key_id": ..., "sig": ...}} in this member order.
  nlohmann::ordered_json serialize() const;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// JSON null is an absent envelope; any other value is read as an Envelope. Usable as a
// record field reader: optional_field(...).with(&deserialize_option_envelope).
bool deserialize_option_envelope(json::Reader& r, std::optional<Envelope>& out);

// The bytes of an envelope's doc, or Malformed "envelope doc is not base64: " + message.
CoreResult<Bytes> decode_envelope_doc(const Envelope& envelope);

// One entry of the trust file. `label` is for people only.
struct TrustEntry {
  std::string key_id;
  std::string public_key;
  std::string label;

  friend bool operator==(const TrustEntry&, const TrustEntry&) = default;
};

// The JSON form of the list of trusted publisher keys.
struct TrustFile {
  std::vector<TrustEntry> keys;

  friend bool operator==(const TrustFile&, const TrustFile&) = default;
};

// ---- Keys ---------------------------------------------------------------------------

// The first 16 lowercase hex characters of the SHA-256 of the 32 raw key bytes.
std::string key_id_for(std::span<const std::uint8_t, 32> key);

// A publisher key whose bytes are known to encode a point of the curve. The point itself
// is decoded again by each verification.
struct TrustedKey {
  std::string key_id;
  std::array<std::uint8_t, 32> bytes{};

  // Invalid "public key" ("signature error: Cannot decompress Edwards point") when the
  // bytes are not a curve point. Points of small order are accepted here; no signature
  // ever verifies under them.
  static CoreResult<TrustedKey> from_bytes(std::span<const std::uint8_t, 32> key);

  friend bool operator==(const TrustedKey&, const TrustedKey&) = default;
};

// The public_key text of a trust entry: Unicode white space around it is ignored, the rest
// must be base64 of 32 bytes that encode a curve point. Failures: Invalid "public key".
CoreResult<TrustedKey> decode_public_key(std::string_view text);

// Strict Ed25519 (RFC 8032, no context): s below L, neither R nor the key of small order,
// and the cofactorless equation compared with R byte for byte.
bool ed25519_verify_strict(std::span<const std::uint8_t, 32> public_key,
                           std::span<const std::uint8_t, 64> signature,
                           std::span<const std::uint8_t> message);

// ---- Trust store --------------------------------------------------------------------

// The trusted publisher keys by key id. Built once from a trust file and never changed;
// any number of threads may verify at once.
class TrustStore {
 public:
  using Map = std::map<std::string, TrustedKey, std::less<>>;

  TrustStore() = default;

  // Failures: Malformed "trust file: " + reader message; the error of decode_public_key;
  // Invalid "trust file" "key_id {} does not match its key". An empty key list is fine.
  static CoreResult<TrustStore> parse(std::string_view text);

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  const Map& keys() const { return keys_; }

  // Checks `sig` over the exact bytes `document`; returns the signing key's id.
  // In order: alg must be "ed25519" (BadSignature "unsupported algorithm {}"), the key id
  // must be trusted (UntrustedKey), sig must be base64 (BadSignature "signature is not
  // base64") of 64 bytes (BadSignature "signature must be 64 bytes"), and the strict check
  // must pass (BadSignature "signature does not match document").
  CoreResult<std::string> verify(std::span<const std::uint8_t> document, const Signature& sig) const;
  CoreResult<std::string> verify(std::string_view document, const Signature& sig) const;

 private:
  Map keys_;
};

}  // namespace ravn

// Strict readers: an object with exactly the declared members (any order), or the array
// of the values in declaration order. A TrustEntry may leave its label off either form.
template <>
struct ravn::json::Record<ravn::Signature> : ravn::json::Strict {
  static constexpr std::string_view name = "Signature";
  static constexpr auto fields = std::tuple{
      field("alg", &Signature::alg), field("key_id", &Signature::key_id), field("sig", &Signature::sig)};
};
template <>
struct ravn::json::Record<ravn::Envelope> : ravn::json::Strict {
  static constexpr std::string_view name = "Envelope";
  static constexpr auto fields = std::tuple{field("doc", &Envelope::doc), field("sig", &Envelope::sig)};
};
template <>
struct ravn::json::Record<ravn::TrustEntry> : ravn::json::Strict {
  static constexpr std::string_view name = "TrustEntry";
  static constexpr auto fields =
      std::tuple{field("key_id", &TrustEntry::key_id), field("public_key", &TrustEntry::public_key),
                 optional_field("label", &TrustEntry::label)};
};
template <>
struct ravn::json::Record<ravn::TrustFile> : ravn::json::Strict {
  static constexpr std::string_view name = "TrustFile";
  static constexpr auto fields = std::tuple{field("keys", &TrustFile::keys)};
};
