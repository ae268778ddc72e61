// Feeds arbitrary bytes to the strict base64 decoder, the public-key decoder, the trust
// file reader and the signature file reader, and checks what must hold for any input:
// - a text the decoder accepts is exactly what the encoder writes for its bytes (one
//   accepted text per byte sequence), and every encoder output decodes back;
// - a refused text gets one of the decoder's four messages;
// - a decoded public key is 32 bytes whose id is derived from them;
// - a store parsed from any file holds only keys filed under their own id.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "ravn-core/sign/sign.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::span<const std::uint8_t> bytes(data, size);

  if (const auto decoded = ravn::base64_decode(text)) {
    check(ravn::base64_encode(*decoded) == text);
  } else {
    const std::string& m = decoded.error();
    check(starts_with(m, "Invalid symbol ") || starts_with(m, "Invalid input length: ") ||
          starts_with(m, "Invalid last symbol ") || m == "Invalid padding");
  }
  const auto round = ravn::base64_decode(ravn::base64_encode(bytes));
  check(round.has_value() && std::equal(round->begin(), round->end(), bytes.begin(), bytes.end()));

  if (const auto key = ravn::decode_public_key(text)) {
    check(key->key_id == ravn::key_id_for(key->bytes));
  }
  if (size == 32) {
    if (const auto key = ravn::TrustedKey::from_bytes(std::span<const std::uint8_t, 32>(data, 32))) {
      check(key->key_id.size() == 16);
    }
  }

  if (const auto store = ravn::TrustStore::parse(text)) {
    for (const auto& [id, key] : store->keys()) check(id == key.key_id && id == ravn::key_id_for(key.bytes));
  }
  if (const auto sig = ravn::Signature::from_json(text)) {
    const auto again = ravn::Signature::from_json(sig->to_json());
    check(again.has_value() && *again == *sig);
  }
  return 0;
}
