// Wall-clock readings and their text forms (clock.hpp): the civil date of a
// Unix second, RFC 3339 in UTC, the HTTP date and the local log stamp.
#include "lib/clock/clock.hpp"

#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>

#include "lib/os/os.hpp"
#include "lib/text/text.hpp"

namespace clockfmt {

namespace {

constexpr const char* kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Appends `value` as exactly `width` decimal digits (zero-padded; a wider
// value keeps all its digits).
void append_digits(std::string& out, std::int64_t value, std::size_t width) {
  // The unsigned magnitude, so that even the most negative value prints.
  std::uint64_t magnitude = static_cast<std::uint64_t>(value);
  if (value < 0) {
    out.push_back('-');
    magnitude = ~magnitude + 1;
  }
  text::append_decimal(out, magnitude, width);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::size_t write_rfc3339_fraction(char* out, std::uint32_t nanos) {
  if (nanos == 0) {
    out[0] = 'Z';
    return 1;
  }
  // Nine digits after the point, written two at a time (a request's time
  // goes through here), then the trailing zeros dropped.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  out[0] = '.';
  out[1] = static_cast<char>('0' + nanos / 100'000'000);
  std::uint32_t rest = nanos % 100'000'000;
  const auto put_pair = [](char* at, std::uint32_t pair) { std::memcpy(at, kPairs + 2 * pair, 2); };
  put_pair(out + 2, rest / 1'000'000);
  put_pair(out + 4, rest / 10'000 % 100);
  put_pair(out + 6, rest / 100 % 100);
  put_pair(out + 8, rest % 100);
  std::size_t n = 10;
  while (out[n - 1] == '0') --n;
  out[n++] = 'Z';
  return n;
}

WallTime now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  WallTime t;
  t.seconds = floor_div(ns, 1'000'000'000);
  t.nanos = static_cast<std::uint32_t>(ns - t.seconds * 1'000'000'000);
  return t;
}

Civil utc_civil(std::int64_t seconds) {
  std::int64_t days = floor_div(seconds, 86400);
  std::int64_t rem = seconds - days * 86400;
  Civil c;
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem % 3600 / 60);
  c.second = static_cast<unsigned>(rem % 60);
  std::int64_t weekday = (days + 4) % 7;  // 1970-01-01 was a Thursday
  c.weekday = static_cast<unsigned>(weekday < 0 ? weekday + 7 : weekday);
  // Days since 1970-01-01 to year/month/day (Howard Hinnant's civil_from_days).
  std::int64_t z = days + 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

void append_rfc3339_utc(std::string& out, WallTime t) {
  Civil c = utc_civil(t.seconds);
  append_digits(out, c.year, 4);
  out.push_back('-');
  append_digits(out, c.month, 2);
  out.push_back('-');
  append_digits(out, c.day, 2);
  out.push_back('T');
  append_digits(out, c.hour, 2);
  out.push_back(':');
  append_digits(out, c.minute, 2);
  out.push_back(':');
  append_digits(out, c.second, 2);
  char fraction[kMaxRfc3339Fraction];
  out.append(fraction, write_rfc3339_fraction(fraction, t.nanos));
}

Rfc3339Text rfc3339_utc(WallTime t) {
  // The text up to the seconds changes once a second: it is formatted once
  // per second per thread, and only the fraction is written each time.
  thread_local std::int64_t cached_second = INT64_MIN;
  thread_local std::string cached;
  if (t.seconds != cached_second) {
    cached.clear();
    append_rfc3339_utc(cached, WallTime{t.seconds, 0});
    cached.pop_back();  // the 'Z'
    cached_second = t.seconds;
  }
  Rfc3339Text out;
  // Years outside 0..9999 only widen the text; the buffer holds any int64 year.
  std::size_t n = cached.copy(out.bytes, sizeof out.bytes - kMaxRfc3339Fraction);
  n += write_rfc3339_fraction(out.bytes + n, t.nanos);
  out.size = static_cast<unsigned>(n);
  return out;
}

void append_http_date(std::string& out, std::int64_t seconds) {
  Civil c = utc_civil(seconds);
  out.append(kWeekdays[c.weekday]);
  out.append(", ");
  append_digits(out, c.day, 2);
  out.push_back(' ');
  out.append(kMonths[c.month - 1]);
  out.push_back(' ');
  append_digits(out, c.year, 4);
  out.push_back(' ');
  append_digits(out, c.hour, 2);
  out.push_back(':');
  append_digits(out, c.minute, 2);
  out.push_back(':');
  append_digits(out, c.second, 2);
  out.append(" GMT");
}

void append_local_stamp(std::string& out, std::int64_t seconds) {
  std::tm tm{};
  Civil c;
  if (os::local_time(seconds, tm)) {
    c.year = tm.tm_year + 1900;
    c.month = static_cast<unsigned>(tm.tm_mon + 1);
    c.day = static_cast<unsigned>(tm.tm_mday);
    c.hour = static_cast<unsigned>(tm.tm_hour);
    c.minute = static_cast<unsigned>(tm.tm_min);
    c.second = static_cast<unsigned>(tm.tm_sec);
  } else {
    c = utc_civil(seconds);
  }
  append_digits(out, c.year, 4);
  out.push_back('/');
  append_digits(out, c.month, 2);
  out.push_back('/');
  append_digits(out, c.day, 2);
  out.push_back(' ');
  append_digits(out, c.hour, 2);
  out.push_back(':');
  append_digits(out, c.minute, 2);
  out.push_back(':');
  append_digits(out, c.second, 2);
}

}  // namespace clockfmt
