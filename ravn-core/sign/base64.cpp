// Strict standard base64 (RFC 4648 section 4 alphabet, padding required, surplus bits
// zero, nothing else allowed). Each byte sequence has exactly one accepted encoding.
//
// Error precedence, which users see in messages:
// - a text whose length leaves one symbol over and whose last byte is neither a symbol nor
//   "=" reports that last byte (a valid text followed by one line break names the break);
// - otherwise the first bad byte in text order; a "=" outside the final group counts as a
//   bad byte, and a "=" followed later by anything else is reported at the first "=";
// - then a final group of one symbol ("Invalid input length"), missing or surplus padding
//   ("Invalid padding"), and non-zero surplus bits ("Invalid last symbol").
#include <fmt/format.h>

#include <array>
#include <cstring>

#include "ravn-core/sign/sign.hpp"

namespace ravn {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

std::string invalid_symbol(unsigned char byte, std::size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(byte), offset);
}

// The offset of the first byte of a group of four that is not a symbol.
std::size_t first_bad_in_group(const unsigned char* g) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (kDecode[g[i]] == kInvalid) return i;
  }
  return 4;
}

}  // namespace

Base64Result base64_decode(std::string_view text) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const std::size_t rem = n % 4;

  if (rem == 1 && in[n - 1] != kPad && kDecode[in[n - 1]] == kInvalid) {
    return std::unexpected(invalid_symbol(in[n - 1], n - 1));
  }

  // Every group but the last holds four symbols; the last group (which may be complete)
  // is the only place padding may stand and is decoded on its own below.
  std::size_t body = n - rem;
  if (rem == 0) body = body >= 4 ? body - 4 : 0;

  Bytes out;
  out.resize(body / 4 * 3 + 3);
  std::uint8_t* o = out.data();

  for (std::size_t i = 0; i < body; i += 4) {
    const std::uint32_t a = kDecode[in[i]];
    const std::uint32_t b = kDecode[in[i + 1]];
    const std::uint32_t c = kDecode[in[i + 2]];
    const std::uint32_t d = kDecode[in[i + 3]];
    if (((a | b | c | d) & 0x80u) != 0) {
      const std::size_t k = first_bad_in_group(in + i);
      return std::unexpected(invalid_symbol(in[i + k], i + k));
    }
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
  }

  // The last group: up to four bytes from `body` on.
  std::uint32_t morsels[4] = {0, 0, 0, 0};
  std::size_t symbols = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  unsigned char last_symbol = 0;
  for (std::size_t i = body; i < n; ++i) {
    const unsigned char byte = in[i];
    const std::size_t index = i - body;
    if (byte == kPad) {
      // Padding may only follow two or three symbols.
      if (index < 2) return std::unexpected(invalid_symbol(byte, i));
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    if (pads > 0) return std::unexpected(invalid_symbol(kPad, first_pad));
    const std::uint8_t m = kDecode[byte];
    if (m == kInvalid) return std::unexpected(invalid_symbol(byte, i));
    last_symbol = byte;
    morsels[symbols++] = m;
  }

  if (n != 0 && symbols < 2) return std::unexpected(fmt::format("Invalid input length: {}", n));
  if ((symbols + pads) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

  const std::size_t tail_bytes = symbols * 6 / 8;
  const std::uint32_t tail = (morsels[0] << 26) | (morsels[1] << 20) | (morsels[2] << 14) | (morsels[3] << 8);
  const std::uint32_t surplus = tail_bytes == 0 ? tail : (tail & (~std::uint32_t{0} >> (tail_bytes * 8)));
  if (surplus != 0) {
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       static_cast<unsigned>(last_symbol), body + symbols - 1));
  }
  for (std::size_t k = 0; k < tail_bytes; ++k) *o++ = static_cast<std::uint8_t>(tail >> (24 - 8 * k));

  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  std::string out;
  out.resize((n + 2) / 3 * 4);
  char* o = out.data();
  const std::uint8_t* in = bytes.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
    o += 4;
  }
  if (n - i == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kPad;
    o[3] = kPad;
  } else if (n - i == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    o[0] = kAlphabet[(v >> 18) & 63];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kPad;
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  return base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace ravn
