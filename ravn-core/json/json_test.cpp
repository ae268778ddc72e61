/*
 * Exercises the ravn::json document reader, its cursor-level Reader and its writers against fixed
 * inputs, checking exact messages, lines and columns. Test types say how they are read by
 * specializing ravn::json::Value (a custom scalar, or an enum with named variants) or
 * ravn::json::Record (a field tuple on a Strict or Lenient base). read_document then reads a whole
 * text into one of them. read_error and validate_error turn every outcome into an Error, so
 * table-driven cases can share expect_errors. The writer tests build nlohmann::ordered_json values
 * and compare pretty, compact, pretty_exact and the streaming PrettyWriter output byte for byte.
 */
#include "ravn-core/json/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using ravn::json::Error;
using ravn::json::read_document;
using ravn::json::Reader;

// A digest text with its own reading error, like the documents' digests.
struct Digest {
  std::string text;
  friend bool operator==(const Digest&, const Digest&) = default;
};

// Read through the name table in Value<Kind>::variants below, so the JSON names differ in case
// from the enumerators.
enum class Kind { Game, Channel, Pointer, Release };

// Read as a Strict record with three required fields. It carries most of the unknown-field,
// duplicate-field and missing-field checks, and of the three-element array form.
struct Entry {
  std::string path;
  std::uint64_t size = 0;
  Digest sha256;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// media_type is an optional last field, so the array form of a Blob may stop after size.
struct Blob {
  Digest sha256;
  std::uint64_t size = 0;
  std::optional<std::string> media_type;
};

// Mixes required and optional fields so that the array form has optional positions between
// required ones. Positions follow the order in Record<Doc>::fields, not the member order here.
struct Doc {
  std::uint32_t schema_version = 0;
  Kind kind = Kind::Game;
  std::vector<std::string> args;
  std::vector<Entry> files;
  std::optional<Blob> notes;
  std::uint64_t generation = 0;
  bool rollback = false;
  std::string name;
};

// Pair, Single and Empty have two, one and no fields, so each wording of the expected-field list
// in unknown-field messages can be checked.
struct Pair {
  std::string a;
  std::string b;
};

struct Single {
  std::string only;
};

struct Empty {};

// Lenient records, like the state files and wire records.
struct Mark {
  std::uint64_t seq = 0;
  Digest sha256;
};

// Both members are optional maps, so an empty object reads. The values of marks are nested lenient
// Mark records.
struct State {
  std::map<std::string, Mark> marks;
  std::map<std::string, std::uint64_t> generations;
};

// pointer is read through object_optional_field, which treats presence differently in the object
// and array forms.
struct Channel {
  std::string id;
  std::optional<std::string> pointer;
};

struct ObjectOnly {
  std::string id;
};

// Covers signed integer targets and a field read by its own function instead of the default string
// reader.
struct Signed {
  std::int64_t delta = 0;
  std::int32_t small = 0;
  std::string upper;
};

// Reads a JSON string and then upper-cases ASCII letters in place: 'a' (97) minus 32 gives 'A'
// (65). Bytes outside 'a'..'z', including every byte of a multi-byte character, are left
// unchanged. A failed read_string returns false before any change.
bool read_upper(Reader& r, std::string& out) {
  if (!r.read_string(out)) return false;
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  return true;
}

}  // namespace

// read_string_as reads a JSON string and hands its unescaped text to the lambda. An unexpected
// result becomes the read error, placed at the end of the value. A value that is not a string gets
// the reader's own type error instead.
template <>
struct ravn::json::Value<Digest> {
  static bool read(Reader& r, Digest& out) {
    return read_string_as(r, out, [](std::string_view t) -> std::expected<Digest, std::string> {
      if (t.size() != 64 || t.find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return std::unexpected(std::string("invalid sha256: expected 64 lowercase hex characters"));
      return Digest{std::string(t)};
    });
  }
};

template <>
struct ravn::json::Value<Kind> {
  // Maps each JSON name to its enumerator. This order is the order listed in unknown-variant
  // messages, and enum_name looks names up in the same table.
  static constexpr Variant<Kind> variants[] = {{"game", Kind::Game},
                                               {"channel", Kind::Channel},
                                               {"pointer", Kind::Pointer},
                                               {"release", Kind::Release}};
  // read_enum accepts either a string naming a variant or an object with exactly one member, whose
  // name is the variant and whose value must be null.
  static bool read(Reader& r, Kind& out) { return read_enum(r, out, variants); }
};

// The Strict base makes an unknown member fail at once. The tuple order sets the array-form
// positions, the order of the expected-field list, and which missing field is named first.
template <>
struct ravn::json::Record<Entry> : ravn::json::Strict {
  // Appears in messages such as "expected struct Entry" and "struct Entry with 3 elements".
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields =
      std::tuple{field("path", &Entry::path), field("size", &Entry::size), field("sha256", &Entry::sha256)};
};

// An optional_field may be absent from the object form and may be left off the end of the array
// form.
template <>
struct ravn::json::Record<Blob> : ravn::json::Strict {
  static constexpr std::string_view name = "Blob";
  static constexpr auto fields = std::tuple{field("sha256", &Blob::sha256), field("size", &Blob::size),
                                            optional_field("media_type", &Blob::media_type)};
};

// The third argument of optional_field sets the value used when the member is absent, so
// generation becomes 7. Absent members without one keep their initializers, so args stays empty
// and rollback false. Only notes, an std::optional, also accepts null.
template <>
struct ravn::json::Record<Doc> : ravn::json::Strict {
  static constexpr std::string_view name = "Doc";
  static constexpr auto fields = std::tuple{field("schema_version", &Doc::schema_version),
                                            field("kind", &Doc::kind),
                                            optional_field("args", &Doc::args),
                                            field("files", &Doc::files),
                                            optional_field("notes", &Doc::notes),
                                            optional_field("generation", &Doc::generation, 7),
                                            optional_field("rollback", &Doc::rollback),
                                            field("name", &Doc::name)};
};

template <>
struct ravn::json::Record<Pair> : ravn::json::Strict {
  static constexpr std::string_view name = "Pair";
  static constexpr auto fields = std::tuple{field("a", &Pair::a), field("b", &Pair::b)};
};

template <>
struct ravn::json::Record<Single> : ravn::json::Strict {
  static constexpr std::string_view name = "Single";
  static constexpr auto fields = std::tuple{field("only", &Single::only)};
};

// An empty tuple: both {} and [] read, and any member is refused with "there are no fields".
template <>
struct ravn::json::Record<Empty> : ravn::json::Strict {
  static constexpr std::string_view name = "Empty";
  static constexpr auto fields = std::tuple{};
};

// The Lenient base skips undeclared members, while declared ones are still type-checked and
// required ones are still required.
template <>
struct ravn::json::Record<Mark> : ravn::json::Lenient {
  static constexpr std::string_view name = "Mark";
  static constexpr auto fields = std::tuple{field("seq", &Mark::seq), field("sha256", &Mark::sha256)};
};

template <>
struct ravn::json::Record<State> : ravn::json::Lenient {
  static constexpr std::string_view name = "State";
  static constexpr auto fields =
      std::tuple{optional_field("marks", &State::marks), optional_field("generations", &State::generations)};
};

// object_optional_field lets pointer be absent in the object form, but the array form still needs
// an element in its position. There, null reads as none.
template <>
struct ravn::json::Record<Channel> : ravn::json::Lenient {
  static constexpr std::string_view name = "Channel";
  static constexpr auto fields =
      std::tuple{field("id", &Channel::id), object_optional_field("pointer", &Channel::pointer)};
};

// array_form = false refuses an array as a type error naming the record, instead of reading it by
// position.
template <>
struct ravn::json::Record<ObjectOnly> : ravn::json::Strict {
  static constexpr std::string_view name = "ObjectOnly";
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{field("id", &ObjectOnly::id)};
};

// .with(&read_upper) makes read_upper read the upper member, so the stored text comes out
// upper-cased.
template <>
struct ravn::json::Record<Signed> : ravn::json::Strict {
  static constexpr std::string_view name = "Signed";
  static constexpr auto fields =
      std::tuple{optional_field("delta", &Signed::delta), optional_field("small", &Signed::small),
                 optional_field("upper", &Signed::upper).with(&read_upper)};
};

namespace {

// A digest text that passes the 64-lowercase-hex check, shared by every valid Entry, Blob and Mark
// input below.
const std::string kHex(64, 'a');
// The object form of the Entry that the record tests build as expected: path a/b.txt, size 5,
// digest kHex.
const std::string kEntry = R"({"path":"a/b.txt","size":5,"sha256":")" + kHex + R"("})";

// The error of reading `text` as T, or a marker when it reads.
template <class T>
Error read_error(std::string_view text) {
  auto r = read_document<T>(text);
  // The marker message can match no expected message, so an input that wrongly reads fails the
  // comparison instead of passing with empty fields.
  if (r) return Error{"<read successfully>", 0, 0};
  return r.error();
}

// line counts from 1. column is the byte position on that line where the reader stopped, or 0
// before any byte of the line.
struct ErrorCase {
  std::string input;
  std::string message;
  std::uint64_t line;
  std::uint64_t column;
};

// SCOPED_TRACE tags every failure with its input, so a failing row in a table can be found.
// Message, line and column are all compared.
void expect_errors(const std::vector<ErrorCase>& cases, Error (*read)(std::string_view)) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Error e = read(c.input);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.line, c.line);
    EXPECT_EQ(e.column, c.column);
  }
}

// Same shape as read_error, but it only checks syntax with no target type, which separates parser
// errors from value errors.
Error validate_error(std::string_view text) {
  auto r = ravn::json::validate_document(text);
  if (r) return Error{"<read successfully>", 0, 0};
  return r.error();
}

// ---------------------------------------------------------------------------------------
// Syntax and document framing

TEST(JsonSyntax, DocumentFramingAndSyntaxErrors) {
  expect_errors(
      {
          {"", "EOF while parsing a value", 1, 0},
          {" \n\t\r ", "EOF while parsing a value", 2, 3},
          {"\xEF\xBB\xBF{}", "expected value (a byte-order mark is not allowed)", 1, 1},
          {"{} x", "trailing characters", 1, 4},
          {"{}{}", "trailing characters", 1, 3},
          {"[1] 2", "trailing characters", 1, 5},
          {"\f{}", "expected value", 1, 1},
          {"nul", "EOF while parsing a value", 1, 3},
          {"nulx", "invalid literal", 1, 4},
          {"True", "expected value", 1, 1},
          {"[1,]", "trailing comma", 1, 4},
          {"{\"a\":1,}", "trailing comma", 1, 8},
          {"[1 2]", "expected `,` or `]`", 1, 4},
          {"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
          {"{\"a\" 1}", "expected `:`", 1, 6},
          {"{1:2}", "key must be a string", 1, 2},
          {"[1,", "EOF while parsing a value", 1, 3},
          {"[1", "EOF while parsing a list", 1, 2},
          {"{\"a\":1", "EOF while parsing an object", 1, 6},
          {"{\"a\"", "EOF while parsing an object", 1, 4},
          {"\"abc", "EOF while parsing a string", 1, 4},
          {"01", "invalid number", 1, 2},
          {"-", "EOF while parsing a value", 1, 1},
          {"-x", "invalid number", 1, 2},
          {"1.", "EOF while parsing a value", 1, 2},
          {"1.e5", "invalid number", 1, 3},
          {"1e+", "EOF while parsing a value", 1, 3},
          {"+1", "expected value", 1, 1},
          {"'a'", "expected value", 1, 1},
      },
      validate_error);

  // Accepted inputs include trailing whitespace, a negative fraction with a signed exponent, an
  // upper-case E and deep mixed nesting.
  for (std::string ok : {"{}\n \t\r", " [ ] ", "0", "-0.5e-3", "1E+2", "\"\"", "null", "[true,false,null]",
                         "{\"a\":{\"b\":[1,{\"c\":\"d\"}]}}"}) {
    EXPECT_TRUE(ravn::json::validate_document(ok).has_value()) << ok;
  }
}

TEST(JsonSyntax, PositionsCountLinesFromOneAndColumnsInBytes) {
  // Line 3; the two-byte é before the fault counts as two columns.
  const Error e = validate_error("{\n  \"a\": 1,\n  \"é\": tru }");
  EXPECT_EQ(e.message, "invalid literal");
  EXPECT_EQ(e.line, 3u);
  EXPECT_EQ(e.column, 12u);
  EXPECT_EQ(e.full(), "invalid literal at line 3 column 12");
  // A line break that ends a line is on that line; the next line starts at column 0.
  const Error eof = validate_error("[\n");
  EXPECT_EQ(eof.full(), "EOF while parsing a list at line 2 column 0");
  // An Error built from a message alone prints the message with no position.
  EXPECT_EQ(Error{"plain"}.full(), "plain");
}

TEST(JsonSyntax, StringsDecodeEscapesAndSurrogatePairs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("plain")", "plain"},
      {R"("q\"b\\s\/")", "q\"b\\s/"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0061\u00e9\u20AC")", "a\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00!")", "\xF0\x9F\x98\x80!"},
      {R"("x\u0000y")", std::string("x\0y", 3)},
      {"\"d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80 long enough to use the wide scan\"",
       "d\xC3\xA9j\xC3\xA0 \xF0\x9F\x98\x80 long enough to use the wide scan"},
      {"\"\xE2\x82\xAC\\n\xE2\x82\xAC tail\"", "\xE2\x82\xAC\n\xE2\x82\xAC tail"},
      {"\"\x7F\"", "\x7F"},
  };
  for (const auto& [input, expected] : cases) {
    auto r = read_document<std::string>(input);
    ASSERT_TRUE(r.has_value()) << input << ": " << r.error();
    EXPECT_EQ(*r, expected) << input;
  }
}

TEST(JsonSyntax, StringFaultsAreRefused) {
  // A lone surrogate fails at the end of its escape, column 7. When a non-surrogate escape
  // follows, it fails at the end of that second escape, column 13. Raw tabs and other bytes below
  // 0x20 fail at the byte itself. Each malformed UTF-8 sequence fails at its first byte: column 2
  // right after the quote, column 4 after "ab" or after an escape, and column 18 after sixteen
  // letters.
  expect_errors(
      {
          {R"("\ud800")", "lone surrogate in \\u escape", 1, 7},
          {R"("\udc00x")", "lone surrogate in \\u escape", 1, 7},
          {R"("\ud800\u0041")", "lone surrogate in \\u escape", 1, 13},
          {R"("\ud800\n")", "lone surrogate in \\u escape", 1, 7},
          {R"("\u12g4")", "invalid \\u escape: expected four hex digits", 1, 6},
          {R"("\x")", "invalid escape", 1, 3},
          {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
          {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
          {"\"\xFF\"", "invalid UTF-8 in string", 1, 2},
          {"\"\xC0\x80\"", "invalid UTF-8 in string", 1, 2},
          {"\"\xED\xA0\x80\"", "invalid UTF-8 in string", 1, 2},
          {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string", 1, 2},
          {"\"ab\xE2\x82\"", "invalid UTF-8 in string", 1, 4},
          {"\"\\n\x80\"", "invalid UTF-8 in string", 1, 4},
          {"\"abcdefghijklmnop\xFE\"", "invalid UTF-8 in string", 1, 18},
          {R"("abc\)", "EOF while parsing a string", 1, 5},
          {R"("\u12)", "EOF while parsing a string", 1, 5},
      },
      &read_error<std::string>);
}

TEST(JsonSyntax, DepthLimitFailsCleanly) {
  // n opening brackets followed by n closing ones, so the nesting depth is exactly n.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // 128 levels read under the default limit. One more fails at the 129th bracket, column 129.
  EXPECT_TRUE(ravn::json::validate_document(nested(128)).has_value());
  const Error over = validate_error(nested(129));
  EXPECT_EQ(over.message, "recursion limit exceeded");
  EXPECT_EQ(over.column, 129u);
  // Far deeper input is one ordinary error, not a stack overflow.
  EXPECT_EQ(validate_error(std::string(1'000'000, '[')).message, "recursion limit exceeded");
  // Only the first brace opens an object. The second stands where a key must be, so the key error
  // comes first and nesting never gets deep.
  EXPECT_EQ(validate_error(std::string(500'000, '{') + "").message, "key must be a string");
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  // Each {"a": opens one object level, so 200 of them pass the limit even though they alternate
  // keys and values.
  EXPECT_EQ(validate_error(objects).message, "recursion limit exceeded");
  // The limit holds inside values a lenient record skips, and counts record levels.
  EXPECT_EQ(read_error<State>("{\"x\":" + nested(200) + "}").message, "recursion limit exceeded");
  EXPECT_TRUE(read_document<State>("{\"x\":" + nested(127) + "}").has_value());
  EXPECT_EQ(read_error<State>("{\"x\":" + nested(128) + "}").message, "recursion limit exceeded");
  // A lower limit of the caller's choice.
  EXPECT_EQ(ravn::json::validate_document("[[1]]", 1).error().message, "recursion limit exceeded");
}

// ---------------------------------------------------------------------------------------
// Scalars

TEST(JsonValues, IntegersAcceptOnlyPlainIntegersInRange) {
  // Every input is read as both u64 and u32. The expected text is the decimal result when it reads
  // and the error message when it fails.
  struct Case {
    std::string input;
    std::string u64;  // result text or error message
    std::string u32;
  };
  // 2^32 fits u64 but not u32, and 2^64 fits neither. -0, 1.0 and 1e3 are refused although their
  // values are in range, because only plain non-negative integer text is accepted. Messages quote
  // the number as written, so 1e3 stays 1e3.
  const std::vector<Case> cases = {
      {"0", "0", "0"},
      {"4294967295", "4294967295", "4294967295"},
      {"4294967296", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"18446744073709551615", "18446744073709551615",
       "invalid value: integer `18446744073709551615`, expected u32"},
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u64",
       "invalid value: integer `18446744073709551616`, expected u32"},
      {"99999999999999999999999", "invalid value: integer `99999999999999999999999`, expected u64",
       "invalid value: integer `99999999999999999999999`, expected u32"},
      {"-1", "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u32"},
      {"-0", "invalid value: integer `-0`, expected u64", "invalid value: integer `-0`, expected u32"},
      {"1.0", "invalid type: floating point `1.0`, expected u64",
       "invalid type: floating point `1.0`, expected u32"},
      {"1e3", "invalid type: floating point `1e3`, expected u64",
       "invalid type: floating point `1e3`, expected u32"},
      {"\"1\"", "invalid type: string \"1\", expected u64", "invalid type: string \"1\", expected u32"},
      {"null", "invalid type: null, expected u64", "invalid type: null, expected u32"},
      {"true", "invalid type: boolean `true`, expected u64", "invalid type: boolean `true`, expected u32"},
      {"[1]", "invalid type: sequence, expected u64", "invalid type: sequence, expected u32"},
      {"{}", "invalid type: map, expected u64", "invalid type: map, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto a = read_document<std::uint64_t>(c.input);
    EXPECT_EQ(a ? std::to_string(*a) : a.error().message, c.u64);
    auto b = read_document<std::uint32_t>(c.input);
    EXPECT_EQ(b ? std::to_string(*b) : b.error().message, c.u32);
  }
  // The position of a value error is the end of the value.
  EXPECT_EQ(read_error<std::uint64_t>("  -12 ").column, 5u);
  EXPECT_EQ(read_error<std::uint64_t>("[1]").column, 1u);
}

TEST(JsonValues, SignedIntegersAndBooleans) {
  // Both ends of i64 and i32 read. One past either end names the target type, and a fraction is a
  // type error even for a signed target.
  EXPECT_EQ(read_document<std::int64_t>("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(read_document<std::int64_t>("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(read_document<std::int64_t>("-17").value(), -17);
  EXPECT_EQ(read_error<std::int64_t>("9223372036854775808").message,
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(read_error<std::int64_t>("-9223372036854775809").message,
            "invalid value: integer `-9223372036854775809`, expected i64");
  EXPECT_EQ(read_error<std::int32_t>("2147483648").message,
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(read_document<std::int32_t>("-2147483648").value(), INT32_MIN);
  EXPECT_EQ(read_error<std::int64_t>("-1.5").message, "invalid type: floating point `-1.5`, expected i64");
  EXPECT_TRUE(read_document<bool>("true").value());
  EXPECT_FALSE(read_document<bool>(" false ").value());
  // Booleans accept only the true and false literals. A quoted "true" and null are type errors.
  EXPECT_EQ(read_error<bool>("\"true\"").message, "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(read_error<bool>("null").message, "invalid type: null, expected a boolean");
  EXPECT_EQ(read_error<std::string>("5").message, "invalid type: integer `5`, expected a string");
}

TEST(JsonValues, TypeErrorsShowLongOrOddStringsShortened) {
  // Strings quoted in type errors are re-escaped, so a quote and a line feed show as \" and \n.
  EXPECT_EQ(read_error<std::uint64_t>(R"("a\"b\n")").message,
            R"(invalid type: string "a\"b\n", expected u64)");
  const Error e = read_error<std::uint64_t>("\"" + std::string(1000, 'x') + "\"");
  // The shown string is cut to 64 bytes plus "...". The column is still the real end of the value:
  // opening quote, 1000 bytes and closing quote make 1002.
  EXPECT_EQ(e.message, "invalid type: string \"" + std::string(64, 'x') + "...\", expected u64");
  EXPECT_EQ(e.column, 1002u);
}

TEST(JsonValues, OptionalsVectorsAndMaps) {
  // An optional reads null as none and otherwise reads its inner type, reporting the inner type's
  // error.
  EXPECT_EQ(read_document<std::optional<std::uint64_t>>("null").value(), std::nullopt);
  EXPECT_EQ(read_document<std::optional<std::uint64_t>>("3").value(), 3u);
  EXPECT_EQ(read_error<std::optional<std::uint64_t>>("\"3\"").message,
            "invalid type: string \"3\", expected u64");
  EXPECT_EQ(read_document<std::vector<std::string>>("[]").value(), std::vector<std::string>{});
  EXPECT_EQ(read_document<std::vector<std::string>>(R"(["a","b"])").value(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(read_error<std::vector<std::string>>("null").message, "invalid type: null, expected a sequence");
  EXPECT_EQ(read_error<std::vector<std::string>>(R"(["a",1])").message,
            "invalid type: integer `1`, expected a string");
  using Map = std::map<std::string, std::uint64_t>;
  // A repeated map key keeps its last value, so b is 3, not 1. Records instead refuse repeated
  // members.
  EXPECT_EQ(read_document<Map>(R"({"b":1,"a":2,"b":3})").value(), (Map{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(read_error<Map>("[]").message, "invalid type: sequence, expected a map");
}

// ---------------------------------------------------------------------------------------
// Custom values

TEST(JsonValues, CustomValueErrorsCarryTheirOwnMessageAtTheEndOfTheValue) {
  // 64 upper-case letters have the right length but fail the lowercase check.
  const std::string upper = "{\"path\":\"p\",\"size\":1,\"sha256\":\"" + std::string(64, 'A') + "\"}";
  const Error e = read_error<Entry>(upper);
  EXPECT_EQ(e.message, "invalid sha256: expected 64 lowercase hex characters");
  EXPECT_EQ(e.column, upper.size() - 1);  // just after the closing quote of the digest
  // An escaped letter counts as the letter.
  const std::string escaped = "[\"p\",1,\"\\u0061" + std::string(63, 'a') + "\"]";
  EXPECT_EQ(read_document<Entry>(escaped).value().sha256.text, kHex);
  // In order: one byte short, one byte long, and two 64-byte texts spoiled by a leading space or
  // by a prefix.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), " " + std::string(63, 'a'),
                                 "sha256:" + std::string(57, 'a')}) {
    EXPECT_EQ(read_error<Entry>("[\"p\",1,\"" + bad + "\"]").message,
              "invalid sha256: expected 64 lowercase hex characters")
        << bad;
  }
  // Another JSON type is the reader's own type error.
  EXPECT_EQ(read_error<Entry>(R"(["p",1,5])").message, "invalid type: integer `5`, expected a string");
}

TEST(JsonValues, EnumsByNameOrOneMemberObject) {
  // A string and a one-member object with a null value both select a variant, and whitespace
  // around the object is allowed.
  EXPECT_EQ(read_document<Kind>("\"release\"").value(), Kind::Release);
  EXPECT_EQ(read_document<Kind>(R"({"channel":null})").value(), Kind::Channel);
  EXPECT_EQ(read_document<Kind>(R"( { "pointer" : null } )").value(), Kind::Pointer);
  // An unknown name fails at the end of its string or key: column 9 for the quoted Release, column
  // 4 for the key x. A non-null member value fails at that value, column 9. A second member fails
  // at the closing quote of its key, column 22.
  expect_errors(
      {
          {"\"Release\"",
           "unknown variant `Release`, expected one of `game`, `channel`, `pointer`, `release`", 1, 9},
          {R"({"x":null})", "unknown variant `x`, expected one of `game`, `channel`, `pointer`, `release`", 1,
           4},
          {R"({"game":1})", "invalid type: integer `1`, expected unit variant", 1, 9},
          {R"({"game":null,"channel":null})", "invalid length 2, expected a map with a single variant name",
           1, 22},
          {"{}", "invalid length 0, expected a map with a single variant name", 1, 2},
          {"5", "invalid type: integer `5`, expected variant identifier", 1, 1},
          {"null", "invalid type: null, expected variant identifier", 1, 4},
      },
      &read_error<Kind>);
  // enum_name maps an enumerator back to its JSON name through the same variants table.
  EXPECT_EQ(ravn::json::enum_name(Kind::Pointer, ravn::json::Value<Kind>::variants), "pointer");
}

// ---------------------------------------------------------------------------------------
// Records

TEST(JsonRecords, ObjectFormInAnyOrderAndArrayForm) {
  const Entry expected{"a/b.txt", 5, Digest{kHex}};
  // The declared order, a reordered object and the array form must all give the same Entry.
  EXPECT_EQ(read_document<Entry>(kEntry).value(), expected);
  EXPECT_EQ(read_document<Entry>(R"({"sha256":")" + kHex + R"(","size":5,"path":"a/b.txt"})").value(),
            expected);
  EXPECT_EQ(read_document<Entry>(R"(["a/b.txt",5,")" + kHex + R"("])").value(), expected);
  // Member names are compared after unescaping, case-sensitively.
  EXPECT_EQ(read_document<Entry>(R"({"p\u0061th":"a/b.txt","size":5,"sha256":")" + kHex + R"("})").value(),
            expected);
  EXPECT_EQ(read_error<Entry>(R"({"Path":"x"})").message,
            "unknown field `Path`, expected one of `path`, `size`, `sha256`");
  const std::vector<std::uint8_t> bytes(kEntry.begin(), kEntry.end());
  // The same text given as a byte span reads the same way as a string_view.
  EXPECT_EQ(read_document<Entry>(std::span<const std::uint8_t>(bytes)).value(), expected);
}

TEST(JsonRecords, StrictRecordRefusals) {
  const std::string d = "\"" + kHex + "\"";
  // The unknown member followed by a cut-off value fails at column 8, the end of its key, so the
  // value is never read and no EOF error appears. A duplicate fails at column 16, the end of the
  // second key. A missing field is reported at the closing brace, column 77 after the quoted
  // 64-byte digest. An extra array element is reported as trailing characters at its first byte,
  // column 75.
  expect_errors(
      {
          // Unknown members fail at once, naming the member and the fields in order.
          {R"({"path":"a","extra":1})", "unknown field `extra`, expected one of `path`, `size`, `sha256`", 1,
           19},
          {R"({"extra":[1,{"deep":)", "unknown field `extra`, expected one of `path`, `size`, `sha256`", 1,
           8},
          // Repeated members fail even when equal.
          {R"({"size":1,"size":1})", "duplicate field `size`", 1, 16},
          // The first missing required field in declaration order, at the close.
          {R"({"sha256":)" + d + "}", "missing field `path`", 1, 77},
          {R"({"path":"p","sha256":)" + d + "}", "missing field `size`", 1, 88},
          {"{}", "missing field `path`", 1, 2},
          // Array form: too short, too long.
          {R"(["p",1])", "invalid length 2, expected struct Entry with 3 elements", 1, 7},
          {"[]", "invalid length 0, expected struct Entry with 3 elements", 1, 2},
          {R"(["p",1,)" + d + ",2]", "trailing characters", 1, 75},
          // Any other value names the record.
          {"null", "invalid type: null, expected struct Entry", 1, 4},
          {"\"x\"", "invalid type: string \"x\", expected struct Entry", 1, 3},
          {"12", "invalid type: integer `12`, expected struct Entry", 1, 2},
          // Field values by their type.
          {R"({"path":null})", "invalid type: null, expected a string", 1, 12},
          {R"({"size":1.5})", "invalid type: floating point `1.5`, expected u64", 1, 11},
      },
      &read_error<Entry>);
}

// Member and variant names from the input are shown like values: escaped, and cut to 64
// bytes, so a huge key with line feeds in it cannot flood or split a message.
TEST(JsonRecords, NamesInMessagesAreEscapedAndCut) {
  // A key of 1 MiB checks that the message stays short however long the name is.
  const std::string long_key = std::string(1 << 20, 'k');
  const std::string cut = std::string(64, 'k') + "...";
  const struct {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"a\nb\"c":1})", "unknown field `a\\nb\\\"c`, expected one of `path`, `size`, `sha256`"},
      {"{\"" + long_key + "\":1}", "unknown field `" + cut + "`, expected one of `path`, `size`, `sha256`"},
      {R"({"size":1,"size":1})", "duplicate field `size`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 80));
    EXPECT_EQ(read_error<Entry>(c.text).message, c.message);
  }
  EXPECT_EQ(read_error<Kind>("\"" + long_key + "\"").message,
            "unknown variant `" + cut + "`, expected one of `game`, `channel`, `pointer`, `release`");
  EXPECT_EQ(read_error<Kind>(R"({"x\ty":null})").message,
            "unknown variant `x\\ty`, expected one of `game`, `channel`, `pointer`, `release`");
  // A cut never splits a character: the last whole one before 64 bytes stays.
  const std::string wide = "{\"a" + std::string(40, ' ') + [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "\u00e9";
    return s;
  }() + "\":1}";
  const std::string shown = read_error<Entry>(wide).message;
  EXPECT_EQ(shown.substr(0, 15), "unknown field `");
  // Takes the name between the backticks, starting after the 15-byte "unknown field `" prefix.
  const std::string name = shown.substr(15, shown.find('`', 15) - 15);
  EXPECT_EQ(name.size(), 63u + 3u) << name;  // "a", 40 spaces, 11 two-byte characters, "..."
}

TEST(JsonRecords, ExpectedFieldListGrammar) {
  // Two names are joined with "or", one name stands alone, and no fields gives "there are no
  // fields".
  EXPECT_EQ(read_error<Pair>(R"({"c":1})").message, "unknown field `c`, expected `a` or `b`");
  EXPECT_EQ(read_error<Single>(R"({"c":1})").message, "unknown field `c`, expected `only`");
  EXPECT_EQ(read_error<Empty>(R"({"c":1})").message, "unknown field `c`, there are no fields");
  // An empty record accepts both forms, and any array element is refused as trailing characters.
  EXPECT_TRUE(read_document<Empty>("{}").has_value());
  EXPECT_TRUE(read_document<Empty>("[]").has_value());
  EXPECT_EQ(read_error<Empty>("[1]").message, "trailing characters");
  // With one field, the message uses the singular "element".
  EXPECT_EQ(read_error<Single>("[]").message, "invalid length 0, expected struct Single with 1 element");
}

TEST(JsonRecords, DefaultsNullsAndDeclarationOrder) {
  const std::string files = "[" + kEntry + "]";
  // The members come in an order different from the declared one, and all optional members are
  // absent.
  auto full = read_document<Doc>(R"({"name":"n","files":)" + files + R"(,"kind":"game","schema_version":1})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_TRUE(full->args.empty());
  EXPECT_FALSE(full->notes.has_value());
  EXPECT_EQ(full->generation, 7u);  // the declared default
  EXPECT_FALSE(full->rollback);
  ASSERT_EQ(full->files.size(), 1u);

  // null is none only where the value itself is optional.
  auto with_null =
      read_document<Doc>(R"({"schema_version":1,"kind":"game","files":[],"notes":null,"name":""})");
  ASSERT_TRUE(with_null.has_value()) << with_null.error();
  EXPECT_FALSE(with_null->notes.has_value());
  // Each null fails as a type error at once, before the missing required fields would be noticed
  // at the closing brace.
  EXPECT_EQ(read_error<Doc>(R"({"args":null})").message, "invalid type: null, expected a sequence");
  EXPECT_EQ(read_error<Doc>(R"({"generation":null})").message, "invalid type: null, expected u64");
  EXPECT_EQ(read_error<Doc>(R"({"rollback":null})").message, "invalid type: null, expected a boolean");

  // Nested optional record: present, and its own optional member absent.
  auto notes = read_document<Doc>(R"({"schema_version":1,"kind":"game","files":[],"name":"",)"
                                  R"("notes":[")" +
                                  kHex + R"(",9]})");
  ASSERT_TRUE(notes.has_value()) << notes.error();
  ASSERT_TRUE(notes->notes.has_value());
  EXPECT_EQ(notes->notes->size, 9u);
  EXPECT_FALSE(notes->notes->media_type.has_value());
  // null inside a list of records is a type error naming the record, because the element is not
  // optional.
  EXPECT_EQ(read_error<Doc>(R"({"files":[null]})").message, "invalid type: null, expected struct Entry");

  // Missing kind and files: the first in declaration order is named.
  EXPECT_EQ(read_error<Doc>(R"({"schema_version":1,"name":""})").message, "missing field `kind`");
  // schema_version is first in declaration order, so it is named before kind, files and name.
  EXPECT_EQ(read_error<Doc>("{}").message, "missing field `schema_version`");
  // A repeated list is refused even when both are equal.
  EXPECT_EQ(read_error<Doc>(R"({"files":[],"files":[]})").message, "duplicate field `files`");
}

TEST(JsonRecords, ArrayFormLengths) {
  // schema_version, kind, [args], files, [notes], [generation], [rollback], name
  auto eight = read_document<Doc>(R"([1,"release",["x"],[],null,3,true,"n"])");
  ASSERT_TRUE(eight.has_value()) << eight.error();
  EXPECT_EQ(eight->kind, Kind::Release);
  EXPECT_EQ(eight->args, std::vector<std::string>{"x"});
  EXPECT_EQ(eight->generation, 3u);
  EXPECT_TRUE(eight->rollback);
  EXPECT_EQ(eight->name, "n");
  // With only two elements, the reported length is 3 and the column is the closing bracket, 10.
  // With seven elements, only name is missing and the length is 7. A ninth element is trailing
  // characters at its first byte, column 33, and a missing comma fails at the next string, also
  // column 33.
  expect_errors(
      {
          // Optional args is skipped over by position: the next missing required one is named.
          {R"([1,"game"])", "invalid length 3, expected struct Doc with 8 elements", 1, 10},
          {R"([1,"game",[],[],null,3,true])", "invalid length 7, expected struct Doc with 8 elements", 1, 28},
          {R"([1,"game",[],[],null,3,true,"n",0])", "trailing characters", 1, 33},
          {R"([1,"game",[],[],null,3,true,"n" "x"])", "expected `,` or `]`", 1, 33},
      },
      &read_error<Doc>);
  // Optional fields after the last required one may be left off.
  auto blob = read_document<Blob>("[\"" + kHex + "\",2]");
  ASSERT_TRUE(blob.has_value()) << blob.error();
  EXPECT_FALSE(blob->media_type.has_value());
  EXPECT_EQ(read_document<Blob>("[\"" + kHex + "\",2,\"text/plain\"]").value().media_type, "text/plain");
}

TEST(JsonRecords, LenientRecordsSkipUndeclaredMembers) {
  // The undeclared junk member holds nested arrays and objects and is skipped whole.
  const std::string mark = R"({"seq":3,"junk":[1,{"a":null}],"sha256":")" + kHex + R"("})";
  // The top-level member other is skipped. marks holds one Mark in object form and one in array
  // form, and each must read.
  auto s = read_document<State>(R"({"other":{"x":[true]},"marks":{"game:a":)" + mark + R"(,"game:b":[4,")" +
                                kHex + R"("]},"generations":{"a":2}})");
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_EQ(s->marks.size(), 2u);
  EXPECT_EQ(s->marks["game:a"].seq, 3u);
  EXPECT_EQ(s->marks["game:b"].seq, 4u);
  EXPECT_EQ(s->generations["a"], 2u);
  EXPECT_TRUE(read_document<State>("{}").value().marks.empty());
  // In array form, State takes marks and then generations by position. A third element is trailing
  // characters.
  auto arr = read_document<State>(R"([{},{"a":2}])");
  ASSERT_TRUE(arr.has_value()) << arr.error();
  EXPECT_EQ(arr->generations["a"], 2u);

  EXPECT_EQ(read_error<State>(R"({"marks":{},"marks":{}})").message, "duplicate field `marks`");
  EXPECT_EQ(read_error<State>(R"([{},{},{}])").message, "trailing characters");
  EXPECT_EQ(read_error<State>("null").message, "invalid type: null, expected struct State");
  // Lenient records still require their required fields and still type-check declared ones.
  EXPECT_EQ(read_error<State>(R"({"marks":{"k":{"seq":1}}})").message, "missing field `sha256`");
  EXPECT_EQ(read_error<State>(R"({"marks":{"k":{"seq":-1}}})").message,
            "invalid value: integer `-1`, expected u64");
  // Skipped values are still checked for syntax, and repeated undeclared members pass.
  EXPECT_EQ(read_error<State>(R"({"x":[1,}})").message, "expected value");
  EXPECT_TRUE(read_document<State>(R"({"x":1,"x":2})").has_value());
}

TEST(JsonRecords, ObjectOnlyPresenceAndFormFlags) {
  // Optional in the object form, required by position in the array form.
  EXPECT_FALSE(read_document<Channel>(R"({"id":"c"})").value().pointer.has_value());
  EXPECT_FALSE(read_document<Channel>(R"(["c",null])").value().pointer.has_value());
  EXPECT_EQ(read_document<Channel>(R"(["c","p"])").value().pointer, "p");
  EXPECT_EQ(read_error<Channel>(R"(["c"])").message,
            "invalid length 1, expected struct Channel with 2 elements");
  // A record that accepts only the object form.
  EXPECT_EQ(read_document<ObjectOnly>(R"({"id":"x"})").value().id, "x");
  EXPECT_EQ(read_error<ObjectOnly>(R"(["x"])").message, "invalid type: sequence, expected struct ObjectOnly");
  // A field with its own reader, and signed members.
  auto s = read_document<Signed>(R"({"upper":"abc","delta":-5,"small":7})");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->upper, "ABC");
  EXPECT_EQ(s->delta, -5);
  EXPECT_EQ(s->small, 7);
}

// A hand-written reader over the cursor: a list of [name, count] pairs.
bool read_pairs(Reader& r, std::vector<std::pair<std::string, std::uint64_t>>& out) {
  if (!r.enter_array()) return false;
  for (;;) {
    bool has = false;
    if (!r.array_next(has)) return false;
    if (!has) return true;
    auto& p = out.emplace_back();
    bool inner = false;
    if (!r.enter_array("a pair") || !r.array_next(inner)) return false;
    if (!inner) return r.fail("pair without a name");
    if (!ravn::json::read_value(r, p.first) || !r.array_next(inner)) return false;
    if (!inner) return r.fail("pair without a count");
    if (!ravn::json::read_value(r, p.second) || !r.array_next(inner)) return false;
    if (inner) return r.fail_at(r.offset() + 1, "trailing characters");
  }
}

TEST(JsonReader, HandWrittenReadersUseTheCursor) {
  std::vector<std::pair<std::string, std::uint64_t>> pairs;
  Reader r(std::string_view(R"( [["a",1], ["b",2]] )"));
  // begin_document comes before the first value and finish after the last. The chain stops at the
  // first false, and error() then holds the reason.
  ASSERT_TRUE(ravn::json::begin_document(r) && read_pairs(r, pairs) && r.finish()) << r.error();
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].first, "b");
  EXPECT_EQ(pairs[1].second, 2u);

  Reader bad(std::string_view(R"([["a"]])"));
  pairs.clear();
  EXPECT_FALSE(read_pairs(bad, pairs));
  // Column 6 is the inner closing bracket, where the count was expected.
  EXPECT_EQ(bad.error().full(), "pair without a count at line 1 column 6");
  // The first error sticks; later calls fail without replacing it.
  EXPECT_FALSE(bad.skip_value());
  EXPECT_EQ(bad.error().message, "pair without a count");

  // The first key holds an escaped line feed, and object_next hands it back unescaped. peek
  // reports the next value's type without consuming it, and skip_value passes over the whole
  // nested object.
  Reader objects(std::string_view(R"({"k\n":{"x":1}, "z": "y"})"));
  bool has = false;
  std::string_view key;
  ASSERT_TRUE(objects.enter_object() && objects.object_next(has, key));
  EXPECT_TRUE(has);
  EXPECT_EQ(key, "k\n");
  EXPECT_EQ(objects.peek(), ravn::json::Type::object);
  ASSERT_TRUE(objects.skip_value() && objects.object_next(has, key));
  EXPECT_EQ(key, "z");
  std::string_view value;
  ASSERT_TRUE(objects.read_string_view(value) && objects.object_next(has, key));
  EXPECT_EQ(value, "y");
  // object_next clears the flag at the closing brace, after which finish succeeds.
  EXPECT_FALSE(has);
  EXPECT_TRUE(objects.finish());
}

// ---------------------------------------------------------------------------------------
// Writing

TEST(JsonWriter, PrettyAndCompactLayouts) {
  // ordered_json keeps insertion order, so b is written before a.
  nlohmann::ordered_json v;
  v["marks"] = nlohmann::ordered_json::object();
  v["generations"] = {{"b", 2}, {"a", 1}};
  v["list"] = {1, "x"};
  v["empty"] = nlohmann::ordered_json::array();
  // pretty indents by two spaces, puts ": " after keys, writes empty containers as {} and [] on
  // one line, and adds no final newline.
  EXPECT_EQ(ravn::json::pretty(v),
            "{\n  \"marks\": {},\n  \"generations\": {\n    \"b\": 2,\n    \"a\": 1\n  },\n"
            "  \"list\": [\n    1,\n    \"x\"\n  ],\n  \"empty\": []\n}");
  EXPECT_EQ(ravn::json::compact(v), R"({"marks":{},"generations":{"b":2,"a":1},"list":[1,"x"],"empty":[]})");
  EXPECT_EQ(ravn::json::pretty(nlohmann::ordered_json::object()), "{}");
}

TEST(JsonWriter, EscapingAndInvalidUtf8) {
  const std::string text = std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f") + "\xC3\xA9\xF0\x9F\x98\x80";
  EXPECT_EQ(ravn::json::compact(nlohmann::ordered_json(text)),
            "\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\xF0\x9F\x98\x80\"");
  // Written strings read back unchanged.
  EXPECT_EQ(read_document<std::string>(ravn::json::compact(nlohmann::ordered_json(text))).value(), text);
  // Invalid UTF-8 becomes U+FFFD instead of an exception.
  EXPECT_EQ(ravn::json::compact(nlohmann::ordered_json(std::string("a\xFF"
                                                                   "b"))),
            "\"a\xEF\xBF\xBD"
            "b\"");
  // A cut-off lead byte is replaced too, and pretty replaces it the same way as compact.
  EXPECT_EQ(ravn::json::pretty(nlohmann::ordered_json{{"k", std::string("\xC3")}}),
            "{\n  \"k\": \"\xEF\xBF\xBD\"\n}");
}

TEST(JsonWriter, ExactFormRefusesInvalidUtf8InValuesAndNames) {
  nlohmann::ordered_json ok;
  ok["k\xC3\xA9"] = {1, "\xF0\x9F\x98\x80"};
  // For valid UTF-8, pretty_exact gives exactly the text of pretty.
  EXPECT_EQ(ravn::json::pretty_exact(ok), ravn::json::pretty(ok));
  // The refusal has no position (0, 0). Invalid bytes in a value, in a key, or deep inside an
  // array of objects are all refused.
  const Error refused{"invalid UTF-8 in string", 0, 0};
  EXPECT_EQ(ravn::json::pretty_exact(nlohmann::ordered_json{{"k", std::string("a\xFF")}}).error(), refused);
  EXPECT_EQ(ravn::json::pretty_exact(nlohmann::ordered_json{{std::string("\xC3"), 1}}).error(), refused);
  EXPECT_EQ(
      ravn::json::pretty_exact(nlohmann::ordered_json::array({"x", {{"deep", std::string("\xED\xA0\x80")}}}))
          .error(),
      refused);
}

// The streaming writer and pretty() of the same value built whole give the same bytes:
// nesting, empty containers, escapes, numbers, null, a tree written in place at depth.
TEST(JsonWriter, StreamingWriterWritesThePrettyForm) {
  using J = nlohmann::ordered_json;
  // odd is used both as a key and as a value, so both escaping paths are compared with pretty.
  const std::string odd = std::string("\"\\/\b\f\n\r\t\x01\x1f\x7f") + "\xC3\xA9";
  const J tree = {{"doc", "x\ny"}, {"sig", {{"alg", "ed25519"}, {"list", J::array({1, J::object()})}}}};
  J whole = J::object();
  whole["marks"] = J::object();
  // The largest u64 must be written exactly, not through a floating-point form.
  whole[odd] = {{"seq", 18446744073709551615ull}, {"sha256", odd}};
  whole["list"] = J::array({nullptr, J::array(), J::array({J::object(), 0}), tree});
  whole["tree"] = tree;

  // The writer appends after the existing "kept:" text instead of replacing it.
  std::string out = "kept:";
  ravn::json::PrettyWriter w(out);
  w.begin_object();
  w.key("marks");
  w.begin_object();
  w.end_object();
  w.key(odd);
  w.begin_object();
  w.key("seq");
  w.number(18446744073709551615ull);
  w.key("sha256");
  w.string(odd);
  w.end_object();
  w.key("list");
  w.begin_array();
  w.null();
  w.begin_array();
  w.end_array();
  w.begin_array();
  w.begin_object();
  w.end_object();
  w.number(0);
  w.end_array();
  // value writes a whole json tree at the current depth, indented to match the streamed text
  // around it.
  w.value(tree);
  w.end_array();
  w.key("tree");
  w.value(tree);
  w.end_object();
  EXPECT_EQ(out, "kept:" + ravn::json::pretty(whole));
  // Every key and string written here is valid UTF-8, so the flag stays set.
  EXPECT_TRUE(w.utf8_valid());

  // Taking the text out between calls leaves the rest to follow it.
  std::string streamed, part;
  ravn::json::PrettyWriter s(part);
  s.begin_array();
  s.string("a");
  // std::exchange moves the text written so far out and leaves part empty. Later calls keep
  // appending to part, and the separators and indents still line up.
  streamed += std::exchange(part, {});
  s.string("b");
  s.end_array();
  EXPECT_EQ(streamed + part, "[\n  \"a\",\n  \"b\"\n]");
}

TEST(JsonWriter, StreamingWriterReportsInvalidUtf8) {
  // Invalid UTF-8 in a key and in a string value each clear utf8_valid. So does invalid UTF-8
  // inside a tree given to value.
  for (const bool in_key : {true, false}) {
    std::string out;
    ravn::json::PrettyWriter w(out);
    w.begin_object();
    w.key(in_key ? std::string("\xC3") : std::string("k"));
    w.string(in_key ? std::string("v") : std::string("a\xFF"));
    w.end_object();
    EXPECT_FALSE(w.utf8_valid()) << in_key;
  }
  std::string out;
  ravn::json::PrettyWriter w(out);
  w.value(nlohmann::ordered_json{{"k", std::string("a\xFF")}});
  EXPECT_FALSE(w.utf8_valid());
}

}  // namespace
