#include "ravn-core/time/time.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace ravn {
namespace {

// 2026-12-13T13:45:00Z
constexpr std::int64_t kRef = 1'797'169'500;

TEST(DateTime, RoundTripsAsWrittenWithItsInstant) {
  struct Case {
    const char* text;
    std::int64_t unix_seconds;
    std::uint32_t nanos;
    int offset;
  };
  const std::vector<Case> cases = {
      {"2026-12-13T13:45:00Z", kRef, 0, 0},
      {"2026-12-13T19:15:00+05:30", kRef, 0, 330},
      {"2026-12-13T08:45:00-05:00", kRef, 0, -300},
      {"2026-12-13T13:45:00-00:00", kRef, 0, 0},
      {"2026-12-13T13:45:00+00:00", kRef, 0, 0},
      {"2026-12-13T13:45:00.5Z", kRef, 500'000'000, 0},
      {"2026-12-13T13:45:00.120Z", kRef, 120'000'000, 0},
      {"2026-12-13T13:45:00.000000001Z", kRef, 1, 0},
      {"2026-12-13T13:45:00.1234567891234Z", kRef, 123'456'789, 0},  // beyond ns: kept in text only
      {"2026-12-13t13:45:00z", kRef, 0, 0},                          // RFC 3339's grammar is case-insensitive
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"1969-12-31T23:59:59.25Z", -1, 250'000'000, 0},
      {"0000-01-01T00:00:00Z", -62'167'219'200, 0, 0},
      {"9999-12-31T23:59:59+23:59", 253'402'214'459, 0, 1439},
      {"2024-02-29T00:00:00Z", 1'709'164'800, 0, 0},  // leap year
      {"2000-02-29T12:00:00Z", 951'825'600, 0, 0},    // divisible by 400
      {"2016-12-31T23:59:60Z", 1'483'228'799, 999'999'999, 0},
      {"2017-01-01T05:29:60+05:30", 1'483'228'799, 999'999'999, 330},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = DateTime::parse(c.text);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(t->str(), c.text);
    EXPECT_EQ(t->instant(), (UtcInstant{c.unix_seconds, c.nanos}));
    EXPECT_EQ(t->offset_minutes(), c.offset);
  }
}

TEST(DateTime, RefusesWhatIsNotAnRfc3339DateTime) {
  struct Case {
    const char* text;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"", "expected a four-digit year"},
      {"2026-12-13", "missing time after the date"},
      {"2026-12-13T13:45:00", "missing UTC offset"},
      {"2026-12-13T13:45", "expected ':' after the minute"},
      {"2026-12-13 13:45:00Z", "expected 'T' between the date and the time"},
      {"2026-13-01T00:00:00Z", "month out of range"},
      {"2026-00-01T00:00:00Z", "month out of range"},
      {"2026-02-30T00:00:00Z", "day out of range for the month"},
      {"2025-02-29T00:00:00Z", "day out of range for the month"},
      {"1900-02-29T00:00:00Z", "day out of range for the month"},
      {"2026-04-31T00:00:00Z", "day out of range for the month"},
      {"2026-01-00T00:00:00Z", "day out of range for the month"},
      {"2026-12-13T24:00:00Z", "hour out of range"},
      {"2026-12-13T23:60:00Z", "minute out of range"},
      {"2026-12-13T23:59:61Z", "second out of range"},
      {"2026-12-13T12:00:60Z", "leap second not at 23:59:60 UTC"},
      {"2016-12-31T23:59:60+01:00", "leap second not at 23:59:60 UTC"},
      {"2026-12-13T13:45:00.Z", "expected digits after the decimal point"},
      {"2026-12-13T13:45:00,5Z", "expected 'Z' or a UTC offset of the form +hh:mm or -hh:mm"},
      {"2026-12-13T13:45:00+0530", "expected a UTC offset of the form +hh:mm or -hh:mm"},
      {"2026-12-13T13:45:00+05", "expected a UTC offset of the form +hh:mm or -hh:mm"},
      {"2026-12-13T13:45:00+24:00", "UTC offset out of range"},
      {"2026-12-13T13:45:00+05:60", "UTC offset out of range"},
      {"2026-12-13T13:45:00Z ", "unexpected characters after the UTC offset"},
      {" 2026-12-13T13:45:00Z", "expected a four-digit year"},
      {"26-12-13T13:45:00Z", "expected a four-digit year"},
      {"2026/12/13T13:45:00Z", "expected '-' after the year"},
      {"+2026-12-13T13:45:00Z", "expected a four-digit year"},
      {"2026-1-13T13:45:00Z", "expected a two-digit month"},
      {"2026-12-13T1:45:00Z", "expected a two-digit hour"},
      {"2026-12-13T13:45:00ZZ", "unexpected characters after the UTC offset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = DateTime::parse(c.text);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), std::string("invalid RFC 3339 date-time: ") + c.message);
  }
}

TEST(DateTime, EqualityIsByTextAndOrderByInstant) {
  auto utc = *DateTime::parse("2026-12-13T13:45:00Z");
  auto india = *DateTime::parse("2026-12-13T19:15:00+05:30");
  auto later = *DateTime::parse("2026-12-13T13:45:00.001Z");
  EXPECT_NE(utc, india);
  EXPECT_EQ(utc.instant(), india.instant());
  EXPECT_LT(india.instant(), later.instant());
  EXPECT_EQ(utc, *DateTime::parse("2026-12-13T13:45:00Z"));
}

TEST(FormatUtc, TheLaunchersOwnForms) {
  const UtcInstant whole{kRef, 0};
  const UtcInstant fraction{kRef, 120'000'000};
  const UtcInstant tiny{kRef, 1'000};
  EXPECT_EQ(format_utc(whole, UtcFraction::None), "2026-12-13T13:45:00Z");
  EXPECT_EQ(format_utc(fraction, UtcFraction::None), "2026-12-13T13:45:00Z");
  EXPECT_EQ(format_utc(whole, UtcFraction::Micros), "2026-12-13T13:45:00.000000Z");
  EXPECT_EQ(format_utc(UtcInstant{kRef, 123'456'789}, UtcFraction::Micros), "2026-12-13T13:45:00.123456Z");
  EXPECT_EQ(format_utc(whole, UtcFraction::Trimmed), "2026-12-13T13:45:00Z");
  EXPECT_EQ(format_utc(fraction, UtcFraction::Trimmed), "2026-12-13T13:45:00.12Z");
  EXPECT_EQ(format_utc(tiny, UtcFraction::Trimmed), "2026-12-13T13:45:00.000001Z");
  EXPECT_EQ(format_utc(UtcInstant{-1, 500'000'000}, UtcFraction::Trimmed), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(format_utc(UtcInstant{-62'167'219'200, 0}, UtcFraction::None), "0000-01-01T00:00:00Z");
  EXPECT_EQ(format_utc(UtcInstant{253'402'300'799, 0}, UtcFraction::None), "9999-12-31T23:59:59Z");
  // Years RFC 3339 cannot write give empty text.
  EXPECT_EQ(format_utc(UtcInstant{253'402'300'800, 0}, UtcFraction::None), "");
  EXPECT_EQ(format_utc(UtcInstant{-62'167'219'201, 0}, UtcFraction::None), "");
}

TEST(FormatUtc, EveryDayOfFourHundredYearsRoundTrips) {
  // One instant per day across a full Gregorian cycle, through text and back.
  const std::int64_t start = -62'167'219'200;  // 0000-01-01
  for (std::int64_t day = 0; day < 146'097; day += 1) {
    const UtcInstant t{start + day * 86'400 + 86'399, 7};
    const std::string text = format_utc(t, UtcFraction::Trimmed);
    auto back = DateTime::parse(text);
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error();
    ASSERT_EQ(back->instant(), t) << text;
  }
}

TEST(DateTime, FromUtcWritesTheStateFileForm) {
  auto t = DateTime::from_utc(UtcInstant{kRef, 120'000'000});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->str(), "2026-12-13T13:45:00.12Z");
  EXPECT_EQ(t->offset_minutes(), 0);
  EXPECT_EQ(*DateTime::parse(t->str()), *t);
  EXPECT_FALSE(DateTime::from_utc(UtcInstant{253'402'300'800, 0}).has_value());

  const UtcInstant before = now_utc();
  const DateTime now = DateTime::now();
  const UtcInstant after = now_utc();
  EXPECT_LE(before, now.instant());
  EXPECT_LE(now.instant(), after);
  EXPECT_EQ(now.str().back(), 'Z');
}

TEST(UtcInstant, TimePointsAndMillis) {
  const auto tp = std::chrono::system_clock::time_point(std::chrono::milliseconds(-1'500));
  const UtcInstant t = UtcInstant::from_time_point(tp);
  EXPECT_EQ(t, (UtcInstant{-2, 500'000'000}));
  EXPECT_EQ(t.to_time_point(), tp);
  EXPECT_EQ(t.unix_millis(), -1'500);
  EXPECT_EQ((UtcInstant{kRef, 999'999'999}).unix_millis(), kRef * 1000 + 999);
}

TEST(DateTime, JsonReadingAndWriting) {
  auto ok = json::read_document<DateTime>("\"2026-12-13T19:15:00.50+05:30\"");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->str(), "2026-12-13T19:15:00.50+05:30");
  EXPECT_EQ(ok->instant(), (UtcInstant{kRef, 500'000'000}));

  auto bad = json::read_document<DateTime>("\"2026-12-13\"");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "invalid RFC 3339 date-time: missing time after the date");
  EXPECT_EQ(bad.error().line, 1u);

  auto number = json::read_document<DateTime>("1797169500");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().message, "invalid type: integer `1797169500`, expected a string");

  nlohmann::ordered_json j = *ok;
  EXPECT_EQ(j.dump(), "\"2026-12-13T19:15:00.50+05:30\"");
}

}  // namespace
}  // namespace ravn
