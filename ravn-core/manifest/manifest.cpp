#include "ravn-core/manifest/manifest.hpp"

#include <fmt/format.h>

#include "ravn-core/validate/validate.hpp"

namespace ravn {

namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// verify_manifest with the digest of the bytes already known (the pointer check computes
// it first; it is the digest of the very same bytes). When `owned` holds the bytes, they
// move into the result; otherwise the result gets a copy.
CoreResult<VerifiedManifest> verify(std::span<const std::uint8_t> bytes, const Signature& sig,
                                    const TrustStore& trust, const ExpectedIdentity& expected,
                                    std::optional<Sha256Hex> digest, Bytes* owned) {
  if (bytes.size() > MAX_DOCUMENT_SIZE) return std::unexpected(CoreError::malformed("document too large"));

  auto key_id = trust.verify(bytes, sig);
  if (!key_id) return std::unexpected(std::move(key_id.error()));

  auto manifest = read_release_manifest(as_text(bytes));
  if (!manifest) return std::unexpected(CoreError::malformed(manifest.error().full()));

  if (auto valid = validate(*manifest); !valid) return std::unexpected(std::move(valid.error()));

  if (manifest->game_id != expected.game_id)
    return std::unexpected(CoreError::Mismatch{"game " + expected.game_id, "game " + manifest->game_id});
  if (expected.channel)
    return std::unexpected(CoreError::Mismatch{"channel " + *expected.channel, "channel -"});

  if (!digest) digest = sha256_of(bytes);
  return VerifiedManifest{std::move(*manifest), std::move(*digest), std::move(*key_id),
                          owned ? std::move(*owned) : Bytes(bytes.begin(), bytes.end())};
}

CoreResult<VerifiedManifest> for_pointer(std::span<const std::uint8_t> bytes, const Signature& sig,
                                         const TrustStore& trust, std::string_view expected_game_id,
                                         std::string_view expected_build_id, const Sha256Hex& expected_sha256,
                                         std::optional<std::uint64_t> expected_size, Bytes* owned) {
  if (expected_size && bytes.size() != *expected_size)
    return std::unexpected(CoreError::Mismatch{fmt::format("manifest size {}", *expected_size),
                                               fmt::format("{}", bytes.size())});

  Sha256Hex digest = sha256_of(bytes);
  if (digest != expected_sha256)
    return std::unexpected(
        CoreError::Mismatch{"manifest " + expected_sha256.short_form(), digest.short_form()});

  auto verified = verify(bytes, sig, trust, ExpectedIdentity{std::string(expected_game_id), std::nullopt},
                         std::move(digest), owned);
  if (!verified) return verified;

  if (verified->manifest.build_id != expected_build_id)
    return std::unexpected(CoreError::Mismatch{fmt::format("build {}", expected_build_id),
                                               "build " + verified->manifest.build_id});
  return verified;
}

}  // namespace

CoreResult<VerifiedManifest> verify_manifest(std::span<const std::uint8_t> bytes, const Signature& sig,
                                             const TrustStore& trust, const ExpectedIdentity& expected) {
  return verify(bytes, sig, trust, expected, std::nullopt, nullptr);
}

CoreResult<VerifiedManifest> verify_manifest(std::string_view bytes, const Signature& sig,
                                             const TrustStore& trust, const ExpectedIdentity& expected) {
  return verify(as_bytes(bytes), sig, trust, expected, std::nullopt, nullptr);
}

CoreResult<VerifiedManifest> verify_manifest(Bytes&& bytes, const Signature& sig, const TrustStore& trust,
                                             const ExpectedIdentity& expected) {
  return verify(bytes, sig, trust, expected, std::nullopt, &bytes);
}

CoreResult<VerifiedManifest> verify_manifest_for_pointer(std::span<const std::uint8_t> bytes,
                                                         const Signature& sig, const TrustStore& trust,
                                                         std::string_view expected_game_id,
                                                         std::string_view expected_build_id,
                                                         const Sha256Hex& expected_sha256,
                                                         std::optional<std::uint64_t> expected_size) {
  return for_pointer(bytes, sig, trust, expected_game_id, expected_build_id, expected_sha256, expected_size,
                     nullptr);
}

CoreResult<VerifiedManifest> verify_manifest_for_pointer(std::string_view bytes, const Signature& sig,
                                                         const TrustStore& trust,
                                                         std::string_view expected_game_id,
                                                         std::string_view expected_build_id,
                                                         const Sha256Hex& expected_sha256,
                                                         std::optional<std::uint64_t> expected_size) {
  return for_pointer(as_bytes(bytes), sig, trust, expected_game_id, expected_build_id, expected_sha256,
                     expected_size, nullptr);
}

CoreResult<VerifiedManifest> verify_manifest_for_pointer(Bytes&& bytes, const Signature& sig,
                                                         const TrustStore& trust,
                                                         std::string_view expected_game_id,
                                                         std::string_view expected_build_id,
                                                         const Sha256Hex& expected_sha256,
                                                         std::optional<std::uint64_t> expected_size) {
  return for_pointer(bytes, sig, trust, expected_game_id, expected_build_id, expected_sha256, expected_size,
                     &bytes);
}

}  // namespace ravn
