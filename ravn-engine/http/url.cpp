// URL parsing as browsers do it, reduced to absolute URLs, references resolved against a
// base, and the normalised text form. Enough to validate and compare origins and to
// resolve redirect targets; it never touches the network.
#include "ravn-engine/http/url.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ravn-core/unicode/unicode.hpp"

namespace ravn::http {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return unicode::ascii_lower(c) - 'a' + 10;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::C0) return false;
  bool fragment = c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (set == EncodeSet::Fragment) return fragment;
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::Query) return query;
  if (set == EncodeSet::SpecialQuery) return query || c == '\'';
  bool path = query || c == '?' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::Path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' ||
         c == ']' || c == '^' || c == '|';
}

std::string encode(std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- hosts ---------------------------------------------------------------------------

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const std::string bad = "invalid IPv6 address";
  if (p < in.size() && in[p] == ':') {
    if (p + 1 >= in.size() || in[p + 1] != ':') return std::unexpected(bad);
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::unexpected(bad);
    if (in[p] == ':') {
      if (compress) return std::unexpected(bad);
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (p < in.size() && in[p] == '.') {
      if (length == 0) return std::unexpected(bad);
      p -= length;
      if (piece > 6) return std::unexpected(bad);
      int numbers_seen = 0;
      while (p < in.size()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::unexpected(bad);
          }
        }
        if (p >= in.size() || !is_digit(in[p])) return std::unexpected(bad);
        while (p < in.size() && is_digit(in[p])) {
          unsigned n = static_cast<unsigned>(in[p] - '0');
          if (!ipv4_piece) {
            ipv4_piece = n;
          } else if (*ipv4_piece == 0) {
            return std::unexpected(bad);
          } else {
            ipv4_piece = *ipv4_piece * 10 + n;
          }
          if (*ipv4_piece > 255) return std::unexpected(bad);
          ++p;
        }
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::unexpected(bad);
      break;
    }
    if (p < in.size() && in[p] == ':') {
      ++p;
      if (p >= in.size()) return std::unexpected(bad);
    } else if (p < in.size()) {
      return std::unexpected(bad);
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::unexpected(bad);
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  std::size_t best_start = 8, best_len = 0;
  for (std::size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len && j - i >= 2) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best_start) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
    (void)ec;
    out.append(buf, end);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// One IPv4 part: decimal, 0x-hex or 0-octal. None when it is not a number.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    base = 8;
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (base == 16 && is_hex(c)) {
      d = hex_value(c);
    } else if (is_digit(c) && c - '0' < base) {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // saturate; only "too big" matters
  }
  return v;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
      std::all_of(last.begin() + 2, last.end(), is_hex))
    return true;
  return false;
}

std::expected<std::string, std::string> parse_ipv4(std::string_view domain) {
  const std::string bad = "invalid IPv4 address";
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(bad);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected(bad);
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(bad);
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return std::unexpected(bad);
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    std::uint64_t shift = 1;
    for (std::size_t k = 0; k < 3 - i; ++k) shift *= 256;
    address += numbers[i] * shift;
  }
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i) out += '.';
  }
  return out;
}

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    return unicode::ascii_lowercase(domain);
  }
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna =
      uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::unexpected(std::string("invalid international domain name"));
  char buf[512];
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), buf,
                                     sizeof buf, &info, &status);
  uidna_close(idna);
  if (U_FAILURE(status) || info.errors != 0 || n <= 0 || n >= static_cast<int32_t>(sizeof buf))
    return std::unexpected(std::string("invalid international domain name"));
  return std::string(buf, static_cast<std::size_t>(n));
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::unexpected(std::string("invalid IPv6 address"));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    for (char c : input) {
      if (std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(c) != std::string_view::npos)
        return std::unexpected(std::string("invalid host character"));
    }
    return encode(input, EncodeSet::C0);
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  for (char c : *ascii) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || std::string_view("#%/:<>?@[\\]^|").find(c) != std::string_view::npos)
      return std::unexpected(std::string("invalid domain character"));
  }
  if (ascii->empty()) return std::unexpected(std::string("empty host"));
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---- paths ---------------------------------------------------------------------------

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), unicode::ascii_lower);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Appends the segments of `input` (a path starting after the authority) to `segments`.
void parse_path(std::string_view input, bool special, std::vector<std::string>& segments) {
  std::size_t start = 0;
  if (!input.empty() && (input[0] == '/' || (special && input[0] == '\\'))) start = 1;
  while (true) {
    std::size_t end = start;
    while (end < input.size() && input[end] != '/' && !(special && input[end] == '\\')) ++end;
    std::string_view seg = input.substr(start, end - start);
    bool last = end >= input.size();
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, EncodeSet::Path));
    }
    if (last) break;
    start = end + 1;
  }
}

std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

struct Split {
  std::string_view before;  // up to "?" or "#"
  std::optional<std::string_view> query, fragment;
};

Split split_query_fragment(std::string_view s) {
  Split r;
  auto hash = s.find('#');
  if (hash != std::string_view::npos) {
    r.fragment = s.substr(hash + 1);
    s = s.substr(0, hash);
  }
  auto q = s.find('?');
  if (q != std::string_view::npos) {
    r.query = s.substr(q + 1);
    s = s.substr(0, q);
  }
  r.before = s;
  return r;
}

std::expected<Url, std::string> parse_absolute(std::string scheme, std::string_view rest) {
  Url url;
  url.scheme = std::move(scheme);
  bool special = is_special(url.scheme);
  url.slash_after_colon = !rest.empty() && (rest[0] == '/' || (special && rest[0] == '\\'));
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::string_view after;
  bool has_authority = false;
  if (special) {
    std::size_t i = 0;
    while (i < rest.size() && is_slash(rest[i])) ++i;
    after = rest.substr(i);
    has_authority = true;
  } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    after = rest.substr(2);
    has_authority = true;
  } else {
    after = rest;
  }
  if (has_authority) {
    std::size_t end = 0;
    while (end < after.size() && !is_slash(after[end]) && after[end] != '?' && after[end] != '#') ++end;
    std::string_view authority = after.substr(0, end);
    after = after.substr(end);
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = authority.substr(0, at);
      authority = authority.substr(at + 1);
      auto colon = info.find(':');
      url.username = encode(info.substr(0, colon), EncodeSet::Userinfo);
      if (colon != std::string_view::npos) url.password = encode(info.substr(colon + 1), EncodeSet::Userinfo);
    }
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    bool in_brackets = false;
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] == '[') in_brackets = true;
      if (authority[i] == ']') in_brackets = false;
      if (authority[i] == ':' && !in_brackets) {
        host_text = authority.substr(0, i);
        port_text = authority.substr(i + 1);
        break;
      }
    }
    if (host_text.empty()) {
      if (special && url.scheme != "file") return std::unexpected(std::string("empty host"));
      if (port_text || !url.username.empty() || !url.password.empty())
        return std::unexpected(std::string("empty host"));
      url.host = "";
    } else {
      auto host = parse_host(host_text, special);
      if (!host) return std::unexpected(host.error());
      url.host = *host;
    }
    if (port_text && !port_text->empty()) {
      if (!std::all_of(port_text->begin(), port_text->end(), is_digit))
        return std::unexpected(std::string("invalid port number"));
      std::uint64_t port = 0;
      for (char c : *port_text) {
        port = port * 10 + static_cast<unsigned>(c - '0');
        if (port > 65535) return std::unexpected(std::string("invalid port number"));
      }
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
  } else {
    url.opaque = true;
  }
  Split parts = split_query_fragment(after);
  if (url.opaque) {
    url.path = encode(parts.before, EncodeSet::C0);
  } else if (special || !parts.before.empty()) {
    std::vector<std::string> segments;
    if (!parts.before.empty() || special) parse_path(parts.before, special, segments);
    url.path = join_path(segments);
  }
  if (parts.query) url.query = encode(*parts.query, special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  if (parts.fragment) url.fragment = encode(*parts.fragment, EncodeSet::Fragment);
  return url;
}

std::string authority_prefix(const Url& base) {
  std::string out = base.scheme + "://";
  if (!base.username.empty() || !base.password.empty()) {
    out += base.username;
    if (!base.password.empty()) out += ":" + base.password;
    out += "@";
  }
  out += base.host.value_or("");
  if (base.port) {
    out += ':';
    out += std::to_string(*base.port);
  }
  return out;
}

}  // namespace

std::string Url::href() const {
  std::string out = scheme + ":";
  if (opaque) {
    out += path;
  } else {
    if (host) {
      out += authority_prefix(*this).substr(scheme.size() + 1);
    }
    out += path;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<std::uint16_t> Url::effective_port() const {
  if (port) return port;
  return default_port(scheme);
}

std::expected<Url, std::string> parse_url(std::string_view input, const Url* base) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks anywhere go.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') text += c;

  std::optional<std::string> scheme;
  std::string_view rest;
  if (!text.empty() && is_alpha(text[0])) {
    std::size_t i = 1;
    while (i < text.size() &&
           (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
      ++i;
    if (i < text.size() && text[i] == ':') {
      scheme = text.substr(0, i);
      std::transform(scheme->begin(), scheme->end(), scheme->begin(), unicode::ascii_lower);
      rest = std::string_view(text).substr(i + 1);
    }
  }
  if (scheme) {
    bool special = is_special(*scheme);
    bool slashes = !rest.empty() && (rest[0] == '/' || rest[0] == '\\');
    // "http:foo" against an http base is a relative reference.
    if (base && special && base->scheme == *scheme && !slashes) {
      return parse_url(rest, base);
    }
    return parse_absolute(*scheme, rest);
  }
  if (!base) return std::unexpected(std::string("relative URL without a base"));
  if (base->opaque) return std::unexpected(std::string("relative URL with a cannot-be-a-base base"));
  bool special = is_special(base->scheme);
  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::string_view ref = text;
  std::string joined;
  if (ref.size() >= 2 && slash(ref[0]) && slash(ref[1])) {
    joined = base->scheme + ":" + std::string(ref);
  } else if (!ref.empty() && slash(ref[0])) {
    joined = authority_prefix(*base) + std::string(ref);
  } else if (!ref.empty() && ref[0] == '?') {
    joined = authority_prefix(*base) + base->path + std::string(ref);
  } else if (!ref.empty() && ref[0] == '#') {
    joined =
        authority_prefix(*base) + base->path + (base->query ? "?" + *base->query : "") + std::string(ref);
  } else if (ref.empty()) {
    joined = authority_prefix(*base) + base->path + (base->query ? "?" + *base->query : "");
  } else {
    std::string dir(1, '/');
    if (auto slash = base->path.rfind('/'); slash != std::string::npos) dir = base->path.substr(0, slash + 1);
    joined = authority_prefix(*base) + dir + std::string(ref);
  }
  return parse_url(joined, nullptr);
}

bool same_origin(const Url& a, const Url& b) {
  if (a.scheme != b.scheme) return false;
  if (a.host.has_value() != b.host.has_value()) return false;
  if (a.host && *a.host != *b.host) return false;
  return a.effective_port() == b.effective_port();
}

std::optional<std::string> redirect_policy(const Url& origin, const Url& target, std::size_t redirected) {
  if (redirected > 4) return std::string("too many redirects");
  if (same_origin(target, origin)) return std::nullopt;
  return std::string("redirect to another origin refused");
}

}  // namespace ravn::http
