/*
 * Checks how calendar dates, file names, log line starts and ISO timestamps turn into epoch
 * milliseconds, first with hand-picked cases and then against slow reference readers. The
 * references check each digit separately and build each time from its full date, so they can be
 * judged by eye. A generated list of valid and damaged texts goes through both kinds of reader,
 * and they must agree on acceptance, time and message. The line readers also carry a running
 * previous time from call to call, so the order in which lines are fed decides whether a day is
 * added.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/date_util.hpp"
#include "log/text_util.hpp"

namespace korvidane::log {
namespace {

// 19,797 days of 86,400,000 ms each: 19,723 up to 2024-01-01, then 31 + 29 + 14.
constexpr std::int64_t kMar15 = 1'710'460'800'000;  // 2024-03-15 00:00:00

TEST(DateUtil, CivilTimeCountsLeapYearsAndClampsEarlyYears) {
  EXPECT_EQ(civil_to_epoch_ms(1970, 1, 1, 0, 0, 0, 0), 0);
  EXPECT_EQ(civil_to_epoch_ms(2024, 3, 15, 0, 0, 0, 0), kMar15);
  // Day 11,017, a number reached only if February 2000 has 29 days, so it pins the 400-year leap
  // rule.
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
  // A date needs a leading '_', digits in each place and a month and day in range; day 00 is
  // refused like month 13.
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
  // 28,800,000 ms for eight hours plus 1,250 ms for the seconds and the fraction.
  const std::int64_t at8 = kMar15 + 8 * 3'600'000 + 1'250;
  // Fields sit at fixed positions. A one-digit hour shifts the colons out of place, a 'T' after
  // the date is not skipped as a blank is, and the two-byte character pushes the '.' off its
  // position.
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
    // Starts at zero for each case, so no earlier time can trigger the day rollover.
    std::int64_t previous = 0;
    auto r = parse_line_timestamp(c.line, Date{}, previous);
    if (!c.time) {
      EXPECT_FALSE(r) << c.line;
      // A refused line leaves the running time as it was, so stray text between entries cannot
      // disturb the rollover.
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
  // Read on the base date, the second time lies 86,399,800 ms behind the first. That is more than
  // 23 hours (82,800,000 ms), so a day is added.
  EXPECT_EQ(t2 - t1, 200);
  EXPECT_EQ(t2, kMar15 + 86'400'000 + 100);
  // A third day lands on the second day again: the date itself never advances.
  parse_line_timestamp("23:59:59.000 c", base, p);
  // Line c is just 1,100 ms behind line b's shifted time, so it stays on the 15th and becomes the
  // new running time. Line d is then 86,398,000 ms behind it and gets one day again.
  auto t4 = parse_line_timestamp("00:00:01.000 d", base, p)->timestampMs;
  EXPECT_EQ(t4, kMar15 + 86'400'000 + 1'000);

  std::int64_t q = 0;
  parse_line_timestamp("12:00:00.000 a", base, q);
  // Two hours back is under the 23-hour limit, so it counts as a line out of order and keeps its
  // day.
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
  // February 30 passes the 1 to 31 check and spills into March 1. Second 60 is taken and carries
  // into the next minute, hence 30,000 ms more. Of the fraction 1239 three digits count, and the
  // +01:00 behind it does not shift the time.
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

// The straightforward readings the fast parsers must match byte for byte: every digit
// checked on its own and every time computed from its full date.
std::optional<std::uint32_t> slow_digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Does no bounds check: the caller must first make sure that pos + n lies within s.
  std::uint32_t v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
  }
  return v;
}

std::optional<LineTime> slow_line_timestamp(std::string_view l, Date base, std::int64_t& previous) {
  Date date = base;
  std::string_view r = l;
  // The length test must come first, as it guards the indexing after it. The two separators are
  // checked independently, so they may differ.
  if (l.size() >= 10 && (l[4] == '-' || l[4] == '/') && (l[7] == '-' || l[7] == '/')) {
    auto y = slow_digits(l, 0, 4);
    auto m = slow_digits(l, 5, 2);
    auto d = slow_digits(l, 8, 2);
    // A date that fails here leaves r on the whole line. The separator at l[4] then falls in the
    // minutes field, so the line is refused.
    if (y && m && d && *m >= 1 && *m <= 12 && *d >= 1 && *d <= 31) {
      date = Date{*y, *m, *d};
      r = l.substr(10);
      // Takes off one blank at most; with a second one the colons no longer stand where the time
      // check looks.
      if (!r.empty() && r.front() == ' ') r.remove_prefix(1);
    }
  }
  // Twelve is the length of "08:00:01.250", which covers each index read below.
  if (r.size() < 12 || r[2] != ':' || r[5] != ':' || (r[8] != ',' && r[8] != '.')) return std::nullopt;
  auto hh = slow_digits(r, 0, 2);
  auto mm = slow_digits(r, 3, 2);
  auto ss = slow_digits(r, 6, 2);
  auto ms = slow_digits(r, 9, 3);
  if (!hh || !mm || !ss || !ms) return std::nullopt;
  std::int64_t t = civil_to_epoch_ms(date.year, date.month, date.day, *hh, *mm, *ss, *ms);
  if (previous > t && previous - t > 82'800'000) t += 86'400'000;
  // Stores the time after any added day, so the next line is compared with the shifted value.
  // Refusals return before this point.
  previous = t;
  std::string_view msg = r.substr(12);
  while (!msg.empty() && msg.front() == ' ') msg.remove_prefix(1);
  return LineTime{t, msg};
}

std::optional<std::int64_t> slow_iso_timestamp(std::string_view text) {
  std::string_view t = trim(text);
  // Nineteen characters reach the end of the seconds, so the indexes up to 18 are valid from here
  // on.
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != ' ' && t[10] != 'T' && t[10] != 't') || t[13] != ':' ||
      t[16] != ':')
    return std::nullopt;
  auto y = slow_digits(t, 0, 4);
  auto mo = slow_digits(t, 5, 2);
  auto d = slow_digits(t, 8, 2);
  auto h = slow_digits(t, 11, 2);
  auto mi = slow_digits(t, 14, 2);
  auto s = slow_digits(t, 17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  std::uint32_t ms = 0;
  if (t.size() > 19 && (t[19] == ',' || t[19] == '.')) {
    std::uint32_t scale = 100;
    for (std::size_t i = 20; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
      // The scale runs 100, 10, 1, 0: for 1239 the sum is 100 + 20 + 3 + 0 = 123, and later digits
      // add nothing.
      ms += static_cast<std::uint32_t>(t[i] - '0') * scale;
      scale /= 10;
    }
  }
  return civil_to_epoch_ms(*y, *mo, *d, *h, *mi, *s, ms);
}

// Every form the readers accept, and each of them with every byte replaced in turn by
// bytes that sit near the edges of what a field takes.
std::vector<std::string> timestamp_texts() {
  const std::vector<std::string> forms = {
      "2024-03-15 08:00:01.250 text",
      "2024/03/15 08:00:01,250 text",
      "2024-03-1508:00:01.250 text",
      "2024-02-29 23:59:59.999",
      "1969-12-31 00:00:00.000 before 1970",
      "1968-02-29 12:00:00.000 x",
      "9999-12-31 23:59:59.999 x",
      "0000-01-01 00:00:00.000 x",
      "08:00:01.250   text",
      "99:99:99.999 x",
      "2024-01-15T10:20:30.5Z",
      "2024-01-15 10:20:30",
      "  2024-01-15t10:20:30,1239+01:00 ",
      "2024-02-30 10:00:00.",
      "2000-02-29 23:59:60.000001",
      "1900-03-01T00:00:00",
      "2100-12-31 23:59:59,9",
      "\xC2\xA0"
      "2024-01-15 10:20:30"
      "\xE2\x80\x83",
  };
  // '/' and ':' are the ASCII neighbours of '0' and '9', which a digit test off by one would let
  // in; the last two bytes have their high bit set.
  const char replacements[] = {'0', '1', '2', '3', '9', '/', ':', '-', '.', ',', ' ', 'T', 'x', '\0', '\x80', '\xFF'};
  std::vector<std::string> out;
  for (const auto& f : forms) {
    out.push_back(f);
    // A form of n bytes gives 1 + 17n texts: itself, 16 replacements for each position and one cut
    // before it. The cuts begin with the empty text and probe the length checks.
    for (std::size_t i = 0; i < f.size(); ++i) {
      for (char c : replacements) {
        std::string m = f;
        m[i] = c;
        out.push_back(std::move(m));
      }
      out.push_back(f.substr(0, i));
    }
  }
  return out;
}

TEST(DateUtil, FastParsersMatchTheDigitByDigitReadings) {
  const auto texts = timestamp_texts();
  // The 1968 base lies before 1970 and on a leap day, so the clamping of early years is compared
  // as well.
  const Date bases[] = {Date{}, Date{2024, 3, 15}, Date{2023, 12, 31}, Date{1968, 2, 29}};
  std::size_t accepted = 0;
  for (const Date base : bases) {
    // The running time goes through the whole list, so day rollovers are compared too.
    std::int64_t fast_previous = 0, slow_previous = 0;
    for (const auto& text : texts) {
      auto fast = parse_line_timestamp(text, base, fast_previous);
      auto slow = slow_line_timestamp(text, base, slow_previous);
      // Stops at the first disagreement: once the running times differ, later mismatches would say
      // nothing new.
      ASSERT_EQ(fast.has_value(), slow.has_value()) << text;
      ASSERT_EQ(fast_previous, slow_previous) << text;
      if (fast) {
        ++accepted;
        EXPECT_EQ(fast->timestampMs, slow->timestampMs) << text;
        EXPECT_EQ(fast->message, slow->message) << text;
      }
    }
  }
  for (const auto& text : texts) {
    auto slow = slow_iso_timestamp(text);
    EXPECT_EQ(parse_iso_timestamp_ms(text), slow) << text;
    accepted += slow.has_value();
  }
  // The mutations keep many texts valid: the comparison is not of refusals alone.
  EXPECT_GT(accepted, texts.size());
}

}  // namespace
}  // namespace korvidane::log
