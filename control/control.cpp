#include "control/control.hpp"

#include <string>

#include "control/reports.hpp"
#include "lib/log/log.hpp"
#include "lib/os/os.hpp"

namespace control {

void write_json_reply(http::Reply& reply, std::span<const json::Member> object,
                      std::span<const http::Header> extra_headers) {
  reply.set_header("Content-Type", "application/json; charset=utf-8");
  for (const http::Header& header : extra_headers) reply.set_header(header.name, header.value);
  json::append_object(reply.body, object);
  reply.body.push_back('\n');
}

http::Router make_routes(const profile::SidecarProfile& profile) {
  http::Router routes;
  routes.add("/health", [&profile](const http::Request& request, http::Reply& reply) {
    serve_health(profile, request, reply);
  });
  routes.add("/", serve_identity);
  return routes;
}

ControlServer::ControlServer(std::string address, const profile::SidecarProfile& profile,
                             http::Router routes)
    : address_(address), profile_(profile), server_(std::move(address), std::move(routes)) {}

namespace {

[[noreturn]] void fail(std::string_view error) {
  logline::log_line(error);
  os::fast_exit(1);
}

}  // namespace

void ControlServer::run_serving_task(const std::function<void()>& before_bind) {
  std::string line = "ZOLV Harrowind Sidecar ";
  line.append(kVersion);
  line.append(" listening on http://");
  line.append(address_);
  line.append(" mode=");
  line.append(profile_.mode);
  logline::log_line(line);

  if (before_bind) before_bind();
  std::string error;
  if (!server_.listen(error)) fail(error);
  server_.serve(os::usable_cores(), fail, logline::log_line);
  fail("http: server stopped");
}

}  // namespace control
