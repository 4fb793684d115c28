// The server on Windows: one engine and one driver per serving thread, the
// calling thread among them. The listener is opened on the first thread's
// engine, which accepts for every engine in turn (see asio_engine.hpp).
#include <atomic>
#include <thread>

#include "lib/http/asio_engine.hpp"
#include "lib/http/driver.hpp"
#include "lib/http/listener.hpp"
#include "lib/http/server.hpp"
#include "lib/os/os.hpp"

namespace http {

using namespace serving;

struct Server::Impl {
  std::string address;
  Router router;
  Limits limits;
  ConnectionSettings settings;
  std::vector<std::unique_ptr<AsioEngine>> engines;  // one per serving thread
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

// The engines come first: the listener belongs to the first one's
// io_context, and accepts for all of them.
bool Server::listen(std::string& error) {
  Impl& impl = *impl_;
  for (unsigned i = 0; i < impl.limits.threads; ++i) {
    std::error_code ec;
    auto engine = std::make_unique<AsioEngine>(ec);
    if (ec) {
      error = "http: serving thread: " + ec.message();
      return false;
    }
    impl.engines.push_back(std::move(engine));
  }
  Listener l =
      open_listener(impl.engines[0]->context(), impl.address, impl.limits.keepalive_idle_seconds);
  if (!l.acceptor) {
    error = std::move(l.error);
    return false;
  }
  std::vector<AsioEngine*> share;
  for (auto& e : impl.engines) share.push_back(e.get());
  impl.engines[0]->watch_listener(std::move(l.acceptor), std::move(share),
                                  impl.limits.keepalive_idle_seconds);
  impl.endpoint_text = std::move(l.endpoint_text);
  return true;
}

namespace {

struct Shared {
  const Router& router;
  const ConnectionSettings& settings;
  const Limits& limits;
  const std::string& endpoint_text;
};

// One serving thread: its driver over its engine, until accepting fails for
// good.
void serve_thread(const Shared& s, AsioEngine& engine, const LineSink& on_failure,
                  const LineSink& on_diagnostic, std::atomic<bool>& failed) {
  DriverSettings settings;
  settings.header_timeout_ms = s.limits.header_timeout_ms;
  settings.close_linger_ms = s.limits.close_linger_ms;
  LineSink report = [&](std::string_view line) {
    if (!failed.exchange(true)) on_failure(line);
  };
  Driver<AsioEngine> driver(engine, s.router, s.settings, settings, report, on_diagnostic,
                            s.endpoint_text);
  driver.os_aborted_accept = os::is_aborted_accept;
  driver.os_resource_exhaustion = os::is_resource_exhaustion;
  driver.release_memory = os::release_free_memory;
  driver.run([&] { return failed.load(std::memory_order_relaxed); });
}

}  // namespace

void Server::serve(const std::function<void(std::string_view)>& on_failure,
                   const std::function<void(std::string_view)>& on_diagnostic) {
  Impl& impl = *impl_;
  const Shared s{impl.router, impl.settings, impl.limits, impl.endpoint_text};
  std::atomic<bool> failed{false};
  LineSink failure = on_failure;
  LineSink diagnostic = on_diagnostic;
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < impl.engines.size(); ++i) {
    AsioEngine* engine = impl.engines[i].get();
    workers.push_back(
        os::start_thread([&, engine] { serve_thread(s, *engine, failure, diagnostic, failed); }));
  }
  serve_thread(s, *impl.engines[0], failure, diagnostic, failed);
  // The other threads may be waiting for connections that will not come;
  // the process ends after on_failure.
  for (auto& w : workers) w.detach();
}

}  // namespace http
