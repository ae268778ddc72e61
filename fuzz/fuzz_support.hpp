// What the fuzzers share, and what they and the seed generator agree on.
#pragma once

#include <cstdlib>
#include <string_view>

namespace ravn::fuzz {

// A property every input must keep: a broken one ends the run as a crash, with the input.
inline void check(bool condition) {
  if (!condition) std::abort();
}

// The bridge's token in front of every page message the page-message fuzzer reads.
inline constexpr std::string_view kBridgeToken = "0123456789abcdef0123456789abcdef";

// The package the minisign seeds sign, and the version their trusted comment names.
inline constexpr std::string_view kSignedPackage = "launcher update package for fuzzing";
inline constexpr std::string_view kSignedVersion = "1.2.3";

}  // namespace ravn::fuzz
