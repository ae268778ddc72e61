// Checking a launcher update package against the update key: minisign public keys and
// signatures, as the publisher's signing tool writes them.
//
//   auto key = decode_update_public_key(kBuiltInKeyText);          // base64 of the key file
//   auto ok = verify_update_package(*key, offer.signature, package_bytes, offer.version);
//   if (!ok) return update_error(ok.error());                       // the text goes to the log
//
// Forms (every base64 here is standard base64 with padding):
// - Key text: base64 of a public-key file: an "untrusted comment:" line, then a line with the
//   base64 of 42 bytes: the algorithm "Ed", the 8-byte key id, the 32-byte Ed25519 key.
// - Signature text: base64 of a signature file: an "untrusted comment:" line; a line with
//   the base64 of 74 bytes: the algorithm ("Ed": the package bytes are signed; "ED": their
//   BLAKE2b-512 digest is), the key id, the 64-byte signature; a "trusted comment: " line;
//   a line with the base64 of the 64-byte global signature over the signature bytes
//   followed by the trusted comment's text.
//
// Checks, in this order (each failure names what failed): algorithm "Ed" or "ED"; the
// signature's key id is the key's; the package signature; the global signature with the
// same key; only then the version from the trusted comment (its first TAB-separated field
// that begins with "version:") must equal the offered one. Without the global signature an
// older, validly signed package could be offered under a forged newer version.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ravn::launcher {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};  // "Ed" or "ED" once checked
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key text (base64 of the key file). Failures: "no update key was built into this
// program" (empty text), "update key is not base64: {reason}",
// "update key file has no key line", "update key is not base64: ..." for the key line,
// "update key has the wrong length", "update key algorithm is not Ed25519".
std::expected<MinisignPublicKey, std::string> decode_update_public_key(std::string_view text);

// The signature text (base64 of the signature file). Failures: "update signature is not
// base64: {reason}", "update signature file is incomplete", "update signature line is not
// base64", "update signature has the wrong length", "update signature has no trusted
// comment", "update global signature is not base64", "update global signature has the
// wrong length".
std::expected<MinisignSignature, std::string> decode_update_signature(std::string_view text);

// The checks of the header, up to and excluding the version. Returns the trusted comment.
// Failures: "unsupported signature algorithm", "signature key id does not match the update
// key", "package signature does not verify", "trusted comment signature does not verify".
std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature,
                                                        std::string_view data);

// The text after "version:" in the first TAB-separated field of `trusted_comment` that
// begins with it; none without such a field.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// Leading "v" characters dropped from both; equal as semantic versions when both parse,
// else equal as texts.
bool same_update_version(std::string_view a, std::string_view b);

// Every check of the header. Failures: those of decode_update_signature and verify_minisign,
// "signed version missing from the trusted comment", "signed version {s} does not match the
// offered version {o}".
std::expected<void, std::string> verify_update_package(const MinisignPublicKey& key,
                                                       std::string_view signature_text,
                                                       std::string_view package,
                                                       std::string_view offered_version);

}  // namespace ravn::launcher
