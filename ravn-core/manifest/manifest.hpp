// Release manifest verification: the checks a manifest's bytes pass before the launcher
// believes anything about a build.
//
// Cheap checks run first: against a pointer document the byte count and the digest are
// compared before any signature work, and a document over MAX_DOCUMENT_SIZE is refused
// before its signature is verified. Nothing of the manifest is read before its signature
// has verified. The verified bytes are kept exactly as received; a manifest is never
// written back from its record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ravn-core/documents/documents.hpp"
#include "ravn-core/error/core_error.hpp"
#include "ravn-core/hash/hash.hpp"
#include "ravn-core/sign/sign.hpp"

namespace ravn {

// The largest signed document accepted (64 MiB): larger ones are refused before their
// signature is verified. Counts bytes.
inline constexpr std::size_t MAX_DOCUMENT_SIZE = 67'108'864;

// An accepted release manifest.
struct VerifiedManifest {
  ReleaseManifest manifest;  // read and validated, of the expected title
  Sha256Hex sha256;          // digest of exactly `bytes`
  std::string key_id;        // the trusted key the signature verified under
  Bytes bytes;               // the exact bytes that were signed, hashed and read

  friend bool operator==(const VerifiedManifest&, const VerifiedManifest&) = default;
};

// Who the manifest must belong to. A release manifest names no channel, so an expected
// channel is never met.
struct ExpectedIdentity {
  std::string game_id;
  std::optional<std::string> channel;
};

// Checks the bytes on their own, in order: size cap (Malformed "document too large"),
// signature (TrustStore::verify's error), reading (Malformed with the reader's message and
// position), validation (the validator's error), game id (Mismatch "game {}" / "game {}"),
// expected channel (Mismatch "channel {}" / "channel -").
CoreResult<VerifiedManifest> verify_manifest(std::span<const std::uint8_t> bytes, const Signature& sig,
                                             const TrustStore& trust, const ExpectedIdentity& expected);
CoreResult<VerifiedManifest> verify_manifest(std::string_view bytes, const Signature& sig,
                                             const TrustStore& trust, const ExpectedIdentity& expected);

// Checks the bytes against what a pointer document says of them, in order: the byte count
// when `expected_size` is given (Mismatch "manifest size {n}" / "{count}"), the digest
// (Mismatch "manifest sha256:{12}" / "sha256:{12}"), then verify_manifest with the game id
// and no channel, then the build id (Mismatch "build {}" / "build {}").
CoreResult<VerifiedManifest> verify_manifest_for_pointer(std::span<const std::uint8_t> bytes,
                                                         const Signature& sig, const TrustStore& trust,
                                                         std::string_view expected_game_id,
                                                         std::string_view expected_build_id,
                                                         const Sha256Hex& expected_sha256,
                                                         std::optional<std::uint64_t> expected_size);
CoreResult<VerifiedManifest> verify_manifest_for_pointer(std::string_view bytes, const Signature& sig,
                                                         const TrustStore& trust,
                                                         std::string_view expected_game_id,
                                                         std::string_view expected_build_id,
                                                         const Sha256Hex& expected_sha256,
                                                         std::optional<std::uint64_t> expected_size);

// The same checks taking ownership of the bytes: on success they move into the result
// instead of being copied (the bytes of a decoded envelope need not exist twice).
CoreResult<VerifiedManifest> verify_manifest(Bytes&& bytes, const Signature& sig, const TrustStore& trust,
                                             const ExpectedIdentity& expected);
CoreResult<VerifiedManifest> verify_manifest_for_pointer(Bytes&& bytes, const Signature& sig,
                                                         const TrustStore& trust,
                                                         std::string_view expected_game_id,
                                                         std::string_view expected_build_id,
                                                         const Sha256Hex& expected_sha256,
                                                         std::optional<std::uint64_t> expected_size);

}  // namespace ravn
