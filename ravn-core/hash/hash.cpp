#include "ravn-core/hash/hash.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <utility>

#include "ravn-core/fatal/fatal.hpp"

namespace ravn {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::size_t kDigestBytes = 32;

// The SHA-256 implementation is looked up once; every context starts from it without a
// provider search. OpenSSL picks the CPU's SHA instructions where there are any.
const EVP_MD* sha256_md() {
  static const EVP_MD* md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // Without SHA-256 no digest can be computed or compared: nothing sensible remains.
    if (fetched == nullptr) fatal("OpenSSL SHA-256");
    return fetched;
  }();
  return md;
}

// OpenSSL only fails here on allocation failure or a broken provider, neither of which a
// caller could handle; they end the program like any other allocation failure.
void check(int ok) {
  if (ok != 1) fatal("OpenSSL SHA-256");
}

std::string hex_of_digest(const unsigned char* digest) {
  return hex_lower(std::span<const std::uint8_t>(digest, kDigestBytes));
}

std::string digest_hex(const void* data, std::size_t size) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  check(EVP_Digest(data, size, out.data(), &n, sha256_md(), nullptr));
  return hex_of_digest(out.data());
}

}  // namespace

namespace {
// One block per thread serves every file its thread hashes: allocating and clearing 1 MiB
// per file costs more than hashing a small file.
thread_local std::unique_ptr<std::uint8_t[]> t_spare_block;
}  // namespace

StreamHashBlock::StreamHashBlock()
    : data_(t_spare_block ? std::move(t_spare_block)
                          : std::make_unique_for_overwrite<std::uint8_t[]>(kStreamHashBlock)) {}

StreamHashBlock::~StreamHashBlock() {
  if (!t_spare_block) t_spare_block = std::move(data_);
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  return hex_lower(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool Sha256Hex::is_digest_text(std::string_view text) {
  static constexpr std::array<bool, 256> kHexLower = [] {
    std::array<bool, 256> t{};
    for (char c : std::string_view(kHexDigits)) t[static_cast<unsigned char>(c)] = true;
    return t;
  }();
  if (text.size() != kLength) return false;
  // No early exit: a manifest holds many digests and nearly all of them are good.
  bool ok = true;
  for (char c : text) ok &= kHexLower[static_cast<unsigned char>(c)];
  return ok;
}

CoreResult<Sha256Hex> Sha256Hex::parse(std::string_view text) {
  if (!is_digest_text(text)) {
    return std::unexpected(CoreError::invalid("sha256", "expected 64 lowercase hex characters"));
  }
  return Sha256Hex(text);
}

std::string Sha256Hex::short_form() const { return "sha256:" + std::string(view().substr(0, 12)); }

Sha256State::Sha256State() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) fatal("OpenSSL SHA-256");
  check(EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr));
}

Sha256State::~Sha256State() { EVP_MD_CTX_free(ctx_); }

Sha256State::Sha256State(Sha256State&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256State& Sha256State::operator=(Sha256State&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256State::update(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  check(EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()));
}

void Sha256State::update(std::string_view bytes) {
  update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Sha256State Sha256State::clone() const {
  Sha256State copy{NoInit{}};
  copy.ctx_ = EVP_MD_CTX_new();
  if (copy.ctx_ == nullptr) fatal("OpenSSL SHA-256");
  check(EVP_MD_CTX_copy_ex(copy.ctx_, ctx_));
  return copy;
}

std::string sha256_finish_hex(Sha256State&& state) {
  Sha256State consumed = std::move(state);
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int n = 0;
  check(EVP_DigestFinal_ex(consumed.ctx_, out.data(), &n));
  return hex_of_digest(out.data());
}

Sha256Hex sha256_finish(Sha256State&& state) { return Sha256Hex(sha256_finish_hex(std::move(state))); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return digest_hex(bytes.data(), bytes.size()); }
std::string sha256_hex(std::string_view bytes) { return digest_hex(bytes.data(), bytes.size()); }

Sha256Hex sha256_of(std::span<const std::uint8_t> bytes) { return Sha256Hex(sha256_hex(bytes)); }
Sha256Hex sha256_of(std::string_view bytes) {
  return sha256_of(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace ravn
