#include "ravn-core/error/core_error.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace ravn {
namespace {

constexpr std::uint64_t kMax = UINT64_MAX;

struct Row {
  CoreError error;
  std::string display;
  std::string code;
  std::string debug;
};

TEST(CoreError, DisplayCodeAndDebugOfEveryVariant) {
  const std::vector<Row> rows = {
      {CoreError::invalid("build_id", "x is not a ULID"), "invalid build_id: x is not a ULID", "invalid",
       R"(Invalid { field: "build_id", reason: "x is not a ULID" })"},
      {CoreError::invalid("x", ""), "invalid x: ", "invalid", R"(Invalid { field: "x", reason: "" })"},
      {CoreError::invalid_total_size("does not match"), "invalid total_size: does not match", "invalid",
       R"(Invalid { field: "total_size", reason: "does not match" })"},
      {CoreError::unsafe_path("a/../b", "parent component"), R"(unsafe path "a/../b": parent component)",
       "unsafe_path", R"(UnsafePath { path: "a/../b", reason: "parent component" })"},
      {CoreError::unsafe_path("", ""), R"(unsafe path "": )", "unsafe_path",
       R"(UnsafePath { path: "", reason: "" })"},
      {CoreError::bad_signature("unreadable signature: eof"),
       "signature verification failed: unreadable signature: eof", "bad_signature",
       R"(BadSignature("unreadable signature: eof"))"},
      {CoreError::signature_mismatch(), "signature verification failed: signature does not match document",
       "bad_signature", R"(BadSignature("signature does not match document"))"},
      {CoreError::UntrustedKey{"0123456789abcdef"}, "document signed by untrusted key 0123456789abcdef",
       "untrusted_key", R"(UntrustedKey("0123456789abcdef"))"},
      {CoreError::Mismatch{"release", "game"}, "document mismatch: expected release, got game",
       "document_mismatch", R"(Mismatch { expected: "release", actual: "game" })"},
      {CoreError::SequenceRollback{"game:abc", 3, 7},
       "sequence rollback in game:abc: got 3, already accepted 7", "sequence_rollback",
       R"(SequenceRollback { scope: "game:abc", got: 3, have: 7 })"},
      {CoreError::SequenceRollback{"s", kMax, kMax},
       "sequence rollback in s: got 18446744073709551615, already accepted 18446744073709551615",
       "sequence_rollback",
       R"(SequenceRollback { scope: "s", got: 18446744073709551615, have: 18446744073709551615 })"},
      {CoreError::GenerationRollback{"abc", 2, 3}, "game abc generation rollback: got 2, already accepted 3",
       "generation_rollback", R"(GenerationRollback { game: "abc", got: 2, have: 3 })"},
      {CoreError::GenerationRollback{"", 0, kMax},
       "game  generation rollback: got 0, already accepted 18446744073709551615", "generation_rollback",
       R"(GenerationRollback { game: "", got: 0, have: 18446744073709551615 })"},
      {CoreError::SequenceConflict{"channel:abc/stable", 12},
       "conflicting documents with sequence 12 in channel:abc/stable", "sequence_conflict",
       R"(SequenceConflict { scope: "channel:abc/stable", seq: 12 })"},
      {CoreError::SequenceConflict{"x", kMax},
       "conflicting documents with sequence 18446744073709551615 in x", "sequence_conflict",
       R"(SequenceConflict { scope: "x", seq: 18446744073709551615 })"},
      {CoreError::UnauthorizedDowngrade{"1.2.0", "1.10.0"},
       "release 1.2.0 is older than installed 1.10.0 and is not an authorized rollback",
       "unauthorized_downgrade", R"(UnauthorizedDowngrade { got: "1.2.0", installed: "1.10.0" })"},
      {CoreError::malformed("missing field `kind` at line 1 column 2"),
       "malformed document: missing field `kind` at line 1 column 2", "malformed",
       R"(Malformed("missing field `kind` at line 1 column 2"))"},
      {CoreError::malformed(""), "malformed document: ", "malformed", R"(Malformed(""))"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.display);
    EXPECT_EQ(row.error.display(), row.display);
    EXPECT_EQ(row.error.code(), row.code);
    EXPECT_EQ(row.error.debug(), row.debug);
    std::ostringstream os;
    os << row.error;
    EXPECT_EQ(os.str(), row.display);
  }
}

TEST(CoreError, DisplayInsertsTextsRawButQuotesPaths) {
  // Only the path of UnsafePath is quoted in the display; other texts go in as stored.
  EXPECT_EQ(CoreError::invalid("f\"", "a\\b\n").display(), "invalid f\": a\\b\n");
  EXPECT_EQ(CoreError::unsafe_path("a\"b", "r").display(), "unsafe path \"a\\\"b\": r");
  EXPECT_EQ(CoreError::unsafe_path("a\\b", "r").display(), "unsafe path \"a\\\\b\": r");
  // The debug form quotes every text.
  EXPECT_EQ(CoreError::malformed("a\"\n").debug(), "Malformed(\"a\\\"\\n\")");
}

TEST(CoreError, EqualityAndVariantAccess) {
  const CoreError a = CoreError::SequenceRollback{"game:abc", 3, 7};
  EXPECT_EQ(a, (CoreError::SequenceRollback{"game:abc", 3, 7}));
  EXPECT_NE(a, (CoreError::SequenceRollback{"game:abc", 3, 8}));
  EXPECT_NE(a, (CoreError::GenerationRollback{"game:abc", 3, 7}));
  ASSERT_TRUE(a.is<CoreError::SequenceRollback>());
  EXPECT_EQ(a.get<CoreError::SequenceRollback>()->have, 7u);
  EXPECT_EQ(a.get<CoreError::Malformed>(), nullptr);
}

TEST(Quoted, EscapesTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"a/../b", R"("a/../b")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\t\n\r", R"("\t\n\r")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"it's", R"("it's")"},
      {"a b", R"("a b")"},
      {"e\xCC\x81", R"("e\u{301}")"},  // combining acute accent
      {"a\xC2\xA0"
       "b",
       R"("a\u{a0}b")"},                              // no-break space
      {"\xE2\x80\xA8", R"("\u{2028}")"},              // line separator (Zl)
      {"\xE2\x80\xA9", R"("\u{2029}")"},              // paragraph separator (Zp)
      {"\xE3\x80\x80", R"("\u{3000}")"},              // ideographic space (Zs)
      {"\x01\x1F\x7F", R"("\u{1}\u{1f}\u{7f}")"},     // other controls (Cc)
      {"\xC2\x85", R"("\u{85}")"},                    // next line (Cc)
      {"\xE2\x80\x8B", R"("\u{200b}")"},              // zero width space (Cf)
      {"\xEF\xBB\xBF", R"("\u{feff}")"},              // byte-order mark (Cf)
      {"\xEE\x80\x80", R"("\u{e000}")"},              // private use (Co)
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},   // emoji: printable, copied
      {"\xCD\xB8", R"("\u{378}")"},                   // unassigned (Cn)
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},             // precomposed letter copied
      {"\xE2\x80\x8D", R"("\u{200d}")"},              // zero width joiner
      {"\xFF", R"("\xff")"},                          // invalid UTF-8 bytes
      {"a\xC3", R"("a\xc3")"},                        // truncated sequence
      {"\xC0\xAF", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(quote_untrusted(c.in), c.out);
  }
  // An unqualified call with a modifiable std::string, the case where a function named like
  // std::quoted would be passed over for it.
  std::string raw = "a\nb\"";
  EXPECT_EQ(quote_untrusted(raw), R"("a\nb\"")");
}

}  // namespace
}  // namespace ravn
