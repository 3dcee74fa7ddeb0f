#include <gtest/gtest.h>

#include "log/date_util.hpp"

namespace korvidane::log {
namespace {

constexpr std::int64_t kMar15 = 1'710'460'800'000;  // 2024-03-15 00:00:00

TEST(DateUtil, CivilTimeCountsLeapYearsAndClampsEarlyYears) {
  EXPECT_EQ(civil_to_epoch_ms(1970, 1, 1, 0, 0, 0, 0), 0);
  EXPECT_EQ(civil_to_epoch_ms(2024, 3, 15, 0, 0, 0, 0), kMar15);
  EXPECT_EQ(civil_to_epoch_ms(2000, 3, 1, 0, 0, 0, 0), 951'868'800'000);
  EXPECT_EQ(civil_to_epoch_ms(1960, 1, 2, 0, 0, 0, 5), 86'400'005);  // years before 1970 count as 1970
  EXPECT_EQ(civil_to_epoch_ms(9999, 12, 31, 23, 59, 59, 999), 253'402'300'799'999);
  EXPECT_TRUE(is_leap_year(2000));
  EXPECT_FALSE(is_leap_year(1900));
  EXPECT_TRUE(is_leap_year(2024));
}

TEST(DateUtil, DateFromFileName) {
  struct Case {
    const char* name;
    std::optional<Date> date;
  };
  const Case cases[] = {
      {"plant_2024_03_15.log", Date{2024, 3, 15}},
      {"x_2024_13_01_2023_12_31.log", Date{2023, 12, 31}},  // month 13 is passed over, the scan goes on
      {"_2024_03_15", std::nullopt},                        // needs two more characters after the day
      {"_2024_03_15.l", Date{2024, 3, 15}},
      {"a_2024_03_00.log", std::nullopt},
      {"", std::nullopt},
      {"short", std::nullopt},  // shorter than the pattern: no read past the end
      {"_20x4_03_15.log", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(date_from_file_name(c.name), c.date) << c.name;
}

TEST(DateUtil, LineTimestampForms) {
  struct Case {
    const char* line;
    std::optional<std::int64_t> time;
    const char* message;
  };
  const std::int64_t at8 = kMar15 + 8 * 3'600'000 + 1'250;
  const Case cases[] = {
      {"2024-03-15 08:00:01.250 text", at8, "text"},
      {"2024/03/15 08:00:01,250 text", at8, "text"},
      {"2024-03-1508:00:01.250 text", at8, "text"},
      {"08:00:01.250   text", 8 * 3'600'000 + 1'250, "text"},  // base date 1970-01-01
      {"08:00:01.250", 8 * 3'600'000 + 1'250, ""},
      {"25:61:00.000 x", 25 * 3'600'000 + 61 * 60'000, "x"},  // not range-checked
      {"08:00:01 text", std::nullopt, ""},
      {"8:00:01.250 text", std::nullopt, ""},
      {"2024-03-15T08:00:01.250", std::nullopt, ""},
      {"08:00:0\xC3\xA9.250 x", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    std::int64_t previous = 0;
    auto r = parse_line_timestamp(c.line, Date{}, previous);
    if (!c.time) {
      EXPECT_FALSE(r) << c.line;
      EXPECT_EQ(previous, 0);
      continue;
    }
    ASSERT_TRUE(r) << c.line;
    // The dated forms carry their own date; the others use the base date.
    EXPECT_EQ(r->timestampMs, *c.time) << c.line;
    EXPECT_EQ(r->message, c.message) << c.line;
    EXPECT_EQ(previous, r->timestampMs);
  }
}

TEST(DateUtil, DayRolloverOncePerLineAndOnlyPastTwentyThreeHours) {
  const Date base{2024, 3, 15};
  std::int64_t p = 0;
  auto t1 = parse_line_timestamp("23:59:59.900 a", base, p)->timestampMs;
  auto t2 = parse_line_timestamp("00:00:00.100 b", base, p)->timestampMs;
  EXPECT_EQ(t2 - t1, 200);
  EXPECT_EQ(t2, kMar15 + 86'400'000 + 100);
  // A third day lands on the second day again: the date itself never advances.
  parse_line_timestamp("23:59:59.000 c", base, p);
  auto t4 = parse_line_timestamp("00:00:01.000 d", base, p)->timestampMs;
  EXPECT_EQ(t4, kMar15 + 86'400'000 + 1'000);

  std::int64_t q = 0;
  parse_line_timestamp("12:00:00.000 a", base, q);
  EXPECT_EQ(parse_line_timestamp("10:00:00.000 b", base, q)->timestampMs, kMar15 + 10 * 3'600'000);

  // An undated line after a dated one uses the base date, not the line's.
  std::int64_t r = 0;
  parse_line_timestamp("2024-03-10 10:00:00.000 a", base, r);
  EXPECT_EQ(parse_line_timestamp("10:00:01.000 b", base, r)->timestampMs, kMar15 + 10 * 3'600'000 + 1'000);
}

TEST(DateUtil, IsoTimestamps) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> time;
  };
  const std::int64_t jan15 = civil_to_epoch_ms(2024, 1, 15, 10, 20, 30, 0);
  const Case cases[] = {
      {"2024-02-30 10:00:00", civil_to_epoch_ms(2024, 3, 1, 10, 0, 0, 0)},
      {"2024-01-15 24:00:00", std::nullopt},
      {"2024-01-15T10:20:30.5Z", jan15 + 500},
      {"2024-01-15 10:20:30", jan15},
      {"  2024-01-15t10:20:30,1239+01:00 ", jan15 + 123},
      {"2024-01-15 10:20:30.", jan15},
      {"2024-01-15 10:20:60", jan15 + 30'000},
      {"2024-01-15 10:20:61", std::nullopt},
      {"2024-01-15 10:60:00", std::nullopt},
      {"2024-00-15 10:20:30", std::nullopt},
      {"2024-01-15_10:20:30", std::nullopt},
      {"2024-01-15 10:20:3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso_timestamp_ms(c.text), c.time) << c.text;
}

}  // namespace
}  // namespace korvidane::log
