// The Date header's text of a wall clock second, which the server gives the
// protocol machine (the machine itself formats no clock).
#pragma once

#include <cstdint>
#include <string_view>

namespace http {

// The HTTP date of `second` (a wall clock reading's), formatted at most once
// per second per thread. The view stays valid until the next call on the
// same thread.
std::string_view current_http_date(std::int64_t second);

}  // namespace http
