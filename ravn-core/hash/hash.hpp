// SHA-256 digests and their one text form: 64 lowercase hexadecimal characters.
//
// `sha256_hex` hashes bytes already in memory; `Sha256State` is a running computation fed
// chunk by chunk (files, downloads) and finished with `sha256_finish_hex`. `Sha256Hex` is
// a digest text whose form has been checked, as document records and state files carry it.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "ravn-core/error/core_error.hpp"
#include "ravn-core/json/json.hpp"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace ravn {

// Two characters per byte from "0123456789abcdef", high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

class Sha256State;

// A digest text known to be exactly 64 characters of 0-9 and a-f. Held inline, without an
// allocation: a manifest's file list holds one per file.
class Sha256Hex {
 public:
  static constexpr std::size_t kLength = 64;

  // 64 zeros: a placeholder for records that are filled in afterwards.
  Sha256Hex() { text_.fill('0'); }

  // Accepts exactly 64 bytes of 0-9 and a-f: no trimming, case folding or prefix.
  static CoreResult<Sha256Hex> parse(std::string_view text);
  // True when `text` has the digest text form.
  static bool is_digest_text(std::string_view text);

  // The digest text as a new string; view() gives it without a copy.
  std::string str() const { return std::string(view()); }
  std::string_view view() const { return {text_.data(), text_.size()}; }
  // "sha256:" and the first 12 characters: for messages only, never parsed back.
  std::string short_form() const;

  friend bool operator==(const Sha256Hex&, const Sha256Hex&) = default;
  friend std::strong_ordering operator<=>(const Sha256Hex&, const Sha256Hex&) = default;
  friend bool operator==(const Sha256Hex& a, std::string_view b) { return a.view() == b; }
  // The display of a digest is its short form.
  friend std::ostream& operator<<(std::ostream& os, const Sha256Hex& h) { return os << h.short_form(); }

 private:
  friend Sha256Hex sha256_finish(Sha256State&& state);
  friend Sha256Hex sha256_of(std::span<const std::uint8_t> bytes);
  // `text` must have the digest text form.
  explicit Sha256Hex(std::string_view text) { text.copy(text_.data(), kLength); }
  std::array<char, kLength> text_;
};

// A running SHA-256 computation. Move-only; a moved-from state may only be destroyed or
// assigned to. Creating one allocates one small context and looks nothing up.
class Sha256State {
 public:
  Sha256State();
  ~Sha256State();
  Sha256State(Sha256State&& other) noexcept;
  Sha256State& operator=(Sha256State&& other) noexcept;
  Sha256State(const Sha256State&) = delete;
  Sha256State& operator=(const Sha256State&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // An independent copy of the computation so far.
  Sha256State clone() const;

  // Completes the computation; the state is consumed.
  friend std::string sha256_finish_hex(Sha256State&& state);
  friend Sha256Hex sha256_finish(Sha256State&& state);

 private:
  struct NoInit {};
  explicit Sha256State(NoInit) noexcept {}
  evp_md_ctx_st* ctx_ = nullptr;
};

std::string sha256_finish_hex(Sha256State&& state);
Sha256Hex sha256_finish(Sha256State&& state);

// The digest text of `bytes` (any length, also empty).
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);
// The same digest as a `Sha256Hex`.
Sha256Hex sha256_of(std::span<const std::uint8_t> bytes);
Sha256Hex sha256_of(std::string_view bytes);

// ---------------------------------------------------------------------------------------
// Hashing a stream (a file, for the layers that do I/O)
//
// The one loop that reads something through SHA-256. This layer does no I/O itself: the
// caller hands in `read`, called as `read(std::span<std::uint8_t> block)`, which fills the
// start of the block and returns a `std::expected<std::size_t, E>` of its own error type:
// the count it filled (0 at the end) or its failure, which ends the hashing and is
// returned unchanged. The block is 1 MiB, allocated once per thread and reused without
// being cleared, so `read` must not rely on what the block held before it filled it (a
// `read` that itself hashes a stream gets a block of its own).
//
//   auto digest = sha256_of_stream([&](std::span<std::uint8_t> block) {
//     return file.read(block.data(), block.size());   // IoResult<std::size_t>
//   });                                                 // expected<StreamDigest, IoError>

inline constexpr std::size_t kStreamHashBlock = 1024 * 1024;

// The block of one stream loop: this thread's spare block when it has one, else a new one;
// given back as the thread's spare at the end. Holding it takes it out of reach of a loop
// nested inside `read`.
class StreamHashBlock {
 public:
  StreamHashBlock();
  ~StreamHashBlock();
  StreamHashBlock(const StreamHashBlock&) = delete;
  StreamHashBlock& operator=(const StreamHashBlock&) = delete;

  std::span<std::uint8_t> span() const noexcept { return {data_.get(), kStreamHashBlock}; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
};

template <class Read>
using StreamReadError = typename std::invoke_result_t<Read&, std::span<std::uint8_t>>::error_type;

// Feeds every byte `read` hands over into `state`; the count of bytes fed.
template <class Read>
std::expected<std::uint64_t, StreamReadError<Read>> sha256_update_stream(Sha256State& state, Read&& read) {
  const StreamHashBlock held;
  const std::span<std::uint8_t> block = held.span();
  std::uint64_t total = 0;
  while (true) {
    auto n = read(block);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return total;
    state.update(std::span<const std::uint8_t>(block.data(), *n));
    total += *n;
  }
}

// The digest and length of a whole stream.
struct StreamDigest {
  Sha256Hex sha256;
  std::uint64_t size = 0;
  friend bool operator==(const StreamDigest&, const StreamDigest&) = default;
};

template <class Read>
std::expected<StreamDigest, StreamReadError<Read>> sha256_of_stream(Read&& read) {
  Sha256State state;
  auto size = sha256_update_stream(state, std::forward<Read>(read));
  if (!size) return std::unexpected(std::move(size.error()));
  return StreamDigest{sha256_finish(std::move(state)), *size};
}

// JSON: the plain string of the 64 characters.
void to_json(nlohmann::ordered_json& j, const Sha256Hex& h);
void to_json(nlohmann::json& j, const Sha256Hex& h);

}  // namespace ravn

// Reading a digest from JSON: a JSON string of the digest text form. Another string fails
// with "invalid sha256: expected 64 lowercase hex characters"; another JSON type with the
// reader's type error.
template <>
struct ravn::json::Value<ravn::Sha256Hex> {
  static bool read(Reader& r, Sha256Hex& out);
};

template <>
struct std::hash<ravn::Sha256Hex> {
  std::size_t operator()(const ravn::Sha256Hex& h) const noexcept {
    return std::hash<std::string_view>{}(h.view());
  }
};
