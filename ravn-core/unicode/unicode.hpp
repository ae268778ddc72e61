// Unicode helpers on ICU, and the one home of ASCII case folding. Every function is defined on arbitrary
// bytes: a byte that does not start a valid UTF-8 sequence is reported as one invalid unit and never read
// past.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ravn::unicode {

// One decoded unit of UTF-8 text. For invalid input `valid` is false, `cp` holds the
// byte's value and `len` is 1.
struct Scalar {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// Decodes the unit starting at `pos` (pos < s.size()).
Scalar decode(std::string_view s, std::size_t pos);

// Calls f(Scalar, offset) for each unit of s, in order.
template <class F>
void for_each_scalar(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    Scalar sc = decode(s, i);
    f(sc, i);
    i += sc.len;
  }
}

bool is_valid_utf8(std::string_view s);
// Number of scalar values; each invalid byte counts as one.
std::size_t scalar_count(std::string_view s);
void append_utf8(std::string& out, char32_t cp);

bool is_white_space(char32_t cp);      // the White_Space property
bool is_grapheme_extend(char32_t cp);  // the Grapheme_Extend property
// Not printable: general categories Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs other than U+0020.
bool is_non_printable(char32_t cp);

// White_Space removed from both ends. Invalid bytes are never white space.
std::string_view trim_white_space(std::string_view s);

// NFC. Invalid UTF-8 is never in NFC; to_nfc leaves text with invalid bytes unchanged.
bool is_nfc(std::string_view s);
std::string to_nfc(std::string_view s);

// ASCII case folding: only the letters A-Z and a-z change; every other byte, the bytes of
// multi-byte UTF-8 sequences included, is kept as it is. For names that are ASCII by
// definition (schemes, header names, device names, suffixes), never for user text.
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// The text with A-Z lowered.
std::string ascii_lowercase(std::string_view s);
// Whether the two texts are equal once A-Z are lowered in both.
constexpr bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}
constexpr bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ascii_ci(s.substr(0, prefix.size()), prefix);
}
constexpr bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equals_ascii_ci(s.substr(s.size() - suffix.size()), suffix);
}

// The full lowercase mapping of one code point, without context (no final-sigma rule).
void append_full_lower(std::string& out, char32_t cp);
// The simple (one code point) uppercase mapping.
char32_t simple_upper(char32_t cp);

}  // namespace ravn::unicode
