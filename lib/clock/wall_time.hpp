// A wall-clock reading as a plain value, for code that carries one without
// reading or formatting the clock (the protocol machine hands its reply's
// reading to the route).
#pragma once

#include <cstdint>

namespace clockfmt {

// A point in time as seconds since the Unix epoch (UTC) and a sub-second part.
struct WallTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0..999'999'999
};

}  // namespace clockfmt
