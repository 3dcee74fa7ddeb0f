#include "log/date_util.hpp"

#include "log/text_util.hpp"

namespace korvidane::log {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// n ASCII digits at s[pos…]; the caller has checked the length.
std::optional<std::uint32_t> digits(std::string_view s, std::size_t pos, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!digit(s[i])) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
  }
  return v;
}

// The value of N ASCII digits at p, with `ok` cleared when one is not a digit. No
// branch per digit: a time stamp is read whole and checked once.
template <std::size_t N>
inline std::uint32_t fixed_digits(const char* p, bool& ok) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < N; ++i) {
    const auto d = static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) - '0';
    ok &= d <= 9;
    v = v * 10 + d;
  }
  return v;
}

constexpr std::uint32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr std::int64_t kDayMs = 86'400'000;

// The time of a date's midnight. A file's lines mostly share their date, so the last
// date asked for is kept (per thread) and its time reused.
std::int64_t midnight_ms(std::uint32_t y, std::uint32_t m, std::uint32_t d) {
  struct Last {
    std::uint32_t y = 1970, m = 1, d = 1;
    std::int64_t ms = 0;
  };
  thread_local Last last;
  if (y != last.y || m != last.m || d != last.d) last = Last{y, m, d, civil_to_epoch_ms(y, m, d, 0, 0, 0, 0)};
  return last.ms;
}

// The time of day in milliseconds. The parts are not range-checked: one past its
// range carries into the next larger unit.
inline std::int64_t day_ms(std::uint32_t h, std::uint32_t mi, std::uint32_t s, std::uint32_t ms) {
  return ((static_cast<std::int64_t>(h) * 3'600 + static_cast<std::int64_t>(mi) * 60 + s) * 1'000) + ms;
}

}  // namespace

bool is_leap_year(std::uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::int64_t civil_to_epoch_ms(std::uint32_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h, std::uint32_t mi,
                               std::uint32_t s, std::uint32_t ms) {
  // Leap years in 1..n, so that the years since 1970 cost no loop.
  auto leaps = [](std::int64_t n) { return n / 4 - n / 100 + n / 400; };
  std::int64_t days = 0;
  if (y > 1970) days = 365 * (static_cast<std::int64_t>(y) - 1970) + leaps(y - 1) - leaps(1969);
  for (std::uint32_t m = 1; m < mo && m <= 12; ++m) days += (m == 2 && is_leap_year(y)) ? 29 : kMonthDays[m - 1];
  days += static_cast<std::int64_t>(d) - 1;
  return ((days * 86'400 + static_cast<std::int64_t>(h) * 3'600 + static_cast<std::int64_t>(mi) * 60 + s) * 1'000) + ms;
}

std::optional<Date> date_from_file_name(std::string_view name) {
  // j + 12 < size, written without unsigned underflow on short names.
  for (std::size_t j = 0; j + 12 < name.size(); ++j) {
    if (name[j] != '_' || name[j + 5] != '_' || name[j + 8] != '_') continue;
    auto y = digits(name, j + 1, 4);
    auto m = digits(name, j + 6, 2);
    auto d = digits(name, j + 9, 2);
    if (!y || !m || !d) continue;
    if (*m < 1 || *m > 12 || *d < 1 || *d > 31) continue;
    return Date{*y, *m, *d};
  }
  return std::nullopt;
}

std::optional<LineTime> parse_line_timestamp(std::string_view l, Date base, std::int64_t& previous) {
  Date date = base;
  std::string_view r = l;
  if (l.size() >= 10 && (l[4] == '-' || l[4] == '/') && (l[7] == '-' || l[7] == '/')) {
    bool ok = true;
    const std::uint32_t y = fixed_digits<4>(l.data(), ok);
    const std::uint32_t m = fixed_digits<2>(l.data() + 5, ok);
    const std::uint32_t d = fixed_digits<2>(l.data() + 8, ok);
    if (ok && m >= 1 && m <= 12 && d >= 1 && d <= 31) {
      date = Date{y, m, d};
      r = l.substr(10);
      if (!r.empty() && r.front() == ' ') r.remove_prefix(1);
    }
  }
  if (r.size() < 12 || r[2] != ':' || r[5] != ':' || (r[8] != ',' && r[8] != '.')) return std::nullopt;
  bool ok = true;
  const std::uint32_t hh = fixed_digits<2>(r.data(), ok);
  const std::uint32_t mm = fixed_digits<2>(r.data() + 3, ok);
  const std::uint32_t ss = fixed_digits<2>(r.data() + 6, ok);
  const std::uint32_t ms = fixed_digits<3>(r.data() + 9, ok);
  if (!ok) return std::nullopt;
  std::int64_t t = midnight_ms(date.year, date.month, date.day) + day_ms(hh, mm, ss, ms);
  if (previous > t && previous - t > 82'800'000) t += kDayMs;
  previous = t;
  std::string_view msg = r.substr(12);
  while (!msg.empty() && msg.front() == ' ') msg.remove_prefix(1);
  return LineTime{t, msg};
}

std::optional<std::int64_t> parse_iso_timestamp_ms(std::string_view text) {
  std::string_view t = trim(text);
  if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != ' ' && t[10] != 'T' && t[10] != 't') || t[13] != ':' ||
      t[16] != ':')
    return std::nullopt;
  bool ok = true;
  const std::uint32_t y = fixed_digits<4>(t.data(), ok);
  const std::uint32_t mo = fixed_digits<2>(t.data() + 5, ok);
  const std::uint32_t d = fixed_digits<2>(t.data() + 8, ok);
  const std::uint32_t h = fixed_digits<2>(t.data() + 11, ok);
  const std::uint32_t mi = fixed_digits<2>(t.data() + 14, ok);
  const std::uint32_t s = fixed_digits<2>(t.data() + 17, ok);
  if (!ok || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  std::uint32_t ms = 0;
  if (t.size() > 19 && (t[19] == ',' || t[19] == '.')) {
    std::size_t i = 20;
    std::uint32_t scale = 100;
    while (i < t.size() && digit(t[i])) {
      if (scale > 0) {
        ms += static_cast<std::uint32_t>(t[i] - '0') * scale;
        scale /= 10;
      }
      ++i;
    }
  }
  return midnight_ms(y, mo, d) + day_ms(h, mi, s, ms);
}

}  // namespace korvidane::log
