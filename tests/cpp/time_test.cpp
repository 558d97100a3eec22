/*
 * Checks the RFC 3339 formatter and parser for Timestamp, a count of seconds since 1970 plus
 * nanoseconds. Formatting always ends in Z and prints the fewest of 0, 3, 6 or 9 fraction digits
 * that still give nanos exactly: 5000000 becomes .005 and 1500 becomes .000001500. Parsing also
 * accepts offsets, lower-case t and z, a space separator and fractions longer than nine digits,
 * and converts them to UTC. The tests cover round trips, exact error messages and the boundaries
 * of the years 0000 to 9999.
 */
#include "core/time.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace qv {
namespace {

TEST(TimeTest, FormatsFractionByExactness) {
  // A nanos value of 10^9 or more stands for leap second 60, so 1483228799 with 1500000000 nanos
  // prints as second 60 with a fraction of .500.
  struct {
    Timestamp t;
    const char* text;
  } cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1700000000, 5000000}, "2023-11-14T22:13:20.005Z"},
      {{1700000000, 1500}, "2023-11-14T22:13:20.000001500Z"},
      {{1700000000, 123456000}, "2023-11-14T22:13:20.123456Z"},
      {{1700000000, 1}, "2023-11-14T22:13:20.000000001Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{253402300799, 999000000}, "9999-12-31T23:59:59.999Z"},
      {{1483228799, 1000000000}, "2016-12-31T23:59:60Z"},
      {{1483228799, 1500000000}, "2016-12-31T23:59:60.500Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339(c.t), c.text);
    auto back = parse_rfc3339(c.text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, c.t);
  }
}

// Subtracting the offset gives UTC: 00:30 at -01:30 becomes 02:00, and +01:00 on New Year's
// midnight falls back into the previous year. A tenth fraction digit is accepted, and the value
// keeps nine.
TEST(TimeTest, ParsesOffsetsIntoUtc) {
  struct {
    const char* text;
    const char* utc;
  } cases[] = {
      {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:00Z"},
      {"2024-05-01T00:30:00-01:30", "2024-05-01T02:00:00Z"},
      {"2024-01-01T00:00:00+01:00", "2023-12-31T23:00:00Z"},
      {"2024-05-01t12:00:00.1z", "2024-05-01T12:00:00.100Z"},
      {"2024-05-01 12:00:00.1234567891Z", "2024-05-01T12:00:00.123456789Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_EQ(format_rfc3339(*t), c.utc);
  }
}

// Each failure maps to one of five messages. 2023-02-29 is out of range because 2023 is no leap
// year, and the last four cases show the range check applies to the UTC result, not the local
// text.
TEST(TimeTest, RejectsBadText) {
  struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T12:00:00", "premature end of input"},
      {"2024-05-01T12:00:00.", "premature end of input"},
      {"2024/05/01T12:00:00Z", "input contains invalid characters"},
      {"2024-05-01X12:00:00Z", "input contains invalid characters"},
      {"2024-05-01T12:00:00+0200", "input contains invalid characters"},
      {"yesterday", "input contains invalid characters"},
      {"2024-13-01T12:00:00Z", "input is out of range"},
      {"2023-02-29T12:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:00:61Z", "input is out of range"},
      {"2024-05-01T12:00:00+24:00", "input is out of range"},
      {"2024-05-01T12:00:00Zjunk", "trailing input"},
      // Four-digit local years whose UTC instant has no four-digit year.
      {"0000-01-01T00:30:00+01:00", "input is out of range"},
      {"0000-01-01T00:00:00.5+00:01", "input is out of range"},
      {"9999-12-31T23:30:00-01:00", "input is out of range"},
      {"9999-12-31T23:59:60-00:01", "input is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = parse_rfc3339(c.text);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), c.error);
  }
}

// -62167219200 is the first second of year 0000, and 253402300799 the last second of 9999. One
// nanosecond before the first or one second after the last is out of range: it still formats, with
// a signed or five-digit year, but the parser rejects that text.
TEST(TimeTest, TheWritableRangeIsWhatTheReaderAccepts) {
  struct {
    Timestamp t;
    bool in_range;
    const char* text;
  } cases[] = {
      {{-62167219200, 0}, true, "0000-01-01T00:00:00Z"},
      {{-62167219201, 999999999}, false, "-0001-12-31T23:59:59.999999999Z"},
      {{253402300799, 999999999}, true, "9999-12-31T23:59:59.999999999Z"},
      {{253402300799, 1999999999}, true, "9999-12-31T23:59:60.999999999Z"},
      {{253402300800, 0}, false, "+10000-01-01T00:00:00Z"},
      {{INT64_MIN / 2, 0}, false, nullptr},
      {{INT64_MAX / 2, 0}, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t.secs);
    EXPECT_EQ(in_rfc3339_range(c.t), c.in_range);
    // The INT64_MIN / 2 and INT64_MAX / 2 cases are only range-checked, never formatted.
    if (c.text == nullptr) continue;
    EXPECT_EQ(format_rfc3339(c.t), c.text);
    // Every text of a time in range reads back as that time, no other does.
    auto back = parse_rfc3339(c.text);
    EXPECT_EQ(back.has_value(), c.in_range);
    if (back) {
      EXPECT_EQ(*back, c.t);
    }
  }
  // The offsets that still land inside the range.
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("0000-01-01T00:30:00-01:00")), "0000-01-01T01:30:00Z");
  EXPECT_EQ(format_rfc3339(*parse_rfc3339("9999-12-31T23:30:00+01:00")), "9999-12-31T22:30:00Z");
}

TEST(TimeTest, NowHasNanoseconds) {
  Timestamp a = now_utc();
  // 1700000000 falls in November 2023, so a current clock reading lies above it, and nanos must
  // stay below one second.
  EXPECT_GT(a.secs, 1700000000);
  EXPECT_LT(a.nanos, 1000000000u);
}

}  // namespace
}  // namespace qv
