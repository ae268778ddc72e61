#include "launcher/ui/assets/ui_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "ravn-core/fatal/fatal.hpp"

namespace ravn::ui_assets {

namespace detail {
// Defined by the generated table.
extern const Asset kTable[];
extern const std::size_t kTableSize;
}  // namespace detail

std::span<const Asset> all() { return {detail::kTable, detail::kTableSize}; }

const Asset& lookup(std::string_view request_path) {
  const std::size_t cut = request_path.find_first_of("?#");
  const std::string_view path = request_path.substr(0, cut);
  const auto table = all();
  const auto by_path = [](const Asset& a, std::string_view p) { return a.path < p; };
  auto it = std::lower_bound(table.begin(), table.end(), path, by_path);
  if (it != table.end() && it->path == path) return *it;
  it = std::lower_bound(table.begin(), table.end(), std::string_view{"/index.html"}, by_path);
  if (it == table.end() || it->path != "/index.html") fatal("the page set has no /index.html");
  return *it;
}

std::string decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    fatal("an embedded page file does not decompress");
  }
  return out;
}

}  // namespace ravn::ui_assets
