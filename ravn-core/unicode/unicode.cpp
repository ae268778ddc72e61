#include "ravn-core/unicode/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

#include "platform/text/utf8.hpp"

namespace ravn::unicode {

Scalar decode(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char b = p[pos];
  if (b < 0x80) return {b, 1, true};
  std::size_t n = s.size();
  auto cont = [&](std::size_t k) { return pos + k < n && (p[pos + k] & 0xC0) == 0x80; };
  if (b >= 0xC2 && b <= 0xDF && cont(1)) {
    return {static_cast<char32_t>(((b & 0x1F) << 6) | (p[pos + 1] & 0x3F)), 2, true};
  }
  if (b >= 0xE0 && b <= 0xEF && cont(1) && cont(2)) {
    char32_t cp = ((b & 0x0F) << 12) | ((p[pos + 1] & 0x3F) << 6) | (p[pos + 2] & 0x3F);
    if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) return {cp, 3, true};
  }
  if (b >= 0xF0 && b <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t cp =
        ((b & 0x07) << 18) | ((p[pos + 1] & 0x3F) << 12) | ((p[pos + 2] & 0x3F) << 6) | (p[pos + 3] & 0x3F);
    if (cp >= 0x10000 && cp <= 0x10FFFF) return {cp, 4, true};
  }
  return {b, 1, false};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    Scalar sc = decode(s, i);
    if (!sc.valid) return false;
    i += sc.len;
  }
  return true;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += decode(s, i).len;
  return n;
}

void append_utf8(std::string& out, char32_t cp) { platform::append_utf8(out, cp); }

bool is_white_space(char32_t cp) {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

bool is_grapheme_extend(char32_t cp) {
  if (cp < 0x300) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
}

bool is_non_printable(char32_t cp) {
  if (cp < 0x80) return cp < 0x20 || cp == 0x7F;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    Scalar sc = decode(s, begin);
    if (!sc.valid || !is_white_space(sc.cp)) break;
    begin += sc.len;
  }
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < s.size()) {
    Scalar sc = decode(s, i);
    i += sc.len;
    if (!sc.valid || !is_white_space(sc.cp)) end = i;
  }
  return s.substr(begin, end - begin);
}

namespace {

bool is_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

const UNormalizer2* nfc() {
  UErrorCode ec = U_ZERO_ERROR;
  const UNormalizer2* n = unorm2_getNFCInstance(&ec);
  return U_SUCCESS(ec) ? n : nullptr;
}

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for_each_scalar(s, [&](Scalar sc, std::size_t) {
    if (sc.cp < 0x10000) {
      out.push_back(static_cast<char16_t>(sc.cp));
    } else {
      char32_t v = sc.cp - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  });
  return out;
}

std::string from_utf16(const char16_t* p, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(p, i, n, c);
    append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace

bool is_nfc(std::string_view s) {
  if (is_ascii(s)) return true;
  if (!is_valid_utf8(s)) return false;
  std::u16string u = to_utf16(s);
  UErrorCode ec = U_ZERO_ERROR;
  UBool ok = unorm2_isNormalized(nfc(), reinterpret_cast<const UChar*>(u.data()),
                                 static_cast<int32_t>(u.size()), &ec);
  return U_SUCCESS(ec) && ok;
}

std::string to_nfc(std::string_view s) {
  if (is_ascii(s) || !is_valid_utf8(s)) return std::string(s);
  std::u16string u = to_utf16(s);
  std::vector<UChar> out(u.size() * 3 + 16);
  UErrorCode ec = U_ZERO_ERROR;
  int32_t n =
      unorm2_normalize(nfc(), reinterpret_cast<const UChar*>(u.data()), static_cast<int32_t>(u.size()),
                       out.data(), static_cast<int32_t>(out.size()), &ec);
  if (ec == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(n));
    ec = U_ZERO_ERROR;
    n = unorm2_normalize(nfc(), reinterpret_cast<const UChar*>(u.data()), static_cast<int32_t>(u.size()),
                         out.data(), static_cast<int32_t>(out.size()), &ec);
  }
  if (U_FAILURE(ec)) return std::string(s);
  return from_utf16(reinterpret_cast<const char16_t*>(out.data()), static_cast<std::size_t>(n));
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

void append_full_lower(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(ascii_lower(static_cast<char>(cp)));
    return;
  }
  // A one-character string has no casing context, so no contextual rule applies; the
  // root locale keeps language-specific rules out.
  UChar src[2] = {};
  int32_t len = 0;
  UBool err = false;
  U16_APPEND(src, len, 2, static_cast<UChar32>(cp), err);
  UChar dst[8] = {};
  UErrorCode ec = U_ZERO_ERROR;
  int32_t n = u_strToLower(dst, 8, src, len, "", &ec);
  if (U_FAILURE(ec) || err) {
    append_utf8(out, cp);
    return;
  }
  out += from_utf16(reinterpret_cast<const char16_t*>(dst), static_cast<std::size_t>(n));
}

char32_t simple_upper(char32_t cp) {
  if (cp < 0x80) return static_cast<char32_t>(ascii_upper(static_cast<char>(cp)));
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp)));
}

}  // namespace ravn::unicode
