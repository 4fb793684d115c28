// The control server (control.hpp): its two routes, the JSON replies' headers
// prepared once, the start-up line, and the failure that ends the process.
#include "control/control.hpp"

#include <memory>
#include <string>
#include <vector>

#include "control/reports.hpp"
#include "lib/log/log.hpp"
#include "lib/os/os.hpp"

namespace control {

namespace {

constexpr http::Header kJsonType = {"Content-Type", "application/json; charset=utf-8"};

void set_json_headers(http::Reply& reply, std::span<const http::Header> extra_headers) {
  reply.set_header(kJsonType.name, kJsonType.value);
  for (const http::Header& header : extra_headers) reply.set_header(header.name, header.value);
}

}  // namespace

// Leaves the status alone, so the 200 is the reply's default, and adds to the body without
// clearing it first.
void write_json_reply(http::Reply& reply, std::span<const json::Member> object,
                      std::span<const http::Header> extra_headers) {
  set_json_headers(reply, extra_headers);
  json::append_object(reply.body, object);
  reply.body.push_back('\n');
}

http::HeaderBlock json_reply_headers(std::span<const http::Header> extra_headers) {
  std::vector<http::Header> headers = {kJsonType};
  headers.insert(headers.end(), extra_headers.begin(), extra_headers.end());
  return http::HeaderBlock(headers);
}

void write_json_reply(http::Reply& reply, const http::HeaderBlock& headers,
                      std::string_view encoded_object) {
  reply.use_headers(headers);
  // The extra byte is for the line feed: an 80-byte object reserves 81, so neither append has to
  // grow an empty body again.
  reply.body.reserve(encoded_object.size() + 1);
  reply.body.append(encoded_object);
  reply.body.push_back('\n');
}

http::Router make_routes(const profile::SidecarProfile& profile) {
  http::Router routes;
  // The handler's captured pointer keeps the document, and the header block its replies use, alive
  // after this function returns. The profile's values are encoded here, once, not per request.
  auto health = std::make_shared<const HealthDocument>(profile);
  routes.add("/health", [health](const http::Request& request, http::Reply& reply) {
    serve_health(*health, request, reply);
  });
  auto identity = std::make_shared<const IdentityDocument>();
  routes.add("/", [identity](const http::Request& request, http::Reply& reply) {
    serve_identity(*identity, request, reply);
  });
  return routes;
}

// Members initialise in declaration order, so address_ copies the parameter before server_ moves
// from it; declaring server_ first would break the start-up line. The profile is held by reference
// and must outlive this object.
ControlServer::ControlServer(std::string address, const profile::SidecarProfile& profile,
                             http::Router routes)
    : address_(address),
      profile_(profile),
      server_(std::move(address), std::move(routes), http::Limits{.threads = os::usable_cores()}) {}

namespace {

// Called directly and also handed to server_.serve as a callback.
[[noreturn]] void fail(std::string_view error) {
  logline::log_line(error);
  os::fast_exit(1);
}

}  // namespace

void ControlServer::start() {
  std::string line = "ZOLV Harrowind Sidecar ";
  line.append(kVersion);
  line.append(" listening on http://");
  line.append(address_);
  line.append(" mode=");
  line.append(profile_.mode);
  // Logged before the bind, so a failed start shows this line followed by the error line.
  logline::log_line(line);

  std::string error;
  if (!server_.listen(error)) fail(error);
}

void ControlServer::serve() {
  server_.serve(fail, logline::log_line);
  // Reached only if serve returns; ending the process here keeps the [[noreturn]] promise, since
  // returning would be undefined behaviour.
  fail("http: server stopped");
}

}  // namespace control
