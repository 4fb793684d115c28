// The Date header's text, from the wall clock (kept apart from the reply
// writer, which is pure).
#include <climits>
#include <cstdint>
#include <string>

#include "lib/clock/clock.hpp"
#include "lib/http/reply.hpp"

namespace http {

std::string_view current_http_date() {
  thread_local std::int64_t cached_second = INT64_MIN;
  thread_local std::string cached;
  std::int64_t second = clockfmt::now().seconds;
  if (second != cached_second) {
    cached.clear();
    clockfmt::append_http_date(cached, second);
    cached_second = second;
  }
  return cached;
}

}  // namespace http
