// The control server: the sidecar's only network endpoint. It announces
// itself, binds the listen address and serves two routes: "/health" (the
// health report) and the catch-all "/" (the identity report). Both
// documents go out through write_json_reply.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lib/http/reply.hpp"
#include "lib/http/server.hpp"
#include "lib/json/json.hpp"
#include "profile/profile.hpp"

namespace control {

inline constexpr std::string_view kVersion = "0.3.0D-unified-node-shell-role-orchestrator";

// Sends `object` as the reply: Content-Type application/json; charset=utf-8,
// then the extra headers, status 200, compact JSON with sorted keys and one
// final line feed.
void write_json_reply(http::Reply& reply, std::span<const json::Member> object,
                      std::span<const http::Header> extra_headers = {});

// The same for an object encoded ahead of time, with the value of its open
// member given now.
void write_json_reply(http::Reply& reply, const json::Template& object, std::string_view open_value,
                      std::span<const http::Header> extra_headers = {});

// "/health" to the health report and "/" to the identity report. The
// profile is read by the handlers for the life of the process.
http::Router make_routes(const profile::SidecarProfile& profile);

class ControlServer {
 public:
  // Stores the settings; neither binds nor logs.
  ControlServer(std::string address, const profile::SidecarProfile& profile, http::Router routes);

  // Writes the start-up line, binds, and serves until the listener fails;
  // then writes the error line and ends the process with status 1.
  // `before_bind` runs between the start-up line and the bind: the entry
  // point uses it to hold the bind until the stop signals are subscribed, so
  // that a client never reaches a process that a stop signal would kill.
  void run_serving_task(const std::function<void()>& before_bind = {});

 private:
  std::string address_;
  const profile::SidecarProfile& profile_;
  http::Server server_;
};

}  // namespace control
