// The memory that connections may hold beyond their own small allowance,
// shared by every serving thread of a server: a large unfinished head, the
// input a connection has not consumed yet, replies waiting for the socket.
//
// A connection holds up to kFreeBytes without asking, so an ordinary
// request, whole or in pieces, never waits for the budget. What it holds
// beyond that is charged here by the driver (driver.hpp) after each step.
// Memory already held cannot be refused, so a charge always goes through
// and may overdraw the budget; a connection whose charge did not fit, or
// that would need more than is left to go on, is parked instead: it is no
// longer read and no reply is made for it until the budget has room again.
// The budget's size together with the allowance times the connections a
// process can open is then its ceiling.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace http::serving {

class MemoryBudget {
 public:
  // What a connection may hold without asking.
  static constexpr std::size_t kFreeBytes = 8 * 1024;

  explicit MemoryBudget(std::size_t bytes) : left_(static_cast<std::int64_t>(bytes)) {}

  // Charges n bytes; false when they did not fit (they are charged anyway).
  bool charge(std::size_t n) {
    const auto amount = static_cast<std::int64_t>(n);
    return left_.fetch_sub(amount, std::memory_order_relaxed) >= amount;
  }
  void give_back(std::size_t n) {
    left_.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed);
  }
  // Whether n more bytes would fit now.
  bool has_room(std::size_t n) const {
    return left_.load(std::memory_order_relaxed) >= static_cast<std::int64_t>(n);
  }

 private:
  std::atomic<std::int64_t> left_;
};

}  // namespace http::serving
