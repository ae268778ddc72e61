// Feeds arbitrary bytes to the self-update's minisign readers and checks. The input is a
// key text and a signature text separated by the first newline (neither holds one: both
// are base64), so seeds made from a real key and a real signature of `kPackage` reach the
// signature checks and the signed version. Checks: a package passes only when the key
// decodes and the signature names the offered version.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "launcher/updater/minisign.hpp"

using ravn::fuzz::check;

constexpr std::string_view kPackage = ravn::fuzz::kSignedPackage;
constexpr std::string_view kVersion = ravn::fuzz::kSignedVersion;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ravn::launcher;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t newline = input.find('\n');
  const std::string_view key_text = input.substr(0, newline);
  const std::string_view signature_text =
      newline == std::string_view::npos ? std::string_view{} : input.substr(newline + 1);

  (void)decode_update_public_key(input);
  if (auto signature = decode_update_signature(input)) {
    (void)signed_version(signature->trusted_comment);
  }
  const auto key = decode_update_public_key(key_text);
  if (!key) return 0;
  if (auto signature = decode_update_signature(signature_text)) {
    if (auto comment = verify_minisign(*key, *signature, kPackage)) {
      const auto version = signed_version(*comment);
      const bool passes = verify_update_package(*key, signature_text, kPackage, kVersion).has_value();
      check(passes == (version && same_update_version(*version, kVersion)));
    }
  }
  return 0;
}
