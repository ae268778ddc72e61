// Semantic versions (Semantic Versioning 2.0.0) and the one total order the launcher
// compares them by.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <string_view>

#include "ravn-core/json/json.hpp"

namespace ravn {

// A version major.minor.patch[-pre][+build], held parsed.
//
// Parsing is strict: three numbers without leading zeros that fit in 64 bits; pre-release
// identifiers after "-" and build identifiers after "+", dot-separated, each non-empty and
// made of [0-9A-Za-z-]; numeric pre-release identifiers without leading zeros. No "v"
// prefix, no blanks.
//
// Order (total): major, minor, patch numerically; then pre-release by SemVer precedence (no
// pre-release ranks above any pre-release; identifiers from the left, numeric ones by value
// and below alphanumeric ones, others in ASCII order, a prefix list lower); then build
// metadata as the last tie-break (none lowest; identifiers from the left, digit-only ones
// below others, digit-only ones by value and then by fewer leading zeros, others in byte
// order, a prefix list lower). Two versions are equal exactly when their texts are equal.
class Version {
 public:
  // The error is a description of what is wrong, for the JSON reader's message.
  static std::expected<Version, std::string> parse(std::string_view text);
  // 0.0.0: a placeholder for records that are filled in afterwards.
  Version() = default;

  std::uint64_t major() const { return major_; }
  std::uint64_t minor() const { return minor_; }
  std::uint64_t patch() const { return patch_; }
  // The pre-release identifiers joined by dots, without the "-"; empty when none.
  const std::string& pre() const { return pre_; }
  // The build metadata identifiers joined by dots, without the "+"; empty when none.
  const std::string& build() const { return build_; }

  // major.minor.patch, then "-" and the pre-release, then "+" and the build metadata.
  std::string str() const;

  friend bool operator==(const Version&, const Version&) = default;
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend std::ostream& operator<<(std::ostream& os, const Version& v) { return os << v.str(); }

 private:
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
  std::string pre_;
  std::string build_;
};

// JSON: the string of the version text.
void to_json(nlohmann::ordered_json& j, const Version& v);
void to_json(nlohmann::json& j, const Version& v);

}  // namespace ravn

// Reading a version from JSON: a JSON string that `Version::parse` accepts; its
// description of a refusal becomes the reader's message.
template <>
struct ravn::json::Value<ravn::Version> {
  static bool read(Reader& r, Version& out);
};
