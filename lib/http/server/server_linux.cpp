// The server on Linux: the listener opened with the system's own socket
// calls (listener_linux.cpp), then one engine and one driver per serving
// thread, the calling thread among them. Every thread's engine watches the same listener; the kernel
// hands each new connection to one of them.
//
// The engine is the io_uring one when the kernel lets every thread set up a
// ring with everything it uses, and the epoll one otherwise (an older
// kernel, the io_uring_disabled setting, a container's system-call filter,
// a thread that ran out of descriptors). The choice is made once, as the
// threads start, and says nothing: what the program prints does not depend
// on it.
#include <atomic>
#include <optional>
#include <thread>

#include "lib/http/engines/epoll/epoll_engine.hpp"
#include "lib/http/engines/uring/uring_engine.hpp"
#include "lib/http/server/listener_linux.hpp"
#include "lib/http/server/serving.hpp"
#include "lib/os/os.hpp"

namespace http {

using namespace serving;

struct Server::Impl {
  ServerConfig config;
  int listener = -1;
};

Server::Server(std::string address, Router router, Limits limits)
    : impl_(new Impl{make_config(std::move(address), std::move(router), limits)}) {}

Server::~Server() = default;

bool Server::listen(std::string& error) {
  ServerConfig& config = impl_->config;
  Listener l = open_listener(config.address, config.limits.keepalive_idle_seconds);
  if (l.fd < 0) {
    error = std::move(l.error);
    return false;
  }
  impl_->listener = l.fd;
  // A stop shuts the listener before the process ends, so that the port
  // refuses new connections and can be bound again the moment the process
  // is gone, whatever the rings still hold.
  os::shut_at_stop(impl_->listener);
  config.endpoint_text = std::move(l.endpoint_text);
  return true;
}

namespace {

// One serving thread: its engine, set up on the thread (a ring belongs to
// the thread that made it), and its driver. The threads then agree: the
// io_uring engine serves only if every thread could set up its ring, so
// that all of them watch the listener the same way; otherwise each falls
// back to the epoll engine.
void serve_thread(const ServerConfig& config, int listener, EngineChoice& choice,
                  const LineSink& on_failure, const LineSink& on_diagnostic,
                  std::atomic<bool>& failed) {
  std::error_code ec;
  std::optional<UringEngine> ring(std::in_place, ec);
  if (choice.all_usable(!ec)) {
    ring->watch_listener(listener, config.limits.threads > 1);
    serve_on(*ring, config, on_failure, on_diagnostic, failed);
    return;
  }
  ring.reset();
  ec.clear();
  EpollEngine engine(ec);
  if (ec) {
    if (!failed.exchange(true)) on_failure("http: serving thread: " + ec.message());
    return;
  }
  engine.watch_listener(listener);
  serve_on(engine, config, on_failure, on_diagnostic, failed);
}

}  // namespace

void Server::serve(const std::function<void(std::string_view)>& on_failure,
                   const std::function<void(std::string_view)>& on_diagnostic) {
  const ServerConfig& config = impl_->config;
  const int listener = impl_->listener;
  std::atomic<bool> failed{false};
  LineSink failure = on_failure;
  LineSink diagnostic = on_diagnostic;
  EngineChoice choice(config.limits.threads);
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < config.limits.threads; ++i) {
    workers.push_back(os::start_thread(
        [&] { serve_thread(config, listener, choice, failure, diagnostic, failed); }));
  }
  serve_thread(config, listener, choice, failure, diagnostic, failed);
  for (auto& w : workers) w.detach();
}

}  // namespace http
