#include "ravn-core/json/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "ravn-core/fatal/fatal.hpp"
#include "ravn-core/unicode/unicode.hpp"

namespace ravn::json {

std::string Error::full() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

namespace {

// Byte classes inside a string: 0 plain ASCII, 1 quote, 2 backslash, 3 control, 4 non-ASCII.
constexpr std::array<std::uint8_t, 256> kStringClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 3;
  t['"'] = 1;
  t['\\'] = 2;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 4;
  return t;
}();

constexpr std::uint64_t kOnes = ~std::uint64_t{0} / 255;
constexpr std::uint64_t kHighs = kOnes * 0x80;

// True when any of the 8 bytes is a quote, a backslash, below 0x20 or above 0x7f.
inline bool needs_attention(std::uint64_t x) {
  const std::uint64_t less_than_space = (x - kOnes * 0x20) & ~x & kHighs;
  const std::uint64_t q = x ^ (kOnes * '"');
  const std::uint64_t quote = (q - kOnes) & ~q & kHighs;
  const std::uint64_t b = x ^ (kOnes * '\\');
  const std::uint64_t backslash = (b - kOnes) & ~b & kHighs;
  return (less_than_space | quote | backslash | (x & kHighs)) != 0;
}

// Length of the valid UTF-8 sequence at p (p < end, *p >= 0x80), or 0 when invalid.
inline std::size_t utf8_length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  std::size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<std::size_t>(end - p) < n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return n;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Texts shown inside type errors are cut short: a document may hold megabytes of string.
constexpr std::size_t kShownLimit = 64;

std::string shown_token(std::string_view token) {
  if (token.size() <= kShownLimit) return std::string(token);
  return std::string(token.substr(0, kShownLimit)) + "...";
}

// An untrusted text as shown inside a message: quotes, backslashes and control characters
// escaped, and cut to kShownLimit bytes (at a character boundary) with "..." after it, so
// a huge or multi-line string, key or variant name cannot flood a message.
std::string shown_text(std::string_view text) {
  std::size_t cut = text.size();
  bool truncated = false;
  if (cut > kShownLimit) {
    cut = kShownLimit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    truncated = true;
  }
  std::string out;
  for (char ch : text.substr(0, cut)) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out += "}";
        } else {
          out.push_back(ch);
        }
    }
  }
  if (truncated) out += "...";
  return out;
}

// A string value as shown in messages: its shown text between double quotes.
std::string shown_string(std::string_view text) { return "\"" + shown_text(text) + "\""; }

std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  if (names.size() > 2) out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------

Reader::Reader(std::string_view input, int max_depth)
    : begin_(input.data()),
      cur_(input.data()),
      end_(input.data() + input.size()),
      max_depth_(std::clamp(max_depth, 0, kHardDepth - 1)) {}

Reader::Reader(std::span<const std::uint8_t> input, int max_depth)
    : Reader(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()), max_depth) {}

void Reader::skip_ws() {
  while (cur_ != end_) {
    const char c = *cur_;
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    ++cur_;
  }
}

Type Reader::peek() {
  skip_ws();
  if (cur_ == end_) return Type::end;
  switch (*cur_) {
    case 'n':
      return Type::null;
    case 't':
    case 'f':
      return Type::boolean;
    case '"':
      return Type::string;
    case '[':
      return Type::array;
    case '{':
      return Type::object;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Type::number;
    default:
      return Type::invalid;
  }
}

bool Reader::fail_at(std::size_t offset, std::string message) {
  if (failed_) return false;
  failed_ = true;
  offset = std::min(offset, static_cast<std::size_t>(end_ - begin_));
  std::uint64_t line = 1;
  std::size_t line_start = 0;
  for (const char* p = begin_; p < begin_ + offset;) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(begin_ + offset - p));
    if (!nl) break;
    ++line;
    p = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(p - begin_);
  }
  error_.message = std::move(message);
  error_.line = line;
  error_.column = offset - line_start;
  return false;
}

bool Reader::fail(std::string message) { return fail_at(offset(), std::move(message)); }

bool Reader::fail_at_key(std::string message) { return fail_at(key_end_, std::move(message)); }

// An error at the next byte (the column counts that byte), or at the end of the input.
bool Reader::fail_peek(std::string message) {
  return fail_at(cur_ == end_ ? offset() : offset() + 1, std::move(message));
}

bool Reader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (cur_ == end_) return fail("EOF while parsing a value");
    if (*cur_ != c) return fail_peek("invalid literal");
    ++cur_;
  }
  return true;
}

bool Reader::scan_number(std::string_view& token, bool& integer) {
  const char* start = cur_;
  integer = true;
  auto digit = [&] { return cur_ != end_ && *cur_ >= '0' && *cur_ <= '9'; };
  if (cur_ != end_ && *cur_ == '-') ++cur_;
  if (cur_ == end_) return fail("EOF while parsing a value");
  if (*cur_ == '0') {
    ++cur_;
    if (digit()) return fail_peek("invalid number");
  } else if (digit()) {
    while (digit()) ++cur_;
  } else {
    return fail_peek("invalid number");
  }
  if (cur_ != end_ && *cur_ == '.') {
    integer = false;
    ++cur_;
    if (cur_ == end_) return fail("EOF while parsing a value");
    if (!digit()) return fail_peek("invalid number");
    while (digit()) ++cur_;
  }
  if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    integer = false;
    ++cur_;
    if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (cur_ == end_) return fail("EOF while parsing a value");
    if (!digit()) return fail_peek("invalid number");
    while (digit()) ++cur_;
  }
  token = std::string_view(start, static_cast<std::size_t>(cur_ - start));
  return true;
}

bool Reader::parse_string(std::string_view& out, std::string& scratch) {
  // *cur_ is the opening quote.
  const char* const start = ++cur_;
  const char* p = start;
  const char* run = start;  // first byte not yet copied into `scratch` (once escaped)
  bool escaped = false;
  for (;;) {
    while (end_ - p >= 8) {
      std::uint64_t x;
      std::memcpy(&x, p, 8);
      if (needs_attention(x)) break;
      p += 8;
    }
    while (p != end_ && kStringClass[static_cast<unsigned char>(*p)] == 0) ++p;
    if (p == end_) {
      cur_ = end_;
      return fail("EOF while parsing a string");
    }
    const std::uint8_t cls = kStringClass[static_cast<unsigned char>(*p)];
    if (cls == 1) break;
    if (cls == 3) {
      cur_ = p;
      return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (cls == 4) {
      const std::size_t n = utf8_length(reinterpret_cast<const unsigned char*>(p),
                                        reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) {
        cur_ = p;
        return fail_peek("invalid UTF-8 in string");
      }
      p += n;
      continue;
    }
    // A backslash: from here on the text is built in `scratch`.
    if (!escaped) {
      escaped = true;
      scratch.clear();
    }
    scratch.append(run, p);
    ++p;
    if (p == end_) {
      cur_ = end_;
      return fail("EOF while parsing a string");
    }
    const char e = *p++;
    switch (e) {
      case '"':
        scratch.push_back('"');
        break;
      case '\\':
        scratch.push_back('\\');
        break;
      case '/':
        scratch.push_back('/');
        break;
      case 'b':
        scratch.push_back('\b');
        break;
      case 'f':
        scratch.push_back('\f');
        break;
      case 'n':
        scratch.push_back('\n');
        break;
      case 'r':
        scratch.push_back('\r');
        break;
      case 't':
        scratch.push_back('\t');
        break;
      case 'u': {
        auto read_hex4 = [&](std::uint32_t& v) {
          v = 0;
          for (int i = 0; i < 4; ++i) {
            if (p == end_) {
              cur_ = end_;
              return fail("EOF while parsing a string");
            }
            const int h = hex_value(*p);
            if (h < 0) {
              cur_ = p;
              return fail_peek("invalid \\u escape: expected four hex digits");
            }
            v = v * 16 + static_cast<std::uint32_t>(h);
            ++p;
          }
          return true;
        };
        std::uint32_t cp = 0;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          cur_ = p;
          return fail("lone surrogate in \\u escape");
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p < 2 || p[0] != '\\' || p[1] != 'u') {
            cur_ = p;
            return fail("lone surrogate in \\u escape");
          }
          p += 2;
          std::uint32_t low = 0;
          if (!read_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) {
            cur_ = p;
            return fail("lone surrogate in \\u escape");
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        unicode::append_utf8(scratch, static_cast<char32_t>(cp));
        break;
      }
      default:
        cur_ = p - 1;
        return fail_peek("invalid escape");
    }
    run = p;
  }
  // *p is the closing quote.
  if (escaped) {
    scratch.append(run, p);
    out = scratch;
  } else {
    out = std::string_view(start, static_cast<std::size_t>(p - start));
  }
  cur_ = p + 1;
  return true;
}

bool Reader::describe_next(std::string& what) {
  switch (peek()) {
    case Type::null:
      if (!expect_literal("null")) return false;
      what = "null";
      return true;
    case Type::boolean: {
      const bool t = *cur_ == 't';
      if (!expect_literal(t ? "true" : "false")) return false;
      what = t ? "boolean `true`" : "boolean `false`";
      return true;
    }
    case Type::number: {
      std::string_view token;
      bool integer = false;
      if (!scan_number(token, integer)) return false;
      what = (integer ? "integer `" : "floating point `") + shown_token(token) + "`";
      return true;
    }
    case Type::string: {
      std::string_view text;
      if (!parse_string(text, scratch_)) return false;
      what = "string " + shown_string(text);
      return true;
    }
    case Type::array:
      what = "sequence";
      return true;
    case Type::object:
      what = "map";
      return true;
    case Type::end:
      return fail("EOF while parsing a value");
    case Type::invalid:
      return fail_peek("expected value");
  }
  return false;
}

bool Reader::invalid_type(std::string_view expected) {
  if (failed_) return false;
  std::string what;
  if (!describe_next(what)) return false;
  std::string message = "invalid type: " + what + ", expected " + std::string(expected);
  // Arrays and objects are not consumed: the position names their opening byte.
  if (what == "sequence" || what == "map") return fail_peek(std::move(message));
  return fail(std::move(message));
}

bool Reader::read_null() {
  if (failed_) return false;
  if (peek() != Type::null) return invalid_type("null");
  return expect_literal("null");
}

bool Reader::read_bool(bool& out) {
  if (failed_) return false;
  if (peek() != Type::boolean) return invalid_type("a boolean");
  out = *cur_ == 't';
  return expect_literal(out ? "true" : "false");
}

// The next value's token when it is a number without fraction or exponent.
bool Reader::scan_integer(std::string_view& token, std::string_view expected) {
  if (failed_) return false;
  if (peek() != Type::number) return invalid_type(expected);
  bool integer = false;
  if (!scan_number(token, integer)) return false;
  if (!integer)
    return fail("invalid type: floating point `" + shown_token(token) + "`, expected " +
                std::string(expected));
  return true;
}

bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  std::string_view token;
  if (!scan_integer(token, expected)) return false;
  if (token.front() == '-')
    return fail("invalid value: integer `" + shown_token(token) + "`, expected " + std::string(expected));
  std::uint64_t v = 0;
  for (char c : token) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10)
      return fail("invalid value: integer `" + shown_token(token) + "`, expected " + std::string(expected));
    v = v * 10 + d;
  }
  out = v;
  return true;
}

bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  std::string_view token;
  if (!scan_integer(token, expected)) return false;
  const bool negative = token.front() == '-';
  std::string_view digits = negative ? token.substr(1) : token;
  // The magnitude allowed on this side of zero.
  const std::uint64_t limit =
      negative ? static_cast<std::uint64_t>(-(min + 1)) + 1 : static_cast<std::uint64_t>(max);
  std::uint64_t v = 0;
  for (char c : digits) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (limit - d) / 10)
      return fail("invalid value: integer `" + shown_token(token) + "`, expected " + std::string(expected));
    v = v * 10 + d;
  }
  if (negative)
    out = v == 0 ? 0 : -static_cast<std::int64_t>(v - 1) - 1;
  else
    out = static_cast<std::int64_t>(v);
  return true;
}

bool Reader::read_string_view(std::string_view& out) {
  if (failed_) return false;
  if (peek() != Type::string) return invalid_type("a string");
  return parse_string(out, scratch_);
}

bool Reader::read_string(std::string& out) {
  std::string_view view;
  if (!read_string_view(view)) return false;
  out.assign(view.data(), view.size());
  return true;
}

bool Reader::enter(char open, std::string_view expected) {
  if (failed_) return false;
  skip_ws();
  if (cur_ == end_ || *cur_ != open) return invalid_type(expected);
  if (depth_ >= max_depth_) return fail_peek("recursion limit exceeded");
  ++depth_;
  open_first_[depth_ / 64] |= std::uint64_t{1} << (depth_ % 64);
  ++cur_;
  return true;
}

bool Reader::enter_array(std::string_view expected) { return enter('[', expected); }
bool Reader::enter_object(std::string_view expected) { return enter('{', expected); }

// The step shared by arrays and objects: either the closing bracket (has = false, the
// level is left) or the position of the next element, past its separating comma.
bool Reader::next_in(char close, bool& has) {
  if (failed_) return false;
  const bool array = close == ']';
  const char* const eof_first = array ? "EOF while parsing a list" : "EOF while parsing an object";
  const char* const eof_after_comma = array ? "EOF while parsing a value" : "EOF while parsing an object";
  skip_ws();
  if (cur_ == end_) return fail(eof_first);
  std::uint64_t& word = open_first_[depth_ / 64];
  const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
  if (*cur_ == close) {
    ++cur_;
    --depth_;
    has = false;
    return true;
  }
  if (word & bit) {
    word &= ~bit;
  } else {
    if (*cur_ != ',') return fail_peek(array ? "expected `,` or `]`" : "expected `,` or `}`");
    ++cur_;
    skip_ws();
    if (cur_ == end_) return fail(eof_after_comma);
    if (*cur_ == close) return fail_peek("trailing comma");
  }
  has = true;
  return true;
}

bool Reader::array_next(bool& has) { return next_in(']', has); }

bool Reader::object_next(bool& has, std::string_view& key) {
  if (!next_in('}', has)) return false;
  if (!has) return true;
  if (*cur_ != '"') return fail_peek("key must be a string");
  if (!parse_string(key, key_scratch_)) return false;
  key_end_ = offset();
  skip_ws();
  if (cur_ == end_) return fail("EOF while parsing an object");
  if (*cur_ != ':') return fail_peek("expected `:`");
  ++cur_;
  has = true;
  return true;
}

bool Reader::skip_value() {
  if (failed_) return false;
  switch (peek()) {
    case Type::null:
      return expect_literal("null");
    case Type::boolean:
      return expect_literal(*cur_ == 't' ? "true" : "false");
    case Type::number: {
      std::string_view token;
      bool integer = false;
      return scan_number(token, integer);
    }
    case Type::string: {
      std::string_view text;
      return parse_string(text, scratch_);
    }
    case Type::array: {
      if (!enter_array()) return false;
      for (;;) {
        bool has = false;
        if (!array_next(has)) return false;
        if (!has) return true;
        if (!skip_value()) return false;
      }
    }
    case Type::object: {
      if (!enter_object()) return false;
      for (;;) {
        bool has = false;
        std::string_view key;
        if (!object_next(has, key)) return false;
        if (!has) return true;
        if (!skip_value()) return false;
      }
    }
    case Type::end:
      return fail("EOF while parsing a value");
    case Type::invalid:
      return fail_peek("expected value");
  }
  return false;
}

bool Reader::finish() {
  if (failed_) return false;
  skip_ws();
  if (cur_ != end_) return fail_peek("trailing characters");
  return true;
}

bool begin_document(Reader& r) {
  if (r.failed_) return false;
  if (r.end_ - r.begin_ >= 3 && std::memcmp(r.begin_, "\xEF\xBB\xBF", 3) == 0 && r.cur_ == r.begin_)
    return r.fail_at(1, "expected value (a byte-order mark is not allowed)");
  return true;
}

Result<void> validate_document(std::string_view bytes, int max_depth) {
  Reader r(bytes, max_depth);
  if (!begin_document(r) || !r.skip_value() || !r.finish()) return std::unexpected(r.take_error());
  return {};
}

// ---------------------------------------------------------------------------------------

namespace detail {

std::string expected_names(std::span<const std::string_view> names) { return quoted_list(names); }

std::string unknown_field(std::string_view key, std::span<const std::string_view> names) {
  std::string out = "unknown field `" + shown_text(key) + "`, ";
  if (names.empty()) return out + "there are no fields";
  return out + "expected " + quoted_list(names);
}

std::string duplicate_field(std::string_view key) { return "duplicate field `" + shown_text(key) + "`"; }

std::string invalid_length(std::size_t index, std::string_view name, std::size_t count) {
  return "invalid length " + std::to_string(index) + ", expected struct " + std::string(name) + " with " +
         std::to_string(count) + (count == 1 ? " element" : " elements");
}

bool read_enum_name(Reader& r, std::span<const std::string_view> names, std::size_t& index) {
  auto unknown = [&](std::string_view name) {
    std::string message = "unknown variant `" + shown_text(name) + "`, ";
    message += names.empty() ? std::string("there are no variants") : "expected " + quoted_list(names);
    return message;
  };
  auto find = [&](std::string_view name) {
    const auto it = std::find(names.begin(), names.end(), name);
    index = static_cast<std::size_t>(it - names.begin());
    return it != names.end();
  };
  switch (r.peek()) {
    case Type::string: {
      std::string_view text;
      if (!r.read_string_view(text)) return false;
      if (!find(text)) return r.fail(unknown(text));
      return true;
    }
    case Type::object: {
      // {"name": null}, the one-member object form of a unit variant.
      if (!r.enter_object("variant identifier")) return false;
      bool has = false;
      std::string_view key;
      if (!r.object_next(has, key)) return false;
      if (!has) return r.fail("invalid length 0, expected a map with a single variant name");
      if (!find(key)) return r.fail_at_key(unknown(key));
      if (r.peek() != Type::null) return r.invalid_type("unit variant");
      if (!r.read_null()) return false;
      if (!r.object_next(has, key)) return false;
      if (has) return r.fail_at_key("invalid length 2, expected a map with a single variant name");
      return true;
    }
    default:
      return r.invalid_type("variant identifier");
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------

std::string pretty(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> pretty_exact(const nlohmann::ordered_json& value) {
  try {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::type_error&) {
    // The one failure of a strict dump: a string that is not valid UTF-8.
    return std::unexpected(Error{"invalid UTF-8 in string", 0, 0});
  }
}

// ---------------------------------------------------------------------------------------
// PrettyWriter

void PrettyWriter::newline_indent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void PrettyWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back()++ > 0) out_.push_back(',');
  newline_indent(open_.size());
}

void PrettyWriter::begin_object() {
  before_value();
  out_.push_back('{');
  open_.push_back(0);
}

void PrettyWriter::begin_array() {
  before_value();
  out_.push_back('[');
  open_.push_back(0);
}

void PrettyWriter::close(char bracket) {
  if (open_.empty() || after_key_) fatal("json writer: close without an open container");
  const std::size_t written = open_.back();
  open_.pop_back();
  if (written > 0) newline_indent(open_.size());
  out_.push_back(bracket);
}

void PrettyWriter::end_object() { close('}'); }
void PrettyWriter::end_array() { close(']'); }

void PrettyWriter::key(std::string_view name) {
  if (open_.empty() || after_key_) fatal("json writer: key outside an object");
  before_value();
  quoted(name);
  out_.append(": ");
  after_key_ = true;
}

void PrettyWriter::string(std::string_view text) {
  before_value();
  quoted(text);
}

void PrettyWriter::number(std::uint64_t n) {
  before_value();
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out_.append(buf, end);
}

void PrettyWriter::null() {
  before_value();
  out_.append("null");
}

void PrettyWriter::value(const nlohmann::ordered_json& v) {
  before_value();
  std::string text;
  try {
    text = v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::type_error&) {
    utf8_valid_ = false;
    text = pretty(v);
  }
  // A line break inside a dump only ever separates lines (strings hold theirs escaped):
  // each following line moves in by this value's depth.
  const std::string indent(2 * open_.size(), ' ');
  std::size_t from = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    out_.append(text, from, nl + 1 - from);
    out_.append(indent);
    from = nl + 1;
  }
  out_.append(text, from, std::string::npos);
}

void PrettyWriter::quoted(std::string_view text) {
  if (utf8_valid_ && !unicode::is_valid_utf8(text)) utf8_valid_ = false;
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  std::size_t plain = 0;  // start of the run of bytes copied as they are
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out_.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\f':
        out_.append("\\f");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\r':
        out_.append("\\r");
        break;
      case '\t':
        out_.append("\\t");
        break;
      default:
        out_.append("\\u00");
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
    }
  }
  out_.append(text.data() + plain, text.size() - plain);
  out_.push_back('"');
}

}  // namespace ravn::json
