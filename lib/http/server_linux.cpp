// The server on Linux: the listener bound with the public socket interface,
// then one engine and one driver per serving thread, the calling thread
// among them. Every thread's engine watches the same listener; the kernel
// hands each new connection to one of them.
//
// The engine is the io_uring one when the kernel lets a ring be set up with
// everything it uses, and the epoll one otherwise (an older kernel, the
// io_uring_disabled setting, a container's system-call filter). The choice
// is made once, before the threads start, and says nothing: what the
// program prints does not depend on it.
#include <asio/io_context.hpp>
#include <atomic>
#include <thread>

#include "lib/http/driver.hpp"
#include "lib/http/epoll_engine.hpp"
#include "lib/http/listener.hpp"
#include "lib/http/server.hpp"
#include "lib/http/uring_engine.hpp"
#include "lib/os/os.hpp"

namespace http {

using namespace serving;

struct Server::Impl {
  std::string address;
  Router router;
  Limits limits;
  ConnectionSettings settings;
  int listener = -1;
  std::string endpoint_text;
};

Server::Server(std::string address, Router router, Limits limits) : impl_(new Impl) {
  impl_->address = std::move(address);
  impl_->router = std::move(router);
  impl_->limits = limits;
  if (impl_->limits.threads == 0) impl_->limits.threads = 1;
  impl_->settings.max_discarded_body = impl_->limits.max_discarded_body;
  impl_->settings.close_linger_ms = impl_->limits.close_linger_ms;
  impl_->settings.http_date = current_http_date;
}

Server::~Server() = default;

bool Server::listen(std::string& error) {
  asio::io_context io;
  Listener l = open_listener(io, impl_->address, impl_->limits.keepalive_idle_seconds);
  if (!l.acceptor) {
    error = std::move(l.error);
    return false;
  }
  std::error_code ec;
  l.acceptor->non_blocking(true, ec);
  impl_->listener = l.acceptor->release(ec);
  impl_->endpoint_text = std::move(l.endpoint_text);
  return true;
}

namespace {

// One serving thread: its engine and driver, until accepting fails for
// good on any thread.
struct Shared {
  const Router& router;
  const ConnectionSettings& settings;
  const Limits& limits;
  const std::string& endpoint_text;
};

template <typename Engine>
void serve_thread(const Shared& s, int listener, const LineSink& on_failure,
                  const LineSink& on_diagnostic, std::atomic<bool>& failed) {
  std::error_code ec;
  Engine engine(ec);
  if (ec) {
    failed = true;
    on_failure("http: serving thread: " + ec.message());
    return;
  }
  engine.watch_listener(listener);
  DriverSettings settings;
  settings.header_timeout_ms = s.limits.header_timeout_ms;
  settings.close_linger_ms = s.limits.close_linger_ms;
  // Failures are reported once, by the first thread that sees one.
  LineSink report = [&](std::string_view line) {
    if (!failed.exchange(true)) on_failure(line);
  };
  Driver<Engine> driver(engine, s.router, s.settings, settings, report, on_diagnostic,
                        s.endpoint_text);
  driver.os_aborted_accept = os::is_aborted_accept;
  driver.os_resource_exhaustion = os::is_resource_exhaustion;
  driver.release_memory = os::release_free_memory;
  driver.run([&] { return failed.load(std::memory_order_relaxed); });
}

// A ring set up, with its buffers and every operation checked, and taken
// down again: the serving threads then each set up their own.
bool uring_usable() {
  std::error_code ec;
  UringEngine probe(ec);
  return !ec;
}

}  // namespace

void Server::serve(const std::function<void(std::string_view)>& on_failure,
                   const std::function<void(std::string_view)>& on_diagnostic) {
  const Impl& impl = *impl_;
  const Shared s{impl.router, impl.settings, impl.limits, impl.endpoint_text};
  const int listener = impl.listener;
  std::atomic<bool> failed{false};
  LineSink failure = on_failure;
  LineSink diagnostic = on_diagnostic;
  auto serve = uring_usable() ? serve_thread<UringEngine> : serve_thread<EpollEngine>;
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < s.limits.threads; ++i) {
    workers.push_back(os::start_thread([&] { serve(s, listener, failure, diagnostic, failed); }));
  }
  serve(s, listener, failure, diagnostic, failed);
  for (auto& w : workers) w.detach();
}

}  // namespace http
