/*
 * Converts between Timestamp and RFC 3339 text. Dates map to day counts through days_from_civil
 * and civil_from_days, which work in 400-year eras of 146097 days with years starting in March.
 * format_rfc3339 splits seconds into a day and a second-of-day with floor_div. parse_rfc3339 reads
 * the fields, applies the offset and range-checks the UTC result with in_rfc3339_range, and leap
 * seconds pass through both functions as second 59 plus a whole extra second in nanos.
 */
#include "core/time.h"

#include <chrono>
#include <cstdio>

namespace qv {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counting years from March puts February, and any leap day, at the end of the year, so doy
  // needs no leap test. For example, 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306 and doe
  // 135080, and 4*146097+135080-719468 gives 0.
  y -= m <= 2;
  // The division is floored for negative years, so era is always the 400-year block that contains
  // y.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01; subtracting it moves the epoch to
  // 1970.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of days_from_civil: turns z days since 1970-01-01 into a year, a month from 1 to 12 and
// a day; for example, z = -1 gives 1969-12-31.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so values 10 and 11 are January and February of the next year,
  // which the year increment below accounts for.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12; parse_rfc3339 checks the month before it calls this.
unsigned days_in_month(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Division rounding toward negative infinity: floor_div(-1, 86400) is -1 where plain division
// gives 0, so an instant before 1970 lands on the previous day.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z (a leap second there is the
// same secs with more nanos).
constexpr int64_t kFirstSecs = -62167219200;
constexpr int64_t kLastSecs = 253402300799;

}  // namespace

// Both ends are inclusive.
bool in_rfc3339_range(const Timestamp& t) { return t.secs >= kFirstSecs && t.secs <= kLastSecs; }

Timestamp now_utc() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

std::string format_rfc3339(const Timestamp& t) {
  // Because days is floored, sod is always 0 to 86399; for example, secs = -1 gives days = -1 and
  // sod = 86399, which is 23:59:59.
  int64_t days = floor_div(t.secs, 86400);
  int64_t sod = t.secs - days * 86400;
  int64_t y;
  unsigned mo, d;
  civil_from_days(days, y, mo, d);
  uint32_t nanos = t.nanos;
  unsigned sec = static_cast<unsigned>(sod % 60);
  // Nanos of 1e9 or more mark a leap second: the second shown as 59 becomes 60 and the excess
  // becomes the fraction.
  if (nanos >= 1000000000u) {  // leap second
    nanos -= 1000000000u;
    sec += 1;
  }
  char buf[64];
  int n;
  // A year outside 0000 to 9999 gets an explicit sign and a width of five, so -1 is written
  // "-0001" and 10000 is written "+10000".
  if (y >= 0 && y <= 9999) {
    n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(y));
  } else {
    n = std::snprintf(buf, sizeof buf, "%+05lld", static_cast<long long>(y));
  }
  n += std::snprintf(buf + n, sizeof buf - n, "-%02u-%02uT%02u:%02u:%02u", mo, d,
                     static_cast<unsigned>(sod / 3600), static_cast<unsigned>(sod / 60 % 60), sec);
  // Picks the shortest exact fraction: 500000000 ns gives ".500", 250000 gives ".000250" and 1500
  // gives ".000001500".
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      n += std::snprintf(buf + n, sizeof buf - n, ".%03u", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      n += std::snprintf(buf + n, sizeof buf - n, ".%06u", nanos / 1000);
    } else {
      n += std::snprintf(buf + n, sizeof buf - n, ".%09u", nanos);
    }
  }
  // Even a signed twelve-digit year, plus the fields and nine fraction digits, stays well under 64
  // chars.
  buf[n++] = 'Z';
  return std::string(buf, static_cast<size_t>(n));
}

// Each step consumes exactly the expected characters from i, and the first mismatch returns kShort
// at the end of input or kInvalid otherwise.
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view s) {
  const std::string kShort = "premature end of input";
  const std::string kInvalid = "input contains invalid characters";
  const std::string kRange = "input is out of range";
  size_t i = 0;
  // Reads exactly n digits.
  auto digits = [&](int n, unsigned& out) -> std::expected<void, std::string> {
    out = 0;
    for (int k = 0; k < n; ++k) {
      if (i >= s.size()) return std::unexpected(kShort);
      char c = s[i];
      if (c < '0' || c > '9') return std::unexpected(kInvalid);
      out = out * 10 + static_cast<unsigned>(c - '0');
      ++i;
    }
    return {};
  };
  auto expect = [&](auto pred) -> std::expected<void, std::string> {
    if (i >= s.size()) return std::unexpected(kShort);
    if (!pred(s[i])) return std::unexpected(kInvalid);
    ++i;
    return {};
  };
  unsigned year, month, day, hour, minute, second;
  // The year has exactly four digits, so it is 0 to 9999 before the offset is applied.
  if (auto r = digits(4, year); !r) return std::unexpected(r.error());
  if (auto r = expect([](char c) { return c == '-'; }); !r) return std::unexpected(r.error());
  if (auto r = digits(2, month); !r) return std::unexpected(r.error());
  if (auto r = expect([](char c) { return c == '-'; }); !r) return std::unexpected(r.error());
  if (auto r = digits(2, day); !r) return std::unexpected(r.error());
  // The separator between date and time may be T, t or a space.
  if (auto r = expect([](char c) { return c == 'T' || c == 't' || c == ' '; }); !r) return std::unexpected(r.error());
  if (auto r = digits(2, hour); !r) return std::unexpected(r.error());
  if (auto r = expect([](char c) { return c == ':'; }); !r) return std::unexpected(r.error());
  if (auto r = digits(2, minute); !r) return std::unexpected(r.error());
  if (auto r = expect([](char c) { return c == ':'; }); !r) return std::unexpected(r.error());
  if (auto r = digits(2, second); !r) return std::unexpected(r.error());
  uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // Each fraction digit carries the place value scale, so ".5" gives 500000000 and ".123" gives
    // 123000000; after nine digits scale is 0, so later digits add nothing.
    uint32_t scale = 100000000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits beyond nanoseconds are accepted and dropped.
      nanos += static_cast<uint32_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    // A '.' must be followed by at least one digit.
    if (i == start) return std::unexpected(i >= s.size() ? kShort : kInvalid);
  }
  int64_t offset = 0;
  // A Z or an offset is required, so text that ends after the seconds is reported as short.
  if (i >= s.size()) return std::unexpected(kShort);
  char z = s[i];
  if (z == 'Z' || z == 'z') {
    ++i;
  } else if (z == '+' || z == '-') {
    ++i;
    unsigned oh, om;
    if (auto r = digits(2, oh); !r) return std::unexpected(r.error());
    if (auto r = expect([](char c) { return c == ':'; }); !r) return std::unexpected(r.error());
    if (auto r = digits(2, om); !r) return std::unexpected(r.error());
    if (oh > 23 || om > 59) return std::unexpected(kRange);
    // offset is how far local time is ahead of UTC, in seconds; for example, +01:30 gives 5400,
    // which is subtracted below to reach UTC.
    offset = (static_cast<int64_t>(oh) * 60 + om) * 60 * (z == '-' ? -1 : 1);
  } else {
    return std::unexpected(kInvalid);
  }
  // Field ranges are checked only after the whole text has been read, so a syntax error is
  // reported before a range error.
  if (i != s.size()) return std::unexpected(std::string("trailing input"));
  // second may be 60 for a leap second, and day is checked against that month's length in that
  // year, so 2023-02-29 is out of range.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return std::unexpected(kRange);
  }
  if (second == 60) {
    // A leap second is held as second 59 plus a whole extra second of nanos.
    second = 59;
    nanos += 1000000000u;
  }
  // For example, 2000-01-01T00:00:00+01:00 gives 10957 days times 86400, which is 946684800, minus
  // the 3600 offset.
  int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  const Timestamp t{secs, nanos};
  // An offset can carry a four-digit local year out of the range in UTC.
  if (!in_rfc3339_range(t)) return std::unexpected(kRange);
  return t;
}

}  // namespace qv
