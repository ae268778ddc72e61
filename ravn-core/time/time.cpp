#include "ravn-core/time/time.hpp"

#include <fmt/format.h>

namespace ravn {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

struct Civil {
  std::int64_t year;
  int month;
  int day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Reads fixed-width decimal fields from the text, front to back.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool at_end() const { return pos_ == s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  bool is_digit() const { return !at_end() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  void skip() { ++pos_; }
  // Exactly n ASCII digits.
  std::optional<int> digits(int n) {
    if (s_.size() - pos_ < static_cast<std::size_t>(n)) return std::nullopt;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      char c = s_[pos_ + static_cast<std::size_t>(i)];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos_ += static_cast<std::size_t>(n);
    return v;
  }
  bool take(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }
  bool take_either(char a, char b) { return take(a) || take(b); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

std::unexpected<std::string> fail(std::string_view what) {
  return std::unexpected(fmt::format("invalid RFC 3339 date-time: {}", what));
}

void append_digits(std::string& out, std::int64_t v, int width) { out += fmt::format("{:0{}}", v, width); }

}  // namespace

UtcInstant UtcInstant::from_time_point(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  const std::int64_t secs = floor_div(ns, 1'000'000'000);
  return {secs, static_cast<std::uint32_t>(ns - secs * 1'000'000'000)};
}

std::chrono::system_clock::time_point UtcInstant::to_time_point() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(unix_seconds) +
                                                                      std::chrono::nanoseconds(nanos)));
}

std::int64_t UtcInstant::unix_millis() const { return unix_seconds * 1000 + nanos / 1'000'000; }

UtcInstant now_utc() { return UtcInstant::from_time_point(std::chrono::system_clock::now()); }

std::string format_utc(UtcInstant t, UtcFraction fraction) {
  const std::int64_t days = floor_div(t.unix_seconds, kSecondsPerDay);
  const std::int64_t sod = t.unix_seconds - days * kSecondsPerDay;
  const Civil c = civil_from_days(days);
  if (c.year < 0 || c.year > 9999) return {};
  std::string out;
  out.reserve(32);
  append_digits(out, c.year, 4);
  out.push_back('-');
  append_digits(out, c.month, 2);
  out.push_back('-');
  append_digits(out, c.day, 2);
  out.push_back('T');
  append_digits(out, sod / 3600, 2);
  out.push_back(':');
  append_digits(out, sod / 60 % 60, 2);
  out.push_back(':');
  append_digits(out, sod % 60, 2);
  const std::uint32_t nanos = t.nanos % 1'000'000'000;
  switch (fraction) {
    case UtcFraction::None:
      break;
    case UtcFraction::Micros:
      out.push_back('.');
      append_digits(out, nanos / 1000, 6);
      break;
    case UtcFraction::Trimmed:
      if (nanos != 0) {
        std::string digits = fmt::format("{:09}", nanos);
        digits.erase(digits.find_last_not_of('0') + 1);
        out.push_back('.');
        out += digits;
      }
      break;
  }
  out.push_back('Z');
  return out;
}

std::expected<DateTime, std::string> DateTime::parse(std::string_view text) {
  Cursor c(text);
  const auto year = c.digits(4);
  if (!year) return fail("expected a four-digit year");
  if (!c.take('-')) return fail("expected '-' after the year");
  const auto month = c.digits(2);
  if (!month) return fail("expected a two-digit month");
  if (*month < 1 || *month > 12) return fail("month out of range");
  if (!c.take('-')) return fail("expected '-' after the month");
  const auto day = c.digits(2);
  if (!day) return fail("expected a two-digit day");
  if (*day < 1 || *day > days_in_month(*year, *month)) return fail("day out of range for the month");
  if (c.at_end()) return fail("missing time after the date");
  if (!c.take_either('T', 't')) return fail("expected 'T' between the date and the time");
  const auto hour = c.digits(2);
  if (!hour) return fail("expected a two-digit hour");
  if (*hour > 23) return fail("hour out of range");
  if (!c.take(':')) return fail("expected ':' after the hour");
  const auto minute = c.digits(2);
  if (!minute) return fail("expected a two-digit minute");
  if (*minute > 59) return fail("minute out of range");
  if (!c.take(':')) return fail("expected ':' after the minute");
  const auto second = c.digits(2);
  if (!second) return fail("expected a two-digit second");
  if (*second > 60) return fail("second out of range");

  std::uint32_t nanos = 0;
  if (c.take('.')) {
    if (!c.is_digit()) return fail("expected digits after the decimal point");
    int count = 0;
    while (c.is_digit()) {
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(c.peek() - '0');
      ++count;
      c.skip();
    }
    for (; count < 9; ++count) nanos *= 10;
  }

  if (c.at_end()) return fail("missing UTC offset");
  int offset = 0;
  if (!c.take_either('Z', 'z')) {
    int sign = 0;
    if (c.take('+')) {
      sign = 1;
    } else if (c.take('-')) {
      sign = -1;
    } else {
      return fail("expected 'Z' or a UTC offset of the form +hh:mm or -hh:mm");
    }
    const auto oh = c.digits(2);
    if (!oh || !c.take(':')) return fail("expected a UTC offset of the form +hh:mm or -hh:mm");
    const auto om = c.digits(2);
    if (!om) return fail("expected a UTC offset of the form +hh:mm or -hh:mm");
    if (*oh > 23 || *om > 59) return fail("UTC offset out of range");
    offset = sign * (*oh * 60 + *om);
  }
  if (!c.at_end()) return fail("unexpected characters after the UTC offset");

  // The instant: the local date and time minus the offset.
  std::int64_t secs = days_from_civil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 + *minute * 60 +
                      (*second == 60 ? 59 : *second) - static_cast<std::int64_t>(offset) * 60;
  if (*second == 60) {
    // A leap second is inserted at the end of a UTC day only.
    const std::int64_t sod = secs - floor_div(secs, kSecondsPerDay) * kSecondsPerDay;
    if (sod != kSecondsPerDay - 1) return fail("leap second not at 23:59:60 UTC");
    nanos = 999'999'999;
  }
  return DateTime(std::string(text), UtcInstant{secs, nanos}, offset);
}

std::optional<DateTime> DateTime::from_utc(UtcInstant t) {
  std::string text = format_utc(t, UtcFraction::Trimmed);
  if (text.empty()) return std::nullopt;
  return DateTime(std::move(text), UtcInstant{t.unix_seconds, t.nanos % 1'000'000'000}, 0);
}

DateTime::DateTime() : text_("1970-01-01T00:00:00Z"), instant_{}, offset_minutes_(0) {}

DateTime DateTime::now() {
  // The clock of any machine this runs on reads a year between 0000 and 9999.
  if (auto t = from_utc(now_utc())) return *std::move(t);
  return *from_utc(UtcInstant{});
}

}  // namespace ravn
