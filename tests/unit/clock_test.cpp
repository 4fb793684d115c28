// Tests for the time texts: RFC 3339 with trimmed nanoseconds, the HTTP date,
// the local log stamp (the test binary runs with TZ=UTC), and the calendar
// arithmetic under them, checked against the standard library's calendar.
#include "lib/clock/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using clockfmt::WallTime;

// Starts from an empty string, so a comparison sees exactly what was appended; Rfc3339Appends
// covers a string that already holds text.
std::string rfc3339(WallTime t) {
  std::string out;
  clockfmt::append_rfc3339_utc(out, t);
  return out;
}

std::string http_date(std::int64_t seconds) {
  std::string out;
  clockfmt::append_http_date(out, seconds);
  return out;
}

// The result depends on the process time zone, so a test that expects fixed text must check
// zone_is_utc first.
std::string local_stamp(std::int64_t seconds) {
  std::string out;
  clockfmt::append_local_stamp(out, seconds);
  return out;
}

// Only the exact text UTC counts. An unset TZ or another spelling of the same zone gives false,
// which skips the test instead of failing it.
bool zone_is_utc() {
  const char* tz = std::getenv("TZ");
  return tz != nullptr && std::string_view(tz) == "UTC";
}

TEST(Clock, Rfc3339) {
  struct Case {
    WallTime t;
    std::string_view text;
  };
  // The fraction is nine digits with trailing zeros dropped: 10203040 ns pads to 010203040 and
  // prints as .01020304, and zero prints no point at all. Nanoseconds count forward from the
  // second even before the epoch, so {-1, 500000000} is half a second before 1970 and reads
  // 23:59:59.5. The last two rows are the ends of the four-digit years.
  const std::vector<Case> cases = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{0, 500000000}, "1970-01-01T00:00:00.5Z"},
      {{0, 123456789}, "1970-01-01T00:00:00.123456789Z"},
      {{0, 120000000}, "1970-01-01T00:00:00.12Z"},
      {{0, 100}, "1970-01-01T00:00:00.0000001Z"},
      {{0, 1000}, "1970-01-01T00:00:00.000001Z"},
      {{0, 1}, "1970-01-01T00:00:00.000000001Z"},
      {{0, 999999999}, "1970-01-01T00:00:00.999999999Z"},
      {{0, 100000000}, "1970-01-01T00:00:00.1Z"},
      {{0, 987654321}, "1970-01-01T00:00:00.987654321Z"},
      {{0, 10203040}, "1970-01-01T00:00:00.01020304Z"},
      {{0, 1000000}, "1970-01-01T00:00:00.001Z"},
      {{0, 50000}, "1970-01-01T00:00:00.00005Z"},
      {{0, 900000009}, "1970-01-01T00:00:00.900000009Z"},
      {{1765785600, 0}, "2025-12-15T08:00:00Z"},
      {{1234567890, 10}, "2009-02-13T23:31:30.00000001Z"},
      {{1709164800, 0}, "2024-02-29T00:00:00Z"},
      {{1709251199, 0}, "2024-02-29T23:59:59Z"},
      {{1709251200, 0}, "2024-03-01T00:00:00Z"},
      {{951782400, 0}, "2000-02-29T00:00:00Z"},
      {{4107542400, 0}, "2100-03-01T00:00:00Z"},  // 2100 has no 29 February
      {{4107542399, 0}, "2100-02-28T23:59:59Z"},
      {{-1, 0}, "1969-12-31T23:59:59Z"},
      {{-1, 500000000}, "1969-12-31T23:59:59.5Z"},
      {{-86400, 0}, "1969-12-31T00:00:00Z"},
      {{-86401, 0}, "1969-12-30T23:59:59Z"},
      {{-62135596800, 0}, "0001-01-01T00:00:00Z"},
      {{253402300799, 999999999}, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.t.seconds) + "s " + std::to_string(c.t.nanos) + "ns");
    EXPECT_EQ(rfc3339(c.t), c.text);
    // The fixed-buffer form says the same.
    EXPECT_EQ(clockfmt::rfc3339_utc(c.t).view(), c.text);
  }
}

TEST(Clock, Rfc3339Appends) {
  std::string out = "at ";
  clockfmt::append_rfc3339_utc(out, {0, 0});
  EXPECT_EQ(out, "at 1970-01-01T00:00:00Z");
}

TEST(Clock, HttpDate) {
  struct Case {
    std::int64_t seconds;
    std::string_view text;
  };
  // The negative rows check that the weekday also counts backwards correctly: one second before
  // Thursday 1 January 1970 is still Wednesday.
  const std::vector<Case> cases = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {1765785600, "Mon, 15 Dec 2025 08:00:00 GMT"},
      {1709164800, "Thu, 29 Feb 2024 00:00:00 GMT"},
      {1234567890, "Fri, 13 Feb 2009 23:31:30 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
      {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
      {-62135596800, "Mon, 01 Jan 0001 00:00:00 GMT"},
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(http_date(c.seconds), c.text);
  }
}

// The calendar arithmetic, day by day across many centuries on both sides of
// the epoch, against std::chrono's civil calendar.
TEST(Clock, UtcCivilMatchesTheStandardCalendar) {
  using namespace std::chrono;
  constexpr std::int64_t kFirstDay = -800'000;  // about 220 BC
  constexpr std::int64_t kLastDay = 2'950'000;  // about AD 10046
  // A step of 3 shares no factor with 7, so seven steps in a row meet every weekday, and the range
  // divides evenly, so kLastDay itself is tested.
  for (std::int64_t day = kFirstDay; day <= kLastDay; day += 3) {
    // A different time of day on each step, so every field gets exercised.
    const std::int64_t second_of_day = (day * 7919) % 86400 < 0 ? (day * 7919) % 86400 + 86400
                                                                : (day * 7919) % 86400;
    // The remainder takes the sign of the day, so negative ones were raised by 86400 to stay
    // within the day. Day -1 gives -7919, raised to 78481 (21:48:01), and seconds becomes -7919,
    // still on 31 December 1969.
    const std::int64_t seconds = day * 86400 + second_of_day;
    const sys_days sd{days{day}};
    const year_month_day ymd{sd};
    const clockfmt::Civil c = clockfmt::utc_civil(seconds);
    // ASSERT stops at the first mismatch; an arithmetic error could otherwise report over a
    // million failures. Years follow std::chrono, where year 0 is 1 BC.
    ASSERT_EQ(c.year, static_cast<int>(ymd.year())) << "seconds " << seconds;
    ASSERT_EQ(c.month, static_cast<unsigned>(ymd.month())) << "seconds " << seconds;
    ASSERT_EQ(c.day, static_cast<unsigned>(ymd.day())) << "seconds " << seconds;
    // c_encoding counts from Sunday as 0 to Saturday as 6, so Civil::weekday must use the same
    // numbering.
    ASSERT_EQ(c.weekday, weekday{sd}.c_encoding()) << "seconds " << seconds;
    ASSERT_EQ(c.hour, static_cast<unsigned>(second_of_day / 3600)) << "seconds " << seconds;
    ASSERT_EQ(c.minute, static_cast<unsigned>(second_of_day % 3600 / 60)) << "seconds " << seconds;
    ASSERT_EQ(c.second, static_cast<unsigned>(second_of_day % 60)) << "seconds " << seconds;
  }
}

TEST(Clock, LocalStampUnderUtc) {
  if (!zone_is_utc()) GTEST_SKIP() << "needs TZ=UTC, as ctest sets it";
  struct Case {
    std::int64_t seconds;
    std::string_view text;
  };
  // The sums start from a known UTC time: 3661 is one hour, one minute and one second past
  // midnight.
  const std::vector<Case> cases = {
      {0, "1970/01/01 00:00:00"},
      {1709164800 + 3661, "2024/02/29 01:01:01"},
      {1765785600 + 7, "2025/12/15 08:00:07"},
      {-1, "1969/12/31 23:59:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(local_stamp(c.seconds), c.text);
  }
}

TEST(Clock, NowIsNormalised) {
  const WallTime t = clockfmt::now();
  EXPECT_LT(t.nanos, 1'000'000'000u);
  // A lower bound is enough to catch a clock that counts from boot instead of the epoch, but a
  // machine whose date is set too early fails here too.
  EXPECT_GT(t.seconds, 1'600'000'000);  // after September 2020
}

}  // namespace
