#include "launcher/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "ravn-core/fatal/fatal.hpp"
#include "ravn-core/semver/semver.hpp"
#include "ravn-core/sign/sign.hpp"

namespace ravn::launcher {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// The lines of a small text file; a final line break does not start another line, and a
// carriage return before a line feed is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& out, const Bytes& bytes, std::size_t from) {
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), N, out.begin());
}

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) fatal("libsodium initialisation");
}

std::string_view strip_v(std::string_view s) {
  while (s.starts_with('v')) s.remove_prefix(1);
  return s;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> decode_update_public_key(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("no update key was built into this program"));
  auto file = base64_decode(text);
  if (!file) return std::unexpected("update key is not base64: " + file.error());
  auto lines = lines_of(as_text(*file));
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected(std::string("update key file has no key line"));
  auto raw = base64_decode(lines[1]);
  if (!raw) return std::unexpected("update key is not base64: " + raw.error());
  if (raw->size() != 42) return std::unexpected(std::string("update key has the wrong length"));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected(std::string("update key algorithm is not Ed25519"));
  MinisignPublicKey key;
  copy_into(key.key_id, *raw, 2);
  copy_into(key.key, *raw, 10);
  return key;
}

std::expected<MinisignSignature, std::string> decode_update_signature(std::string_view text) {
  auto file = base64_decode(text);
  if (!file) return std::unexpected("update signature is not base64: " + file.error());
  auto lines = lines_of(as_text(*file));
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix))
    return std::unexpected(std::string("update signature file is incomplete"));
  auto raw = base64_decode(lines[1]);
  if (!raw) return std::unexpected(std::string("update signature line is not base64"));
  if (raw->size() != 74) return std::unexpected(std::string("update signature has the wrong length"));
  if (!lines[2].starts_with(kTrustedPrefix))
    return std::unexpected(std::string("update signature has no trusted comment"));
  auto global = base64_decode(lines[3]);
  if (!global) return std::unexpected(std::string("update global signature is not base64"));
  if (global->size() != 64)
    return std::unexpected(std::string("update global signature has the wrong length"));
  MinisignSignature sig;
  copy_into(sig.algorithm, *raw, 0);
  copy_into(sig.key_id, *raw, 2);
  copy_into(sig.signature, *raw, 10);
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  copy_into(sig.global_signature, *global, 0);
  return sig;
}

std::expected<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                        const MinisignSignature& signature,
                                                        std::string_view data) {
  const bool legacy = signature.algorithm[0] == 'E' && signature.algorithm[1] == 'd';
  const bool prehashed = signature.algorithm[0] == 'E' && signature.algorithm[1] == 'D';
  if (!legacy && !prehashed) return std::unexpected(std::string("unsupported signature algorithm"));
  if (signature.key_id != key.key_id)
    return std::unexpected(std::string("signature key id does not match the update key"));

  std::span<const std::uint8_t> message(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  if (prehashed) {
    ensure_sodium();
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    message = digest;
  }
  if (!ed25519_verify_strict(key.key, signature.signature, message))
    return std::unexpected(std::string("package signature does not verify"));

  std::vector<std::uint8_t> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (!ed25519_verify_strict(key.key, signature.global_signature, signed_comment))
    return std::unexpected(std::string("trusted comment signature does not verify"));
  return signature.trusted_comment;
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  static constexpr std::string_view kField = "version:";
  while (true) {
    const std::size_t tab = trusted_comment.find('\t');
    const std::string_view field = trusted_comment.substr(0, tab);
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    trusted_comment.remove_prefix(tab + 1);
  }
}

bool same_update_version(std::string_view a, std::string_view b) {
  a = strip_v(a);
  b = strip_v(b);
  auto va = Version::parse(a);
  auto vb = Version::parse(b);
  if (va && vb) return *va == *vb;
  return a == b;
}

std::expected<void, std::string> verify_update_package(const MinisignPublicKey& key,
                                                       std::string_view signature_text,
                                                       std::string_view package,
                                                       std::string_view offered_version) {
  auto signature = decode_update_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  auto comment = verify_minisign(key, *signature, package);
  if (!comment) return std::unexpected(comment.error());
  auto version = signed_version(*comment);
  if (!version) return std::unexpected(std::string("signed version missing from the trusted comment"));
  if (!same_update_version(*version, offered_version))
    return std::unexpected("signed version " + *version + " does not match the offered version " +
                           std::string(offered_version));
  return {};
}

}  // namespace ravn::launcher
