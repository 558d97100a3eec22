// UTC time with nanoseconds and its RFC 3339 text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qv {

// Seconds since 1970-01-01T00:00:00Z plus nanoseconds. A leap second is held
// as second 59 with nanos in [1e9, 2e9) and is written as second 60.
struct Timestamp {
  int64_t secs = 0;
  uint32_t nanos = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The system clock, full precision.
Timestamp now_utc();

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z": no fraction for a whole
// second, else 3, 6 or 9 digits, whichever is exact. Outside
// in_rfc3339_range the year gets a sign and five or more digits, a text no
// reader accepts: writers check the range first.
std::string format_rfc3339(const Timestamp& t);

// Whether t falls in the years 0000 to 9999 (UTC): only those have the
// four-digit year that format_rfc3339 writes and parse_rfc3339 reads.
bool in_rfc3339_range(const Timestamp& t);

// Any RFC 3339 date-time with any offset, converted to UTC; an instant whose
// UTC year is outside 0000 to 9999 ("0000-01-01T00:30:00+01:00") is out of
// range, as its UTC text could not be read back. The error is a
// bare message ("premature end of input", "input contains invalid characters",
// "input is out of range", "trailing input", ...); callers add positions.
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

}  // namespace qv
