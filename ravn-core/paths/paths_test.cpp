#include "ravn-core/paths/paths.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <forward_list>
#include <string>
#include <vector>

#include "ravn-core/unicode/unicode.hpp"
#include "testsupport/base/text.hpp"

namespace ravn {
namespace {

using test::repeat;

std::string utf8(char32_t cp) {
  std::string out;
  unicode::append_utf8(out, cp);
  return out;
}

// The reason of the UnsafePath that `r` holds, or "ok"; also checks that the error names
// the whole path as given.
template <class R>
std::string outcome(const R& r, std::string_view path) {
  if (r) return "ok";
  const auto* e = r.error().template get<CoreError::UnsafePath>();
  if (e == nullptr) return "not an UnsafePath: " + r.error().debug();
  EXPECT_EQ(e->path, path);
  return e->reason;
}

struct PathCase {
  std::string path;
  std::string expected;  // reason, or "ok"
};

TEST(RelativePath, RulesInOrder) {
  const std::string c240 = repeat("a", 240);
  const std::vector<PathCase> cases = {
      {"", "empty"},
      {"/", "absolute path"},
      {"/a/", "absolute path"},
      {"a/", "trailing separator"},
      {"a", "ok"},
      {"a b", "ok"},
      {"a\u00a0b/c\u3000d\u2028e", "ok"},  // white space other than U+0020 is ordinary
      {".config/a.b.c", "ok"},
      // length in scalar values
      {c240, "ok"},
      {c240 + "a", "too long"},
      {repeat("\u00e9", 240), "ok"},
      {repeat("\u00e9", 241), "too long"},
      {repeat("abcdefg/", 29) + "abcdefgh", "ok"},  // 240 characters with separators
      // NFC comes before length
      {"e\u0301", "not NFC-normalised"},
      {"\u00e9", "ok"},
      {c240 + "e\u0301", "not NFC-normalised"},
      {"\u212b", "not NFC-normalised"},  // Angstrom sign decomposes to U+00C5
      // components: count comes before every component rule
      {repeat("a/", 31) + "a", "ok"},
      {repeat("a/", 32) + "a", "too many components"},
      {repeat("a/", 32) + "..", "too many components"},
      {"../" + repeat("a/", 32) + "a", "too many components"},
      {"a/./b", "relative component"},
      {"a/../b", "relative component"},
      {"..", "relative component"},
      {"a//b", "empty component"},
      {"...", "trailing dot or space"},
      {"a.", "trailing dot or space"},
      {"a ", "trailing dot or space"},
      {" a", "leading space"},
      {"a\\b", "forbidden character"},
      {"C:/x", "forbidden character"},
      {"a?b", "forbidden character"},
      {std::string("a\0b", 3), "forbidden character"},
      {"a\tb", "forbidden character"},
      {"a\nb", "forbidden character"},
      {"a\u0085b", "forbidden character"},
      {"a\u009fb", "forbidden character"},
      {"a\x7f"
       "b",
       "forbidden character"},
      {"<", "forbidden character"},
      {">", "forbidden character"},
      {"\"", "forbidden character"},
      {"|", "forbidden character"},
      {"*", "forbidden character"},
      {"a\u00a0", "ok"},
      // the first failing component decides, and within it the first failing rule
      {"a?/..", "forbidden character"},
      {"con/a?", "reserved device name"},
      {" a?", "forbidden character"},
      {"con.", "trailing dot or space"},
      {" con", "leading space"},
      {" a ", "trailing dot or space"},  // trailing before leading
      {"a?.", "forbidden character"},    // forbidden before trailing
      {"\u00e9?.", "forbidden character"},
      {" \u00e9 ", "trailing dot or space"},
      {" \u00e9", "leading space"},
      {"\u00e9.", "trailing dot or space"},
      {"CON\u00e9", "ok"},
      {"con.\u00e9", "reserved device name"},  // a non-ASCII component is judged by the same rules
      {".RAVN/\u00e9", "reserved launcher directory"},
      {"\u00e9/.Ravn", "reserved launcher directory"},
      // device names, on the lower-cased stem
      {"CON", "reserved device name"},
      {"con.txt", "reserved device name"},
      {"Con.tar.gz", "reserved device name"},
      {"nul.tar.gz", "reserved device name"},
      {"lpt9.txt", "reserved device name"},
      {"Clock$", "reserved device name"},
      {"CONOUT$", "reserved device name"},
      {"conin$.x", "reserved device name"},
      {"COM\u00b9.log", "reserved device name"},
      {"lpt\u00b3", "reserved device name"},
      {"dir/aux", "reserved device name"},
      {"console", "ok"},
      {"com0", "ok"},
      {"lpt0", "ok"},
      {"com10", "ok"},
      {"nul_", "ok"},
      {".con", "ok"},
      {"CLOC\u212a$", "not NFC-normalised"},  // Kelvin sign is not NFC
      // the launcher's own folder, in every position
      {".ravn", "reserved launcher directory"},
      {".RAVN", "reserved launcher directory"},
      {"data/.Ravn/x", "reserved launcher directory"},
      {"mods/.ravn/x", "reserved launcher directory"},
      {".ravn.bak", "ok"},
      {"x.ravn", "ok"},
      // invalid UTF-8 (a file name read from disk) is a forbidden character
      {"a\xff", "forbidden character"},
      {"\xc3", "forbidden character"},
      {"ok/\xe2\x82", "forbidden character"},
      {"\xed\xa0\x80", "forbidden character"},  // an encoded surrogate
      {"\xc0\xaf", "forbidden character"},      // an overlong "/"
      {"a/../\xff", "relative component"},
      {c240 + "\xff", "too long"},
      {"e\u0301\xff", "not NFC-normalised"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ravn::quote_untrusted(c.path));
    auto r = validate_relative_path(c.path);
    EXPECT_EQ(outcome(r, c.path), c.expected);
    if (r) {
      // success hands back the argument itself, not a copy
      EXPECT_EQ(r->data(), c.path.data());
      EXPECT_EQ(r->size(), c.path.size());
    }
  }
}

TEST(RelativePath, DisplayQuotesTheWholePath) {
  auto r = validate_relative_path("a/\"b\"/\xff");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "unsafe path \"a/\\\"b\\\"/\\xff\": forbidden character");
  EXPECT_EQ(r.error().code(), "unsafe_path");
}

TEST(Executable, SuffixAfterPathRules) {
  const std::vector<PathCase> cases = {
      {"game.exe", "ok"},
      {"Game.EXE", "ok"},
      {"bin/x64/game.Exe", "ok"},
      {".exe", "ok"},
      {"a/b", "executable must be a .exe"},
      {"game.ex", "executable must be a .exe"},
      {"game.exe.bak", "executable must be a .exe"},
      {"game", "executable must be a .exe"},
      {"game.\u0130xe", "executable must be a .exe"},  // only ASCII letters are folded
      {"a/../b.exe", "relative component"},
      {"", "empty"},
      {"con.exe", "reserved device name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(validate_executable(c.path), c.path), c.expected);
  }
}

TEST(PathKey, Examples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Straße/ÄB", "straße/äb"},
      {"ΟΔΟΣ", "οδοσ"},       // capital sigma is always σ, even at the end
      {"οδος", "οδοσ"},       // and so is final sigma
      {"E\u0301", "\u00e9"},  // decomposed É keys like the composed one
      {"\u00c9", "\u00e9"},
      {"\u0130", "i\u0307"},  // İ lowercases to two characters
      {"\u1e9e", "ß"},        // capital sharp s
      {"A/B/C.TXT", "a/b/c.txt"},
      {" a/./ ", " a/./ "},  // nothing is trimmed, split or removed
      {"", ""},
      {"\u01c5", "\u01c6"},          // title-case digraph
      {"\U00010400", "\U00010428"},  // outside the basic plane
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(path_key(in), want);
  }
}

// Case pairs written out by hand, independent of the Unicode library: the upper and the
// lower form both key to the lower form.
TEST(PathKey, HandWrittenCasePairs) {
  const struct {
    const char* upper;
    const char* lower;
  } pairs[] = {
      {"A", "a"},
      {"Z", "z"},
      {"\u00c0", "\u00e0"},          // À à
      {"\u00d8", "\u00f8"},          // Ø ø
      {"\u00de", "\u00fe"},          // Þ þ
      {"\u0178", "\u00ff"},          // Ÿ ÿ
      {"\u0100", "\u0101"},          // Ā ā
      {"\u0141", "\u0142"},          // Ł ł
      {"\u0391", "\u03b1"},          // Α α
      {"\u03a9", "\u03c9"},          // Ω ω
      {"\u0401", "\u0451"},          // Ё ё
      {"\u0416", "\u0436"},          // Ж ж
      {"\u0531", "\u0561"},          // Armenian Ա ա
      {"\u10a0", "\u2d00"},          // Georgian Ⴀ ⴀ
      {"\u13a0", "\uab70"},          // Cherokee Ꭰ ꭰ
      {"\u2160", "\u2170"},          // Roman numeral one Ⅰ ⅰ
      {"\u24b6", "\u24d0"},          // circled Ⓐ ⓐ
      {"\uff21", "\uff41"},          // fullwidth Ａ ａ
      {"\U00010400", "\U00010428"},  // Deseret 𐐀 𐐨
      {"\U0001e900", "\U0001e922"},  // Adlam 𞤀 𞤢
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(ravn::quote_untrusted(p.upper));
    EXPECT_EQ(path_key(p.upper), p.lower);
    EXPECT_EQ(path_key(p.lower), p.lower);
    EXPECT_EQ(path_key(std::string("Dir/") + p.upper), std::string("dir/") + p.lower);
  }
  // Texts that differ only by a full (multi-character) case mapping or by an accent name
  // different files.
  const struct {
    const char* a;
    const char* b;
  } apart[] = {
      {"\u00df", "ss"},       // ß has no one-character uppercase
      {"\ufb01", "fi"},       // ﬁ ligature
      {"\u0149", "\u02bcn"},  // ŉ
      {"a", "\u00e1"},        // a á
      {"i", "\u0130"},        // i İ
      {"K", "\u039a"},        // Latin K, Greek Κ
      {"O", "0"},
  };
  for (const auto& p : apart) {
    SCOPED_TRACE(ravn::quote_untrusted(p.a));
    EXPECT_NE(path_key(p.a), path_key(p.b));
  }
}

TEST(PathKey, InvalidBytesAreCopiedAndKeepKeysApart) {
  EXPECT_EQ(path_key("A\xff"
                     "B"),
            "a\xff"
            "b");
  EXPECT_EQ(path_key("\xc3"), "\xc3");
  EXPECT_EQ(path_key("\xe2\x82"), "\xe2\x82");
  // NFC still applies to the valid text on both sides of an invalid byte
  EXPECT_EQ(path_key("E\u0301\xfe"
                     "E\u0301"),
            "\u00e9\xfe\u00e9");
  EXPECT_NE(path_key("\xff"), path_key("\xfe"));
  EXPECT_NE(path_key("\xff"), path_key("\ufffd"));
  EXPECT_NE(path_key("a\xc3"), path_key("a\xc3\x83"));
  // a truncated sequence at the very end is never read past
  std::string tail = "abc\xf0\x9f\x98";
  EXPECT_EQ(path_key(std::string_view(tail).substr(0, 5)), "abc\xf0\x9f");
}

// ICU's simple uppercase of the NFC form: a Windows file system compares names by their
// uppercase forms, and NFC makes canonically equal texts comparable too.
char32_t icu_upper_of_nfc(std::string_view s) {
  std::string n = unicode::to_nfc(s);
  unicode::Scalar sc = unicode::decode(n, 0);
  EXPECT_EQ(sc.len, n.size()) << "group member is not one character after NFC: " << ravn::quote_untrusted(s);
  return static_cast<char32_t>(u_toupper(static_cast<UChar32>(sc.cp)));
}

// Groups of characters that a Windows file system treats as one name while their plain
// lowercase forms differ. Each member of a group must get the same key.
TEST(PathKey, WindowsEqualGroupsShareOneKey) {
  const std::vector<std::vector<std::string>> groups = {
      {"\u03c2", "\u03c3", "\u03a3"},            // final sigma, sigma, capital sigma
      {"\u00b5", "\u03bc", "\u039c"},            // micro sign, mu, capital mu
      {"\u017f", "s", "S"},                      // long s
      {"\u0131", "i", "I"},                      // dotless i
      {"\u03d0", "\u03b2", "\u0392"},            // beta symbol
      {"\u03d1", "\u03b8", "\u0398"},            // theta symbol
      {"\u03d5", "\u03c6", "\u03a6"},            // phi symbol
      {"\u03d6", "\u03c0", "\u03a0"},            // pi symbol
      {"\u03f0", "\u03ba", "\u039a"},            // kappa symbol
      {"\u03f1", "\u03c1", "\u03a1"},            // rho symbol
      {"\u03f5", "\u03b5", "\u0395"},            // lunate epsilon
      {"\u1e9b", "\u1e61", "\u1e60"},            // long s with dot above
      {"\u0345", "\u03b9", "\u1fbe", "\u0399"},  // ypogegrammeni, iota, prosgegrammeni
      {"\u212a", "k", "K"},                      // Kelvin sign
      {"\u212b", "\u00e5", "\u00c5"},            // Angstrom sign
      {"\u01c4", "\u01c5", "\u01c6"},            // DŽ digraph in its three cases
      {"\u01c7", "\u01c8", "\u01c9"},            // LJ digraph
      {"\u01ca", "\u01cb", "\u01cc"},            // NJ digraph
      {"\u01f1", "\u01f2", "\u01f3"},            // DZ digraph
      {"\u1c80", "\u0432", "\u0412"},            // Cyrillic rounded ve
      {"\u1c81", "\u0434", "\u0414"},            // long-legged de
      {"\u1c82", "\u043e", "\u041e"},            // narrow o
      {"\u1c83", "\u0441", "\u0421"},            // wide es
      {"\u1c84", "\u1c85", "\u0442", "\u0422"},  // tall te, three-legged te
      {"\u1c86", "\u044a", "\u042a"},            // tall hard sign
      {"\u1c87", "\u0463", "\u0462"},            // tall yat
      {"\u1c88", "\ua64b", "\ua64a"},            // unblended uk
  };
  for (const auto& group : groups) {
    SCOPED_TRACE(ravn::quote_untrusted(group.front()));
    const char32_t upper = icu_upper_of_nfc(group.front());
    const std::string key = path_key(group.front());
    for (const auto& member : group) {
      SCOPED_TRACE(ravn::quote_untrusted(member));
      EXPECT_EQ(icu_upper_of_nfc(member), upper) << "not one name on Windows";
      EXPECT_EQ(path_key(member), key);
      EXPECT_EQ(path_key("Dir" + member + "/F" + member),
                path_key("dir" + group.front() + "/f" + group.front()));
    }
  }
}

// Every character keys like its simple uppercase form, so no two characters that Windows
// sees as one name can slip past the collision check, whatever group the table above lacks.
TEST(PathKey, EveryCharacterKeysLikeItsUppercase) {
  int failures = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const auto up = static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp)));
    if (up == cp) continue;
    if (path_key(utf8(cp)) != path_key(utf8(up)) && ++failures <= 10) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(cp) << " and U+"
                    << static_cast<unsigned>(up);
    }
  }
  EXPECT_EQ(failures, 0);
}

struct Entry {
  std::string path;
};

struct ListCase {
  std::vector<std::string> paths;
  std::string failing_path;  // empty when the list passes
  std::string reason;
};

TEST(FileList, UnsafePathsCollisionsAndDirectories) {
  const std::vector<ListCase> cases = {
      {{}, "", ""},
      {{"a/b", "a/c"}, "", ""},
      {{"game.exe", "data/a.pak", "data/b.pak", "data/sub/c.pak"}, "", ""},
      {{"a.txt", "A.TXT"}, "A.TXT", "collides with \"a.txt\" (case-insensitive)"},
      {{"Readme.txt", "README.TXT"}, "README.TXT", "collides with \"Readme.txt\" (case-insensitive)"},
      {{"x", "y", "x"}, "x", "collides with \"x\" (case-insensitive)"},
      {{"\u03bf\u03b4\u03bf\u03c2", "\u039f\u0394\u039f\u03a3"},
       "\u039f\u0394\u039f\u03a3",
       "collides with \"\u03bf\u03b4\u03bf\u03c2\" (case-insensitive)"},
      {{"ma\u00df", "MA\u1e9e"}, "MA\u1e9e", "collides with \"ma\u00df\" (case-insensitive)"},
      {{"mi\u017fs", "MISS"}, "MISS", "collides with \"mi\u017fs\" (case-insensitive)"},
      {{"\u00b5/a", "\u03bc/A"}, "\u03bc/A", "collides with \"\u00b5/a\" (case-insensitive)"},
      {{"a\u0301.txt"}, "a\u0301.txt", "not NFC-normalised"},
      {{"bin", "bin/x.dll"}, "bin", "path is both a file and a directory"},
      {{"Bin/x.dll", "bin"}, "bin", "path is both a file and a directory"},
      {{"Data", "data/level1.pak"}, "Data", "path is both a file and a directory"},
      {{"a/b/c", "A/B"}, "A/B", "path is both a file and a directory"},
      {{"\u03a3/x", "\u03c2"}, "\u03c2", "path is both a file and a directory"},
      // unsafe paths and collisions come first, in list order, before any directory conflict
      {{"bin", "bin/x.dll", "x/y", "x/.ravn"}, "x/.ravn", "reserved launcher directory"},
      {{"x/y", "x/.ravn"}, "x/.ravn", "reserved launcher directory"},
      {{"bin", "bin/x", "q", "Q"}, "Q", "collides with \"q\" (case-insensitive)"},
      {{"ok", "bad\xff", "OK"}, "bad\xff", "forbidden character"},
      // with several conflicts, the first in list order is reported
      {{"z/1", "a/1", "a", "z"}, "a", "path is both a file and a directory"},
      // ASCII names against names whose key folds to ASCII (LATIN SMALL LETTER LONG S), both ways
      {{"s.txt", "\u017f.TXT"}, "\u017f.TXT", "collides with \"s.txt\" (case-insensitive)"},
      {{"\u017f.txt", "S.txt"}, "S.txt", "collides with \"\u017f.txt\" (case-insensitive)"},
      {{"\u017f/x", "S"}, "S", "path is both a file and a directory"},
      {{"s", "d/x", "\u017f/x"}, "s", "path is both a file and a directory"},
      // a folder seen again after another one
      {{"a/b/1", "c/2", "a/b/3", "A/B"}, "A/B", "path is both a file and a directory"},
  };
  for (const auto& c : cases) {
    std::vector<Entry> entries;
    for (const auto& p : c.paths) entries.push_back({p});
    SCOPED_TRACE(testing::PrintToString(c.paths));
    auto r = validate_file_list(entries);
    if (c.failing_path.empty()) {
      EXPECT_TRUE(r) << r.error().display();
      continue;
    }
    ASSERT_FALSE(r);
    const auto* e = r.error().get<CoreError::UnsafePath>();
    ASSERT_NE(e, nullptr) << r.error().debug();
    EXPECT_EQ(e->path, c.failing_path);
    EXPECT_EQ(e->reason, c.reason);
  }
}

TEST(FileList, ListOfUnknownLengthGrowsItsTables) {
  std::vector<Entry> paths;
  for (int i = 0; i < 5000; ++i)
    paths.push_back({"f" + std::to_string(i) + "/x\u00e9" + std::to_string(i % 7)});
  EXPECT_TRUE(validate_file_list(std::forward_list<Entry>(paths.begin(), paths.end())));
  paths.push_back({"F17/X\u00c93"});
  EXPECT_EQ(validate_file_list(std::forward_list<Entry>(paths.begin(), paths.end())).error(),
            CoreError::unsafe_path("F17/X\u00c93", "collides with \"f17/x\u00e93\" (case-insensitive)"));
}

TEST(FileList, LargeListWithDeepFolders) {
  std::vector<Entry> entries;
  for (int i = 0; i < 20000; ++i) {
    entries.push_back(
        {"d" + std::to_string(i % 97) + "/s" + std::to_string(i % 13) + "/f" + std::to_string(i)});
  }
  EXPECT_TRUE(validate_file_list(entries));
  entries.push_back({"D5/S5"});  // a folder of earlier files, in another case
  auto r = validate_file_list(entries);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError::unsafe_path("D5/S5", "path is both a file and a directory"));
}

}  // namespace
}  // namespace ravn
