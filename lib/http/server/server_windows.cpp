// The server on Windows: one engine and one driver per serving thread, the
// calling thread among them. The listener is opened on the first thread's
// engine, which accepts for every engine in turn (see asio_engine.hpp).
#include <atomic>
#include <thread>

#include "lib/http/engines/asio/asio_engine.hpp"
#include "lib/http/server/listener_windows.hpp"
#include "lib/http/server/serving.hpp"

namespace http {

using namespace serving;

struct Server::Impl {
  ServerConfig config;
  std::vector<std::unique_ptr<AsioEngine>> engines;  // one per serving thread
};

Server::Server(std::string address, Router router, Limits limits)
    : impl_(new Impl{make_config(std::move(address), std::move(router), limits), {}}) {}

Server::~Server() = default;

// The engines come first: the listener belongs to the first one's
// io_context, and accepts for all of them.
bool Server::listen(std::string& error) {
  Impl& impl = *impl_;
  ServerConfig& config = impl.config;
  for (unsigned i = 0; i < config.limits.threads; ++i) {
    std::error_code ec;
    auto engine = std::make_unique<AsioEngine>(ec);
    if (ec) {
      error = "http: serving thread: " + ec.message();
      return false;
    }
    impl.engines.push_back(std::move(engine));
  }
  Listener l = open_listener(impl.engines[0]->context(), config.address,
                             config.limits.keepalive_idle_seconds);
  if (!l.acceptor) {
    error = std::move(l.error);
    return false;
  }
  std::vector<AsioEngine*> share;
  for (auto& e : impl.engines) share.push_back(e.get());
  impl.engines[0]->watch_listener(std::move(l.acceptor), std::move(share),
                                  config.limits.keepalive_idle_seconds);
  config.endpoint_text = std::move(l.endpoint_text);
  return true;
}

void Server::serve(const std::function<void(std::string_view)>& on_failure,
                   const std::function<void(std::string_view)>& on_diagnostic) {
  Impl& impl = *impl_;
  std::atomic<bool> failed{false};
  LineSink failure = on_failure;
  LineSink diagnostic = on_diagnostic;
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < impl.engines.size(); ++i) {
    AsioEngine* engine = impl.engines[i].get();
    workers.push_back(os::start_thread(
        [&, engine] { serve_on(*engine, impl.config, failure, diagnostic, failed); }));
  }
  serve_on(*impl.engines[0], impl.config, failure, diagnostic, failed);
  // The other threads may be waiting for connections that will not come;
  // the process ends after on_failure.
  for (auto& w : workers) w.detach();
}

}  // namespace http
