// The Date header's text of a wall clock second, cached per thread.
#include <climits>
#include <cstdint>
#include <string>

#include "lib/clock/clock.hpp"
#include "lib/http/server/date.hpp"

namespace http {

std::string_view current_http_date(std::int64_t second) {
  thread_local std::int64_t cached_second = INT64_MIN;
  thread_local std::string cached;
  if (second != cached_second) {
    cached.clear();
    clockfmt::append_http_date(cached, second);
    cached_second = second;
  }
  return cached;
}

}  // namespace http
