// ULIDs in canonical text form: 26 characters of Crockford's base-32 alphabet
// "0123456789ABCDEFGHJKMNPQRSTVWXYZ" (upper case; no I, L, O or U), the first one 0 to 7.
// Build ids are ULIDs made by the publisher; transaction ids are made here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ravn {

inline constexpr std::string_view kUlidAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
inline constexpr std::size_t kUlidLength = 26;

// True when `text` is a ULID in canonical text form (the check is on bytes; lower case and
// the letters I, L, O and U are refused).
bool is_ulid(std::string_view text);

// The text of the ULID whose top 48 bits are the low 48 bits of `unix_millis` and whose
// other 80 bits are `random` in order, first byte most significant.
std::string ulid_text(std::uint64_t unix_millis, const std::array<std::uint8_t, 10>& random);

// A new ULID: the current UTC time in milliseconds and 80 bits from the operating system's
// secure random source. Ids of different milliseconds sort by time; ids of the same
// millisecond are in no particular order.
std::string new_ulid();

}  // namespace ravn
