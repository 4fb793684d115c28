// The records the driver (driver.hpp) keeps: its settings, one
// connection's state, and the lists in expiry order that its deadlines
// live in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http/connection.hpp"

namespace http::serving {

using Clock = std::chrono::steady_clock;

struct DriverSettings {
  std::int64_t header_timeout_ms = 5000;
  std::int64_t close_linger_ms = 500;
  // An idle connection keeps its machine and buffers this long, for a
  // client that comes back soon; then it holds only its record.
  std::int64_t idle_release_ms = 2000;
  // Memory given back once a second passes with fewer than this many
  // connections closed or released.
  std::uint64_t quiet_releases = 16;
};

// Called with a one-line description: a failed accept that ends serving,
// and the layer's rare diagnostics (accept back-off).
using LineSink = std::function<void(std::string_view)>;

enum class TimerList : std::uint8_t { kNone, kHeader, kLinger, kIdle };

inline constexpr std::uint32_t kNoConn = 0xffffffffu;

struct DriverConn {
  std::unique_ptr<Connection> machine;  // null while idle past idle_release_ms
  std::string input;                    // received, not yet consumed
  std::size_t input_pos = 0;
  Clock::time_point accepted_at;
  Clock::time_point expires;  // of the list it is in
  std::uint32_t prev = kNoConn, next = kNoConn;
  std::uint32_t deadline_id = 0;  // the machine's request whose deadline runs
  TimerList list = TimerList::kNone;
  bool first = true;     // no request has been answered yet
  bool reused = false;   // bytes came after the connection had been idle
  bool sending = false;  // replies wait for room in the socket
  bool after_send_close = false;
  bool after_send_linger = false;
  bool lingering = false;
  bool peer_ended = false;  // the end of input came while replies waited
  bool live = false;
};

// Intrusive list of connections in expiry order.
struct ExpiryList {
  std::uint32_t head = kNoConn, tail = kNoConn;
};

}  // namespace http::serving
