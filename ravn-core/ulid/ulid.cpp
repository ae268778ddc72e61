#include "ravn-core/ulid/ulid.hpp"

#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "ravn-core/fatal/fatal.hpp"

namespace ravn {

namespace {

bool in_alphabet(char c) { return kUlidAlphabet.find(c) != std::string_view::npos; }

void secure_random(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      // No getrandom (very old kernels, some sandboxes): libsodium reads the system
      // source its own way, and ends the program when there is none at all.
      if (sodium_init() < 0) fatal("libsodium initialisation");
      randombytes_buf(out + got, n - got);
      return;
    }
  }
}

}  // namespace

bool is_ulid(std::string_view text) {
  if (text.size() != kUlidLength) return false;
  if (text[0] < '0' || text[0] > '7') return false;
  for (char c : text) {
    if (!in_alphabet(c)) return false;
  }
  return true;
}

std::string ulid_text(std::uint64_t unix_millis, const std::array<std::uint8_t, 10>& random) {
  // 128 bits as two halves: hi = 48-bit time and the first 2 random bytes, lo = the other 8.
  std::uint64_t hi = (unix_millis & 0xFFFF'FFFF'FFFFULL) << 16 | std::uint64_t{random[0]} << 8 | random[1];
  std::uint64_t lo = 0;
  for (std::size_t i = 2; i < 10; ++i) lo = lo << 8 | random[i];
  std::string out(kUlidLength, '0');
  // The last character holds the lowest 5 bits; the first one the top 3.
  for (std::size_t i = kUlidLength; i-- > 0;) {
    out[i] = kUlidAlphabet[lo & 0x1F];
    lo = lo >> 5 | (hi & 0x1F) << 59;
    hi >>= 5;
  }
  return out;
}

std::string new_ulid() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto millis =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::array<std::uint8_t, 10> random{};
  secure_random(random.data(), random.size());
  return ulid_text(millis, random);
}

}  // namespace ravn
