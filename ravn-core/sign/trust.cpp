// The trust store: the publisher keys of the trust file, and the check of a signature.
#include "ravn-core/sign/sign.hpp"

namespace ravn {

CoreResult<TrustStore> TrustStore::parse(std::string_view text) {
  // The whole file is read before any key is looked at.
  auto file = json::read_document<TrustFile>(text);
  if (!file) return std::unexpected(CoreError::malformed("trust file: " + file.error().full()));

  TrustStore store;
  for (const TrustEntry& entry : file->keys) {
    auto key = decode_public_key(entry.public_key);
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->key_id != entry.key_id) {
      return std::unexpected(
          CoreError::invalid("trust file", "key_id " + entry.key_id + " does not match its key"));
    }
    // The same key listed twice collapses into one entry; the later one is kept.
    std::string id = key->key_id;
    store.keys_.insert_or_assign(std::move(id), std::move(*key));
  }
  return store;
}

CoreResult<std::string> TrustStore::verify(std::span<const std::uint8_t> document,
                                           const Signature& sig) const {
  if (sig.alg != "ed25519")
    return std::unexpected(CoreError::bad_signature("unsupported algorithm " + sig.alg));
  const auto it = keys_.find(sig.key_id);
  if (it == keys_.end()) return std::unexpected(CoreError(CoreError::UntrustedKey{sig.key_id}));
  const auto raw = base64_decode(sig.sig);
  if (!raw) return std::unexpected(CoreError::bad_signature("signature is not base64"));
  if (raw->size() != 64) return std::unexpected(CoreError::bad_signature("signature must be 64 bytes"));
  if (!ed25519_verify_strict(it->second.bytes, std::span<const std::uint8_t, 64>(raw->data(), 64),
                             document)) {
    return std::unexpected(CoreError::signature_mismatch());
  }
  return it->second.key_id;
}

CoreResult<std::string> TrustStore::verify(std::string_view document, const Signature& sig) const {
  return verify(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()),
      sig);
}

}  // namespace ravn
