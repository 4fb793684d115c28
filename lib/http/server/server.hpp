// An HTTP/1.x server over TCP: a route table of exact paths and one
// catch-all, canonical-path redirects, and connections with a request
// header deadline, a header size limit, keep-alive, pipelining and request
// bodies read past for the handlers, which never read them.
//
// One engine and one driver (driver.hpp) per serving thread, each running
// the connections handed to it; a connection stays on its thread, so nothing
// in a connection needs a lock, and handlers run concurrently on the
// different threads. The engine is chosen once at start-up: io_uring on
// Linux where the kernel allows it, else epoll; Asio's public interface on
// Windows (server_linux.cpp, server_windows.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/protocol/router.hpp"

namespace http {

// Timing limits, fixed for the life of a server; tests and the defaults use
// the real values.
struct Limits {
  unsigned threads = 1;  // serving threads, the calling one included
  std::int64_t header_timeout_ms = 5000;
  std::int64_t close_linger_ms = 500;  // after a half-close
  std::uint64_t max_discarded_body = 256 * 1024;
  int keepalive_idle_seconds = 15;
  // What all connections together may hold beyond a small allowance each
  // (see budget.hpp).
  std::size_t memory_budget_bytes = 16 * 1024 * 1024;
};

class Server {
 public:
  Server(std::string address, Router router, Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves and binds the address (empty: every interface, port 80). On
  // failure returns false and sets `error` to a one-line description.
  bool listen(std::string& error);

  // Serves on limits.threads threads (the calling one included) until accepting
  // fails for good; then calls on_failure with a one-line description.
  // on_diagnostic receives the rare lines the layer itself has to say
  // (accept back-off). Returns only after on_failure returns.
  void serve(const std::function<void(std::string_view)>& on_failure,
             const std::function<void(std::string_view)>& on_diagnostic);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
