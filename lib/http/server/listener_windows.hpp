// The listener on Windows: open_listener (listener.hpp) as an Asio acceptor
// on the io_context of the engine that will accept on it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http/server/listener.hpp"

namespace http {

struct Listener {
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor;  // null on failure
  std::string endpoint_text;  // the bound address and port, e.g. "127.0.0.1:40312"
  std::string error;          // when acceptor is null: the whole error line
};

// Parses `address`, resolves it where needed and returns an acceptor on `io`
// that listens, set up by os::prepare_listener; `keepalive_idle_seconds` is
// for the connections it accepts. Blocks while the resolver looks up a host
// or service name.
Listener open_listener(asio::io_context& io, std::string_view address, int keepalive_idle_seconds);

}  // namespace http
