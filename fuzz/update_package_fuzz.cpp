// Feeds arbitrary bytes to the self-update's package readers: the kind by the first
// bytes, the ZIP reader that takes the installer out of an archive, and the inflater on
// its own (the bytes as a raw DEFLATE stream). Checks: what comes out is never over the
// cap it was given.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "launcher/updater/package.hpp"

namespace {

using ravn::fuzz::check;

constexpr std::uint64_t kCap = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)ravn::launcher::package_kind(bytes);
  if (auto installer = ravn::launcher::extract_installer(bytes, kCap)) check(installer->bytes.size() <= kCap);
  for (std::uint64_t cap : {std::uint64_t{0}, std::uint64_t{64}, kCap}) {
    if (auto inflated = ravn::launcher::inflate_raw(bytes, cap)) check(inflated->size() <= cap);
  }
  return 0;
}
