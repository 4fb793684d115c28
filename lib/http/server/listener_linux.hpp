// The listener on Linux: open_listener (listener.hpp) as a descriptor, made
// with the system's own socket calls, that the engines accept on.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/server/listener.hpp"

namespace http {

struct Listener {
  int fd = -1;                // listening, non-blocking, closed on exec; -1 on failure
  std::string endpoint_text;  // the bound address and port, e.g. "127.0.0.1:40312"
  std::string error;          // when fd is -1: the whole error line
};

// Parses `address`, resolves it where needed and returns a descriptor that
// listens, set up by os::prepare_listener so that the connections it accepts
// send keep-alive probes after `keepalive_idle_seconds` of silence. The
// caller owns the descriptor. Blocks while the resolver looks up a host or
// service name.
Listener open_listener(std::string_view address, int keepalive_idle_seconds);

}  // namespace http
