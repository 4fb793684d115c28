// The control server: the sidecar's only network endpoint. It announces
// itself, binds the listen address and serves two routes: "/health" (the
// health report) and the catch-all "/" (the identity report). Both go out
// as JSON replies with headers prepared once.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/http/protocol/reply.hpp"
#include "lib/http/server/server.hpp"
#include "lib/json/json.hpp"
#include "profile/profile.hpp"

namespace control {

inline constexpr std::string_view kVersion = "0.3.0D-unified-node-shell-role-orchestrator";

// The headers of a JSON reply, prepared once for a route: Content-Type
// application/json; charset=utf-8, then the extra headers.
http::HeaderBlock json_reply_headers(std::span<const http::Header> extra_headers = {});

// Sends `object` as the reply: Content-Type application/json; charset=utf-8,
// then the extra headers, status 200, compact JSON with sorted keys and one
// final line feed.
void write_json_reply(http::Reply& reply, std::span<const json::Member> object,
                      std::span<const http::Header> extra_headers = {});

// The same for an object encoded ahead of time in full, with headers from
// json_reply_headers (kept alive by the caller while the reply is written).
void write_json_reply(http::Reply& reply, const http::HeaderBlock& headers,
                      std::string_view encoded_object);

// "/health" to the health report and "/" to the identity report. The
// profile is read by the handlers for the life of the process.
http::Router make_routes(const profile::SidecarProfile& profile);

class ControlServer {
 public:
  // Stores the settings; neither binds nor logs.
  ControlServer(std::string address, const profile::SidecarProfile& profile, http::Router routes);

  // Writes the start-up line and binds; when the bind fails, writes the
  // error line and ends the process with status 1. Once this returns,
  // clients can connect (the kernel queues them until serve() runs).
  void start();

  // Serves until the listener fails for good; then writes the error line
  // and ends the process with status 1. Call after start().
  [[noreturn]] void serve();

 private:
  std::string address_;
  const profile::SidecarProfile& profile_;
  http::Server server_;
};

}  // namespace control
