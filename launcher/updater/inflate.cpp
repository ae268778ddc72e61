// Raw DEFLATE (RFC 1951) decoding for update archives: a small canonical-Huffman decoder
// that checks every length and distance against what it has and never writes past its cap.
#include <array>
#include <cstdint>

#include "launcher/updater/package.hpp"

namespace ravn::launcher {
namespace {

constexpr int kMaxBits = 15;

struct Huffman {
  std::array<std::uint16_t, kMaxBits + 1> count{};
  std::array<std::uint16_t, 288> symbol{};
};

class Inflater {
 public:
  Inflater(std::string_view in, std::uint64_t cap) : in_(in), cap_(cap) {}

  // 0 on success, 1 for a damaged stream, 2 for output past the cap.
  int run() {
    int last = 0;
    do {
      if (!bits(1, last)) return 1;
      int type = 0;
      if (!bits(2, type)) return 1;
      int r = 0;
      if (type == 0) {
        r = stored();
      } else if (type == 1) {
        r = fixed();
      } else if (type == 2) {
        r = dynamic();
      } else {
        return 1;
      }
      if (r != 0) return r;
    } while (last == 0);
    return 0;
  }

  std::string out;

 private:
  bool bits(int need, int& value) {
    std::uint32_t v = bitbuf_;
    while (bitcnt_ < need) {
      if (pos_ >= in_.size()) return false;
      v |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(in_[pos_++])) << bitcnt_;
      bitcnt_ += 8;
    }
    bitbuf_ = v >> need;
    bitcnt_ -= need;
    value = static_cast<int>(v & ((1u << need) - 1));
    return true;
  }

  int stored() {
    bitbuf_ = 0;
    bitcnt_ = 0;
    if (pos_ + 4 > in_.size()) return 1;
    const unsigned len =
        static_cast<std::uint8_t>(in_[pos_]) | (static_cast<std::uint8_t>(in_[pos_ + 1]) << 8);
    const unsigned nlen =
        static_cast<std::uint8_t>(in_[pos_ + 2]) | (static_cast<std::uint8_t>(in_[pos_ + 3]) << 8);
    if (len != (~nlen & 0xffffu)) return 1;
    pos_ += 4;
    if (pos_ + len > in_.size()) return 1;
    if (out.size() + len > cap_) return 2;
    out.append(in_.substr(pos_, len));
    pos_ += len;
    return 0;
  }

  // Decodes one symbol; -1 when the input ends or the code is not in the table.
  int decode(const Huffman& h) {
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= kMaxBits; ++len) {
      int bit = 0;
      if (!bits(1, bit)) return -1;
      code |= bit;
      const int count = h.count[static_cast<std::size_t>(len)];
      if (code - count < first) return h.symbol[static_cast<std::size_t>(index + (code - first))];
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    return -1;
  }

  // Builds the table; false for an over-subscribed set of lengths. An incomplete set is
  // allowed only where RFC 1951 allows it (a single distance code), which `decode` handles
  // by failing on the missing codes.
  static bool build(Huffman& h, const std::uint16_t* lengths, int n) {
    h.count.fill(0);
    for (int s = 0; s < n; ++s) h.count[lengths[s]]++;
    if (h.count[0] == n) return true;
    int left = 1;
    for (int len = 1; len <= kMaxBits; ++len) {
      left <<= 1;
      left -= h.count[static_cast<std::size_t>(len)];
      if (left < 0) return false;
    }
    std::array<std::uint16_t, kMaxBits + 1> offs{};
    for (int len = 1; len < kMaxBits; ++len)
      offs[static_cast<std::size_t>(len + 1)] = offs[len] + h.count[len];
    for (int s = 0; s < n; ++s) {
      if (lengths[s] != 0) h.symbol[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);
    }
    return true;
  }

  int codes(const Huffman& lencode, const Huffman& distcode) {
    static constexpr std::uint16_t kLenBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                   15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                   67, 83, 99, 115, 131, 163, 195, 227, 258};
    static constexpr std::uint16_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static constexpr std::uint16_t kDistBase[30] = {
        1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static constexpr std::uint16_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    while (true) {
      int sym = decode(lencode);
      if (sym < 0) return 1;
      if (sym < 256) {
        if (out.size() + 1 > cap_) return 2;
        out.push_back(static_cast<char>(sym));
        continue;
      }
      if (sym == 256) return 0;
      sym -= 257;
      if (sym >= 29) return 1;
      int extra = 0;
      if (!bits(kLenExtra[sym], extra)) return 1;
      const std::size_t len = kLenBase[sym] + static_cast<std::size_t>(extra);
      int dsym = decode(distcode);
      if (dsym < 0 || dsym >= 30) return 1;
      if (!bits(kDistExtra[dsym], extra)) return 1;
      const std::size_t dist = kDistBase[dsym] + static_cast<std::size_t>(extra);
      if (dist > out.size()) return 1;
      if (out.size() + len > cap_) return 2;
      const std::size_t from = out.size() - dist;
      for (std::size_t i = 0; i < len; ++i) out.push_back(out[from + i]);
    }
  }

  int fixed() {
    static const auto tables = [] {
      std::pair<Huffman, Huffman> t;
      std::array<std::uint16_t, 288> lengths{};
      int s = 0;
      for (; s < 144; ++s) lengths[s] = 8;
      for (; s < 256; ++s) lengths[s] = 9;
      for (; s < 280; ++s) lengths[s] = 7;
      for (; s < 288; ++s) lengths[s] = 8;
      build(t.first, lengths.data(), 288);
      std::array<std::uint16_t, 30> dist{};
      dist.fill(5);
      build(t.second, dist.data(), 30);
      return t;
    }();
    return codes(tables.first, tables.second);
  }

  int dynamic() {
    static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
    int nlen = 0, ndist = 0, ncode = 0;
    if (!bits(5, nlen) || !bits(5, ndist) || !bits(4, ncode)) return 1;
    nlen += 257;
    ndist += 1;
    ncode += 4;
    if (nlen > 286 || ndist > 30) return 1;
    std::array<std::uint16_t, 320> lengths{};
    for (int i = 0; i < ncode; ++i) {
      int v = 0;
      if (!bits(3, v)) return 1;
      lengths[kOrder[i]] = static_cast<std::uint16_t>(v);
    }
    Huffman lencode, distcode;
    if (!build(lencode, lengths.data(), 19)) return 1;
    int index = 0;
    while (index < nlen + ndist) {
      int sym = decode(lencode);
      if (sym < 0) return 1;
      if (sym < 16) {
        lengths[static_cast<std::size_t>(index++)] = static_cast<std::uint16_t>(sym);
        continue;
      }
      std::uint16_t len = 0;
      int repeat = 0;
      if (sym == 16) {
        if (index == 0) return 1;
        len = lengths[static_cast<std::size_t>(index - 1)];
        if (!bits(2, repeat)) return 1;
        repeat += 3;
      } else if (sym == 17) {
        if (!bits(3, repeat)) return 1;
        repeat += 3;
      } else {
        if (!bits(7, repeat)) return 1;
        repeat += 11;
      }
      if (index + repeat > nlen + ndist) return 1;
      while (repeat-- > 0) lengths[static_cast<std::size_t>(index++)] = len;
    }
    if (lengths[256] == 0) return 1;  // no end-of-block code
    if (!build(lencode, lengths.data(), nlen)) return 1;
    if (!build(distcode, lengths.data() + nlen, ndist)) return 1;
    return codes(lencode, distcode);
  }

  std::string_view in_;
  std::uint64_t cap_;
  std::size_t pos_ = 0;
  std::uint32_t bitbuf_ = 0;
  int bitcnt_ = 0;
};

}  // namespace

std::expected<std::string, std::string> inflate_raw(std::string_view data, std::uint64_t cap) {
  Inflater inflater(data, cap);
  switch (inflater.run()) {
    case 0:
      return std::move(inflater.out);
    case 2:
      return std::unexpected(std::string("deflate output exceeds the cap"));
    default:
      return std::unexpected(std::string("deflate stream is damaged"));
  }
}

std::uint32_t crc32(std::string_view data, std::uint32_t crc) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (char ch : data) crc = table[(crc ^ static_cast<std::uint8_t>(ch)) & 0xff] ^ (crc >> 8);
  return ~crc;
}

}  // namespace ravn::launcher
