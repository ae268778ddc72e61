// RFC 3339 date-times.
//
// `DateTime` is a date-time read from outside (signed documents, state files): it keeps
// the text exactly as written, offset and fraction included, so writing it back gives the
// same bytes, and it knows the UTC instant it stands for, which is what ordering uses.
// The launcher's own times are always UTC: `now_utc` reads the clock and `format_utc`
// writes an instant in one of the fixed UTC forms.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "ravn-core/json/json.hpp"

namespace ravn {

// A point in time: whole seconds since 1970-01-01T00:00:00Z (negative before it) and the
// nanoseconds within that second (0 to 999,999,999).
struct UtcInstant {
  std::int64_t unix_seconds = 0;
  std::uint32_t nanos = 0;

  static UtcInstant from_time_point(std::chrono::system_clock::time_point tp);
  std::chrono::system_clock::time_point to_time_point() const;
  std::int64_t unix_millis() const;

  friend bool operator==(const UtcInstant&, const UtcInstant&) = default;
  friend std::strong_ordering operator<=>(const UtcInstant&, const UtcInstant&) = default;
};

// The system clock, as a UTC instant.
UtcInstant now_utc();

// How `format_utc` writes the part below a second.
enum class UtcFraction {
  None,     // 2026-12-13T13:45:00Z (the sub-second part is dropped, not rounded)
  Micros,   // 2026-12-13T13:45:00.123456Z (always six digits)
  Trimmed,  // 2026-12-13T13:45:00Z or 2026-12-13T13:45:00.12Z: nanoseconds with trailing zeros dropped
};

// "YYYY-MM-DDTHH:MM:SS", the fraction as asked, then "Z". Empty text when the year lies
// outside 0000 to 9999, which RFC 3339 cannot write.
std::string format_utc(UtcInstant t, UtcFraction fraction);

// An RFC 3339 date-time (date-time of RFC 3339 section 5.6) with its offset as written.
//
// Accepted: YYYY-MM-DD, "T" or "t", hh:mm:ss, an optional "." with one or more digits, then
// "Z", "z" or +hh:mm / -hh:mm. The RFC's grammar is case-insensitive, so the lower-case
// separators are accepted and kept as written. Days are checked against the month (leap
// years included); hour 24 is refused; a leap second (ss = 60) is accepted only where it
// falls on 23:59:60 UTC, and stands for the last nanosecond of that minute. -00:00 (UTC with
// the local offset unknown) is accepted and means UTC. Digits beyond nanoseconds are kept
// in the text and do not count for the instant. Nothing else is accepted: no date without a
// time, no missing offset, no blanks, no space in place of "T".
class DateTime {
 public:
  // The error is a description of what is wrong, for the JSON reader's message.
  static std::expected<DateTime, std::string> parse(std::string_view text);
  // The launcher's own UTC time in the form written to state files: whole seconds, the
  // nanoseconds with trailing zeros dropped when they are not zero, and "Z". None when the
  // year lies outside 0000 to 9999.
  static std::optional<DateTime> from_utc(UtcInstant t);
  // The clock now, in the form of `from_utc`.
  static DateTime now();
  // 1970-01-01T00:00:00Z: a placeholder for records that are filled in afterwards.
  DateTime();

  // The text exactly as written.
  const std::string& str() const { return text_; }
  // The point in time it stands for.
  UtcInstant instant() const { return instant_; }
  // The offset from UTC in minutes (east positive); "Z" and -00:00 give 0.
  int offset_minutes() const { return offset_minutes_; }

  // Equal when written the same way. Two texts for the same instant (12:00Z and
  // 13:00+01:00) are different values; compare `instant()` for the order in time.
  friend bool operator==(const DateTime& a, const DateTime& b) { return a.text_ == b.text_; }
  friend std::ostream& operator<<(std::ostream& os, const DateTime& t) { return os << t.text_; }

 private:
  DateTime(std::string text, UtcInstant instant, int offset_minutes)
      : text_(std::move(text)), instant_(instant), offset_minutes_(offset_minutes) {}
  std::string text_;
  UtcInstant instant_;
  int offset_minutes_ = 0;
};

// JSON: the string of the text as written.
void to_json(nlohmann::ordered_json& j, const DateTime& t);
void to_json(nlohmann::json& j, const DateTime& t);

}  // namespace ravn

// Reading a date-time from JSON: a JSON string that `DateTime::parse` accepts; its
// description of a refusal becomes the reader's message.
template <>
struct ravn::json::Value<ravn::DateTime> {
  static bool read(Reader& r, DateTime& out);
};
