// What the server does the same way on every system (server_linux.cpp,
// server_windows.cpp): its settings, taken from the limits once, and one
// serving thread's driver over its engine.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/clock/clock.hpp"
#include "lib/http/driver/budget.hpp"
#include "lib/http/driver/driver.hpp"
#include "lib/http/protocol/reply.hpp"
#include "lib/http/server/date.hpp"
#include "lib/http/server/server.hpp"
#include "lib/os/os.hpp"

namespace http::serving {

// Fixed when the server is made, read by every serving thread.
struct ServerConfig {
  std::string address;
  Router router;
  Limits limits;
  ConnectionSettings settings;
  std::string endpoint_text;  // once listening
  std::unique_ptr<MemoryBudget> budget;
  // Serving threads that have not made their driver yet (see serve_on).
  std::unique_ptr<std::atomic<unsigned>> starting;
};

inline ServerConfig make_config(std::string address, Router router, Limits limits) {
  ServerConfig c{std::move(address), std::move(router), limits, {}, {}, nullptr, nullptr};
  c.budget = std::make_unique<MemoryBudget>(limits.memory_budget_bytes);
  if (c.limits.threads == 0) c.limits.threads = 1;
  c.starting = std::make_unique<std::atomic<unsigned>>(c.limits.threads);
  c.settings.max_discarded_body = c.limits.max_discarded_body;
  c.settings.wall_clock = clockfmt::now;
  c.settings.http_date = current_http_date;
  return c;
}

// Where the serving threads agree on an engine they could each set up:
// every thread says whether its own preferred engine is usable, and learns,
// once all have said, whether every one's was.
class EngineChoice {
 public:
  explicit EngineChoice(unsigned threads) : waiting_(threads) {}

  bool all_usable(bool mine) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!mine) all_ = false;
    if (waiting_ > 0 && --waiting_ == 0) {
      decided_.notify_all();
    } else {
      decided_.wait(lock, [this] { return waiting_ == 0; });
    }
    return all_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable decided_;
  unsigned waiting_;
  bool all_ = true;
};

// Runs one serving thread's driver over `engine` until accepting fails for
// good on any thread; the first thread to see a failure reports it.
template <typename Engine>
void serve_on(Engine& engine, const ServerConfig& config, const LineSink& on_failure,
              const LineSink& on_diagnostic, std::atomic<bool>& failed) {
  DriverSettings settings;
  settings.header_timeout_ms = config.limits.header_timeout_ms;
  settings.close_linger_ms = config.limits.close_linger_ms;
  LineSink report = [&](std::string_view line) {
    if (!failed.exchange(true)) on_failure(line);
  };
  Driver<Engine> driver(engine, config.router, config.settings, settings, report, on_diagnostic,
                        config.endpoint_text);
  driver.os_aborted_accept = os::is_aborted_accept;
  driver.os_resource_exhaustion = os::is_resource_exhaustion;
  driver.release_memory = os::release_free_memory;
  driver.budget = config.budget.get();
  // The thread has its heap now (the driver allocated); once every thread
  // has, the allocator goes back to its usual margin.
  if (config.starting && config.starting->fetch_sub(1) == 1) os::heaps_made();
  driver.run([&] { return failed.load(std::memory_order_relaxed); });
}

}  // namespace http::serving
