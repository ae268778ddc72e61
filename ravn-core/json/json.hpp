// Strict JSON reading and the JSON writer helpers.
//
// Reading: a pull reader over a byte buffer (`Reader`) plus a record framework on top of
// it. Every failure is one `Error`: a message and the line (from 1) and column (bytes
// within the line) where reading stopped. `Error::full()` gives
// "{message} at line {L} column {C}", the form documents report as malformed.
//
// Declaring a record (a struct with a default constructor) takes a few lines:
//
//   struct FileEntry { std::string path; std::uint64_t size = 0; Sha256Hex sha256; };
//
//   template <>
//   struct ravn::json::Record<FileEntry> : ravn::json::Strict {   // or json::Lenient
//     static constexpr std::string_view name = "FileEntry";        // "struct FileEntry"
//     static constexpr auto fields = std::tuple{
//         field("path", &FileEntry::path),                         // required
//         field("size", &FileEntry::size),
//         field("sha256", &FileEntry::sha256)};
//   };
//
//   std::expected<FileEntry, json::Error> e = json::read_document<FileEntry>(bytes);
//   if (!e) return CoreError::malformed(e.error().full());
//
// Field kinds (declaration order = array-form order = order of "missing field" checks):
//   field(key, &R::m)                  required in both forms
//   optional_field(key, &R::m)         absent (object) or past the end (array): keeps the
//                                      value of a default-constructed R
//   optional_field(key, &R::m, value)  same, but takes `value`
//   object_optional_field(key, &R::m)  may be absent in the object form only; the array
//                                      form must carry it (it may be null if M allows)
//   any of these .with(&read_fn)       reads the value with bool read_fn(Reader&, M&)
// std::optional<M> members accept JSON null as none; a plain member refuses null.
//
// Record traits (inherit Strict or Lenient and override as needed):
//   skip_unknown  false: an undeclared member fails "unknown field `k`, expected ..."
//                 true: undeclared members are skipped (their values still checked)
//   array_form    true: the JSON array of the field values is accepted too
//
// Rules of both forms: a repeated member fails "duplicate field `k`" (also when lenient);
// at the close of an object the first absent required field in declaration order fails
// "missing field `k`"; an array that ends before a required field fails
// "invalid length {i}, expected struct {Name} with {N} elements"; an array with more
// elements than fields fails "trailing characters"; any other JSON value fails
// "invalid type: {what}, expected struct {Name}".
//
// Custom value types specialise `Value<T>` with `static bool read(Reader&, T&)`; on
// failure the reader holds the error (set it with Reader::fail, invalid_type or a helper
// below) and `read` returns false. Helpers: read_string_as (a string parsed by a function
// that can fail with its own message) and read_enum (unit variants by name).
//
// Writing: pretty() and compact() over nlohmann::ordered_json; PrettyWriter for the pretty
// form of large records without building them as a value first.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace ravn::json {

// ---------------------------------------------------------------------------------------
// Errors

struct Error {
  std::string message;
  std::uint64_t line = 0;    // counted from 1; 0 when no position is known
  std::uint64_t column = 0;  // bytes within the line up to where reading stopped

  // message + " at line {line} column {column}" (just the message when line is 0).
  std::string full() const;
  std::string display() const { return full(); }

  friend bool operator==(const Error&, const Error&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.full(); }
};

template <class T>
using Result = std::expected<T, Error>;

// ---------------------------------------------------------------------------------------
// The pull reader

// Deeper nesting of arrays and objects than this fails with "recursion limit exceeded".
inline constexpr int kMaxDepth = 128;

enum class Type : std::uint8_t { null, boolean, number, string, array, object, end, invalid };

class Reader;
bool begin_document(Reader& r);

// Reads JSON from a buffer it does not own (the bytes must outlive the reader). All
// reading functions return false once an error is set; the first error sticks.
// Whitespace is exactly space, tab, line feed and carriage return.
class Reader {
 public:
  explicit Reader(std::string_view input, int max_depth = kMaxDepth);
  explicit Reader(std::span<const std::uint8_t> input, int max_depth = kMaxDepth);

  // Skips whitespace and tells what the next value is: `end` at the end of the input,
  // `invalid` for a byte that cannot start a value. Consumes nothing else.
  Type peek();

  // Scalars. Each reports a type error ("invalid type: ..., expected ...") for another
  // JSON type and a syntax error for bad JSON.
  bool read_null();
  bool read_bool(bool& out);
  // Integers: a JSON integer without fraction or exponent within [min, max]. `expected`
  // names the type in messages ("u64", "u32", "i64").
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  bool read_string(std::string& out);
  // A view of the unescaped text: into the input when the string has no escapes, else
  // into a buffer of the reader. Valid until the next call on the reader.
  bool read_string_view(std::string_view& out);

  // Arrays: enter_array consumes `[` (any other value fails as invalid type naming
  // `expected`); then array_next either positions at the next element (has = true) or
  // consumes the closing `]` (has = false). Commas are handled by array_next.
  bool enter_array(std::string_view expected = "a sequence");
  bool array_next(bool& has);
  // Objects: the same with `{`; object_next reads the next member name and its `:`.
  // The key view is valid until the next call on the reader.
  bool enter_object(std::string_view expected = "a map");
  bool object_next(bool& has, std::string_view& key);

  // Reads any one value, checking its syntax (and depth), and drops it.
  bool skip_value();
  // After the value of a document: only whitespace may follow ("trailing characters").
  bool finish();

  // Errors. fail() sets `message` at the current position (just after what was read);
  // fail_at_key() at the end of the last member name; invalid_type() describes the next
  // value ("invalid type: string \"x\", expected {expected}"), consuming it when it is a
  // scalar, and fails.
  bool fail(std::string message);
  bool fail_at(std::size_t offset, std::string message);
  bool fail_at_key(std::string message);
  bool invalid_type(std::string_view expected);

  bool failed() const { return failed_; }
  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }
  // Byte offset of the next unread byte.
  std::size_t offset() const { return static_cast<std::size_t>(cur_ - begin_); }
  // The input from the next unread byte to the end (for size hints; not consumed).
  std::string_view rest() const { return {cur_, static_cast<std::size_t>(end_ - cur_)}; }
  int depth() const { return depth_; }

 private:
  bool parse_string(std::string_view& out, std::string& scratch);
  bool next_in(char close, bool& has);
  bool scan_number(std::string_view& token, bool& integer);
  bool scan_integer(std::string_view& token, std::string_view expected);
  bool expect_literal(std::string_view word);
  bool enter(char open, std::string_view expected);
  bool describe_next(std::string& what);
  bool fail_peek(std::string message);
  void skip_ws();

  friend bool begin_document(Reader& r);

  static constexpr int kHardDepth = 1024;
  const char* begin_;
  const char* cur_;
  const char* end_;
  std::size_t key_end_ = 0;
  int depth_ = 0;
  int max_depth_;
  bool failed_ = false;
  Error error_;
  std::uint64_t open_first_[kHardDepth / 64] = {};  // per open level: no element read yet
  std::string scratch_;
  std::string key_scratch_;
};

// ---------------------------------------------------------------------------------------
// Value readers

// Specialise for custom types: `static bool read(Reader&, T&)`.
template <class T>
struct Value;

// Specialise for records (see the top of this file).
template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};

template <class T>
bool read_value(Reader& r, T& out);

template <>
struct Value<bool> {
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
};

namespace detail {
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1:
        return "i8";
      case 2:
        return "i16";
      case 4:
        return "i32";
      default:
        return "i64";
    }
  } else {
    switch (sizeof(T)) {
      case 1:
        return "u8";
      case 2:
        return "u16";
      case 4:
        return "u32";
      default:
        return "u64";
    }
  }
}
}  // namespace detail

template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>) struct Value<T> {
  static bool read(Reader& r, T& out) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t v = 0;
      if (!r.read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                         detail::integer_name<T>()))
        return false;
      out = static_cast<T>(v);
    } else {
      std::uint64_t v = 0;
      if (!r.read_unsigned(v, std::numeric_limits<T>::max(), detail::integer_name<T>())) return false;
      out = static_cast<T>(v);
    }
    return true;
  }
};

template <>
struct Value<std::string> {
  static bool read(Reader& r, std::string& out) { return r.read_string(out); }
};

// JSON null is none; any other value is read as T.
template <class T>
struct Value<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& out) {
    if (r.peek() == Type::null) {
      out.reset();
      return r.read_null();
    }
    out.emplace();
    return read_value(r, *out);
  }
};

// A JSON array of at most `max` elements: one element more fails with `too_many` at that
// element, before it is read. For counts from outside that need a cap of their own.
template <class T, class A>
bool read_array_at_most(Reader& r, std::vector<T, A>& out, std::size_t max, std::string_view too_many) {
  out.clear();
  if (!r.enter_array()) return false;
  for (;;) {
    bool has = false;
    if (!r.array_next(has)) return false;
    if (!has) return true;
    if (out.size() == max) return r.fail(std::string(too_many));
    out.emplace_back();
    if (!read_value(r, out.back())) return false;
  }
}

// A JSON array; null and every other type are refused.
template <class T, class A>
struct Value<std::vector<T, A>> {
  static bool read(Reader& r, std::vector<T, A>& out) {
    return read_array_at_most(r, out, out.max_size(), "too many elements");
  }
};

// A JSON object; a member name given twice: the later value wins.
template <class T, class C, class A>
struct Value<std::map<std::string, T, C, A>> {
  static bool read(Reader& r, std::map<std::string, T, C, A>& out) {
    out.clear();
    if (!r.enter_object()) return false;
    for (;;) {
      bool has = false;
      std::string_view key;
      if (!r.object_next(has, key)) return false;
      if (!has) return true;
      T& slot = out[std::string(key)];
      slot = T{};
      if (!read_value(r, slot)) return false;
    }
  }
};

// Reads a JSON string and turns it into T with `parse`, a callable taking the unescaped
// std::string_view and returning std::expected<T, std::string>; its error text becomes the
// reading error, positioned just after the string. Any other JSON type fails with
// "invalid type: ..., expected {expecting}".
template <class T, class Parse>
bool read_string_as(Reader& r, T& out, Parse&& parse, std::string_view expecting = "a string") {
  if (r.peek() != Type::string) return r.invalid_type(expecting);
  std::string_view text;
  if (!r.read_string_view(text)) return false;
  auto parsed = parse(text);
  if (!parsed) return r.fail(std::string(std::move(parsed.error())));
  out = std::move(*parsed);
  return true;
}

template <class E>
struct Variant {
  std::string_view name;
  E value;
};

namespace detail {
// "`a`" / "`a` or `b`" / "one of `a`, `b`, `c`"
std::string expected_names(std::span<const std::string_view> names);
bool read_enum_name(Reader& r, std::span<const std::string_view> names, std::size_t& index);
}  // namespace detail

// A unit-variant enumeration written as its name: a JSON string equal to one of the
// names (case-sensitive), or the one-member object {"name": null}. Another string fails
// with "unknown variant `{}`, expected one of `a`, `b`, ..."; another JSON type with
// "invalid type: ..., expected variant identifier".
template <class E, std::size_t N>
bool read_enum(Reader& r, E& out, const Variant<E> (&variants)[N]) {
  std::string_view names[N];
  for (std::size_t i = 0; i < N; ++i) names[i] = variants[i].name;
  std::size_t index = 0;
  if (!detail::read_enum_name(r, names, index)) return false;
  out = variants[index].value;
  return true;
}

// The JSON name of an enumeration value (for writers); empty when not listed.
template <class E, std::size_t N>
std::string_view enum_name(E value, const Variant<E> (&variants)[N]) {
  for (const auto& v : variants)
    if (v.value == value) return v.name;
  return {};
}

// ---------------------------------------------------------------------------------------
// Records

struct Strict {
  static constexpr bool skip_unknown = false;
  static constexpr bool array_form = true;
};
struct Lenient {
  static constexpr bool skip_unknown = true;
  static constexpr bool array_form = true;
};

enum class Presence : std::uint8_t { required, optional, optional_in_object };

struct NoDefault {};

template <class R, class M, class D = NoDefault>
struct Field {
  std::string_view key;
  M R::*member;
  Presence presence = Presence::required;
  bool (*reader)(Reader&, M&) = nullptr;
  D default_value{};

  // The same field read by `read_fn` instead of Value<M>.
  constexpr Field with(bool (*read_fn)(Reader&, M&)) const {
    Field f = *this;
    f.reader = read_fn;
    return f;
  }
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member, Presence::required};
}
template <class R, class M>
constexpr Field<R, M> optional_field(std::string_view key, M R::*member) {
  return {key, member, Presence::optional};
}
template <class R, class M, class D>
constexpr Field<R, M, D> optional_field(std::string_view key, M R::*member, D default_value) {
  return {key, member, Presence::optional, nullptr, default_value};
}
template <class R, class M>
constexpr Field<R, M> object_optional_field(std::string_view key, M R::*member) {
  return {key, member, Presence::optional_in_object};
}

namespace detail {
// Member and variant names from the input are shown escaped and cut to 64 bytes, as
// values are.
std::string unknown_field(std::string_view key, std::span<const std::string_view> names);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t index, std::string_view name, std::size_t count);

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<R>::fields)>>;

template <class R, std::size_t... I>
constexpr std::array<std::string_view, sizeof...(I)> field_names(std::index_sequence<I...>) {
  return {std::get<I>(Record<R>::fields).key...};
}

template <class R>
inline constexpr auto names_of = field_names<R>(std::make_index_sequence<field_count<R>>{});

template <class R, class M, class D>
bool read_field(Reader& r, R& out, const Field<R, M, D>& f) {
  if (f.reader) return f.reader(r, out.*f.member);
  return read_value(r, out.*f.member);
}

template <class R, class M, class D>
void set_default(R& out, const Field<R, M, D>& f) {
  if constexpr (!std::is_same_v<D, NoDefault>) out.*f.member = f.default_value;
}

template <class R>
constexpr bool skip_unknown() {
  if constexpr (requires { Record<R>::skip_unknown; })
    return Record<R>::skip_unknown;
  else
    return false;
}
template <class R>
constexpr bool array_form() {
  if constexpr (requires { Record<R>::array_form; })
    return Record<R>::array_form;
  else
    return true;
}

template <class R, std::size_t... I>
int find_field([[maybe_unused]] std::string_view key, std::index_sequence<I...>) {
  int found = -1;
  (void)((key == std::get<I>(Record<R>::fields).key ? (found = static_cast<int>(I), true) : false) || ...);
  return found;
}

template <class R, std::size_t... I>
bool read_field_at([[maybe_unused]] Reader& r, [[maybe_unused]] R& out, [[maybe_unused]] int index,
                   std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == static_cast<int>(I) ? (ok = read_field(r, out, std::get<I>(Record<R>::fields)), true)
                                       : false) ||
         ...);
  return ok;
}

template <class R>
bool read_object_form(Reader& r, R& out) {
  constexpr std::size_t n = field_count<R>;
  using Seq = std::make_index_sequence<n>;
  if (!r.enter_object()) return false;
  std::uint64_t seen = 0;
  for (;;) {
    bool has = false;
    std::string_view key;
    if (!r.object_next(has, key)) return false;
    if (!has) break;
    const int index = find_field<R>(key, Seq{});
    if (index < 0) {
      if constexpr (skip_unknown<R>()) {
        if (!r.skip_value()) return false;
        continue;
      } else {
        return r.fail_at_key(unknown_field(key, names_of<R>));
      }
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return r.fail_at_key(duplicate_field(key));
    seen |= bit;
    if (!read_field_at(r, out, index, Seq{})) return false;
  }
  // Settle the fields not seen, in declaration order.
  bool ok = true;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(([&] {
             const auto& f = std::get<I>(Record<R>::fields);
             if ((seen >> I) & 1U) return true;
             if (f.presence == Presence::required)
               return ok = r.fail("missing field `" + std::string(f.key) + "`");
             set_default(out, f);
             return true;
           }()) &&
           ...);
  }
  (Seq{});
  return ok;
}

template <class R>
bool read_array_form(Reader& r, R& out) {
  constexpr std::size_t n = field_count<R>;
  if (!r.enter_array("a sequence")) return false;
  bool ok = true;
  bool ended = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)(([&] {
             const auto& f = std::get<I>(Record<R>::fields);
             if (!ended) {
               bool has = false;
               if (!r.array_next(has)) return ok = false;
               if (has) return ok = read_field(r, out, f);
               ended = true;
             }
             if (f.presence == Presence::optional) {
               set_default(out, f);
               return true;
             }
             return ok = r.fail(invalid_length(I, Record<R>::name, n));
           }()) &&
           ...);
  }
  (std::make_index_sequence<n>{});
  if (!ok) return false;
  if (ended) return true;
  bool more = false;
  if (!r.array_next(more)) return false;
  if (more) return r.fail_at(r.offset() + 1, "trailing characters");
  return true;
}
}  // namespace detail

template <class R>
requires IsRecord<R>
bool read_record(Reader& r, R& out) {
  static_assert(detail::field_count<R> <= 64, "a record has at most 64 fields");
  out = R{};
  switch (r.peek()) {
    case Type::object:
      return detail::read_object_form(r, out);
    case Type::array:
      if constexpr (detail::array_form<R>()) return detail::read_array_form(r, out);
      [[fallthrough]];
    default:
      return r.invalid_type("struct " + std::string(Record<R>::name));
  }
}

template <class T>
bool read_value(Reader& r, T& out) {
  if constexpr (IsRecord<T>)
    return read_record(r, out);
  else
    return Value<T>::read(r, out);
}

// ---------------------------------------------------------------------------------------
// Documents

// Starts reading a whole document: refuses a leading byte-order mark. (read_document
// calls it; hand-written document readers call it, read, then Reader::finish.)
bool begin_document(Reader& r);

// Reads a whole document as T: exactly one value with only whitespace around it. A
// leading byte-order mark is refused.
template <class T>
Result<T> read_document(std::string_view bytes, int max_depth = kMaxDepth) {
  Reader r(bytes, max_depth);
  T value{};
  if (!begin_document(r) || !read_value(r, value) || !r.finish()) return std::unexpected(r.take_error());
  return value;
}
template <class T>
Result<T> read_document(std::span<const std::uint8_t> bytes, int max_depth = kMaxDepth) {
  return read_document<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                          max_depth);
}

// Checks that the bytes hold one well-formed JSON document.
Result<void> validate_document(std::string_view bytes, int max_depth = kMaxDepth);

// ---------------------------------------------------------------------------------------
// Writing

// Which writer is for what. Two ways to meet a string that is not valid UTF-8:
//   pretty(), compact()   replace each bad byte by U+FFFD and never fail. For text shown or
//                         sent on (log lines, replies to the page, error bodies), where a
//                         readable approximation is right.
//   pretty_exact()        refuses: an error value, nothing written. For records that must
//                         hold their text exactly (state files) when a text in them may
//                         come from disk unchecked (a file name from a folder listing).
// The state-file writer of the install transactions (fsx::write_json) stops the program
// instead; that is only right for records whose every text was checked on the way in
// (read by the strict reader here, which refuses invalid UTF-8, or built by the program).

// Two-space indent, one member or element per line, ": " between name and value, empty
// object "{}" and empty array "[]", no final line end. Strings keep non-ASCII text as
// UTF-8; invalid UTF-8 bytes in strings are written as U+FFFD (never throws).
std::string pretty(const nlohmann::ordered_json& value);
// The same without any blank or line break.
std::string compact(const nlohmann::ordered_json& value);
// The pretty form, or Error "invalid UTF-8 in string" (no position) when any string or
// member name is not valid UTF-8.
Result<std::string> pretty_exact(const nlohmann::ordered_json& value);

// Appends the pretty() form of a value to a string piece by piece: the same bytes as
// pretty() of the value built whole, in one pass and without the whole value in memory
// (a record of 100,000 entries costs its text, not a tree of it). The caller may take the
// text written so far out of the string between calls (to stream it to a file): the writer
// keeps no position in it.
//
//   PrettyWriter w(out);
//   w.begin_object(); w.key("seq"); w.number(5); w.end_object();   // {\n  "seq": 5\n}
//
// Calls must form one JSON value: a key before each member value, every container closed
// (misuse is a program fault). Texts are written as UTF-8 unchanged; `utf8_valid()` turns
// false once a key or string was not valid UTF-8 (what a strict dump refuses), and the
// caller decides what that means.
class PrettyWriter {
 public:
  explicit PrettyWriter(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The name of the next member of the open object.
  void key(std::string_view name);
  void string(std::string_view text);
  void number(std::uint64_t n);
  void null();
  // A whole value built as a tree (a small part of a large record), indented in place.
  void value(const nlohmann::ordered_json& v);

  bool utf8_valid() const { return utf8_valid_; }

 private:
  void before_value();
  void close(char bracket);
  void newline_indent(std::size_t depth);
  void quoted(std::string_view text);

  std::string& out_;
  std::vector<std::size_t> open_;  // members or elements written so far, per open container
  bool after_key_ = false;
  bool utf8_valid_ = true;
};

}  // namespace ravn::json
