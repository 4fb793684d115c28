// Wall-clock readings and the text forms the service prints: RFC 3339 in UTC
// with trimmed nanoseconds, the HTTP date (IMF-fixdate), and the local
// "YYYY/MM/DD HH:MM:SS" stamp of log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/clock/wall_time.hpp"

namespace clockfmt {

// Calendar fields of a time, in whatever zone they were computed for.
struct Civil {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned hour = 0, minute = 0, second = 0;
  unsigned weekday = 4;  // 0 = Sunday
};

WallTime now();

// UTC calendar fields of a Unix time (proleptic Gregorian, any sign).
Civil utc_civil(std::int64_t seconds);

// "2026-12-15T08:00:00.1234Z": the fraction is the nanoseconds as nine digits
// with trailing zeros removed, and absent when the sub-second part is zero.
void append_rfc3339_utc(std::string& out, WallTime t);

// The end of that text, after the seconds: ".1234Z", or "Z" alone when the
// sub-second part is zero. Writes at most kMaxRfc3339Fraction bytes and
// returns their number; with the text through the seconds, which changes
// once a second, it makes the whole.
inline constexpr std::size_t kMaxRfc3339Fraction = 11;
std::size_t write_rfc3339_fraction(char* out, std::uint32_t nanos);

// The same text in a fixed buffer, for callers that must not allocate.
struct Rfc3339Text {
  char bytes[48];
  unsigned size = 0;
  std::string_view view() const { return {bytes, size}; }
};
Rfc3339Text rfc3339_utc(WallTime t);

// "Tue, 15 Dec 2026 08:00:00 GMT"
void append_http_date(std::string& out, std::int64_t seconds);

// "2026/12/15 08:00:00" in the local time zone (UTC when the zone is unknown).
void append_local_stamp(std::string& out, std::int64_t seconds);

}  // namespace clockfmt
