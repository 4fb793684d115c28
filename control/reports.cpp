#include "control/reports.hpp"

#include "control/control.hpp"

namespace control {

void build_health_report(const profile::SidecarProfile& profile, clockfmt::WallTime now,
                         HealthReport& report) {
  report.started_at = clockfmt::rfc3339_utc(now);
  report.members = {{
      {"fallback_only", !profile.native_ready},
      {"mode", profile.mode},
      {"nat_type", std::string_view("UNKNOWN")},
      {"native_ready", profile.native_ready},
      {"note", profile::profile_note(profile.native_ready)},
      {"ok", true},
      {"quic_port", profile.quic_port},
      {"selected_candidate", std::string_view("")},
      {"started_at", report.started_at.view()},
      {"transports", json::TextList(profile.transports)},
      {"version", kVersion},
  }};
}

std::span<const json::Member> build_identity_report() {
  static const std::array<json::Member, 3> kIdentity = {{
      {"ok", true},
      {"service", std::string_view("ZOLV Harrowind Varesk Sidecar")},
      {"version", kVersion},
  }};
  return kIdentity;
}

HealthDocument::HealthDocument(const profile::SidecarProfile& profile) {
  HealthReport report;
  build_health_report(profile, clockfmt::WallTime{}, report);
  encoded = json::make_template(report.members, "started_at");
  static constexpr http::Header kNoStore[] = {{"Cache-Control", "no-store"}};
  headers = json_reply_headers(kNoStore);
}

IdentityDocument::IdentityDocument() : headers(json_reply_headers()) {
  json::append_object(encoded, build_identity_report());
}

void serve_health(const HealthDocument& document, const http::Request& request,
                  http::Reply& reply) {
  // Only the exact method GET; HEAD gets the same refusal, without a body.
  if (request.method != "GET") {
    reply.status = 405;
    reply.set_header("Content-Type", "text/plain; charset=utf-8");
    reply.set_header("X-Content-Type-Options", "nosniff");
    reply.remove_header("Content-Length");
    reply.body.assign("GET required\n");
    return;
  }
  write_json_reply(reply, document.headers, document.encoded,
                   clockfmt::rfc3339_utc(clockfmt::now()).view());
}

void serve_identity(const IdentityDocument& document, const http::Request&, http::Reply& reply) {
  write_json_reply(reply, document.headers, document.encoded);
}

}  // namespace control
