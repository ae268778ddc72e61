#include "ravn-core/semver/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace ravn {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

std::unexpected<std::string> fail(std::string_view what) {
  return std::unexpected(fmt::format("invalid semantic version: {}", what));
}

// A numeric part: decimal digits, no leading zero, at most 2^64 - 1.
std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view name) {
  if (s.empty()) return fail(fmt::format("empty {} number", name));
  if (!all_digits(s)) return fail(fmt::format("{} number must be decimal digits", name));
  if (s.size() > 1 && s[0] == '0') return fail(fmt::format("{} number has a leading zero", name));
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return fail(fmt::format("{} number is too large", name));
    v = v * 10 + d;
  }
  return v;
}

// Checks the dot-separated identifiers of a pre-release or build part.
std::optional<std::string> check_identifiers(std::string_view s, bool pre) {
  const std::string_view part = pre ? "pre-release" : "build metadata";
  if (s.empty()) return fmt::format("empty {}", part);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return fmt::format("empty identifier in {}", part);
    if (!std::all_of(id.begin(), id.end(), is_ident_char)) {
      return fmt::format("{} identifiers may hold only ASCII letters, digits and '-'", part);
    }
    if (pre && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return fmt::format("numeric pre-release identifier has a leading zero");
    }
    if (dot == std::string_view::npos) return std::nullopt;
    start = dot + 1;
  }
}

// Splits off the next dot-separated identifier.
std::string_view next_id(std::string_view& rest) {
  const std::size_t dot = rest.find('.');
  std::string_view id = rest.substr(0, dot);
  rest = dot == std::string_view::npos ? std::string_view{} : rest.substr(dot + 1);
  return id;
}

// Digit strings of any length by value: the longer (after leading zeros) is larger.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  const auto strip = [](std::string_view s) {
    const std::size_t nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
  };
  const std::string_view x = strip(a);
  const std::string_view y = strip(b);
  if (x.size() != y.size()) return x.size() <=> y.size();
  return x.compare(y) <=> 0;
}

std::strong_ordering compare_pre_id(std::string_view a, std::string_view b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) return compare_numeric(a, b);
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_build_id(std::string_view a, std::string_view b) {
  const bool an = all_digits(a);
  const bool bn = all_digits(b);
  if (an && bn) {
    if (auto c = compare_numeric(a, b); c != 0) return c;
    return a.size() <=> b.size();  // more leading zeros ranks higher
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

template <class IdCompare>
std::strong_ordering compare_lists(std::string_view a, std::string_view b, IdCompare cmp) {
  while (!a.empty() && !b.empty()) {
    if (auto c = cmp(next_id(a), next_id(b)); c != 0) return c;
  }
  return !a.empty() <=> !b.empty();
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
  if (text.empty()) return fail("empty text");
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  bool has_pre = false;
  bool has_build = false;
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }

  Version v;
  std::string_view rest = core;
  const std::string_view names[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&v.major_, &v.minor_, &v.patch_};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    if (i < 2 && dot == std::string_view::npos) {
      return fail("expected major.minor.patch");
    }
    const std::string_view part = i < 2 ? rest.substr(0, dot) : rest;
    if (i == 2 && dot != std::string_view::npos) return fail("expected major.minor.patch");
    auto n = parse_number(part, names[i]);
    if (!n) return std::unexpected(std::move(n.error()));
    *fields[i] = *n;
    if (i < 2) rest = rest.substr(dot + 1);
  }
  if (has_pre) {
    if (auto err = check_identifiers(pre, true)) return fail(*err);
    v.pre_ = std::string(pre);
  }
  if (has_build) {
    if (auto err = check_identifiers(build, false)) return fail(*err);
    v.build_ = std::string(build);
  }
  return v;
}

std::string Version::str() const {
  std::string out = fmt::format("{}.{}.{}", major_, minor_, patch_);
  if (!pre_.empty()) out += "-" + pre_;
  if (!build_.empty()) out += "+" + build_;
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major_ <=> b.major_; c != 0) return c;
  if (auto c = a.minor_ <=> b.minor_; c != 0) return c;
  if (auto c = a.patch_ <=> b.patch_; c != 0) return c;
  if (a.pre_.empty() != b.pre_.empty()) {
    return a.pre_.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_lists(a.pre_, b.pre_, compare_pre_id); c != 0) return c;
  if (a.build_.empty() != b.build_.empty()) {
    return a.build_.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_lists(a.build_, b.build_, compare_build_id);
}

}  // namespace ravn
