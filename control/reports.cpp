// The health and identity reports (reports.hpp): their members, and their
// JSON bodies, the health one from a template made once.
#include "control/reports.hpp"

#include <atomic>
#include <cstring>

#include "control/control.hpp"

namespace control {

void build_health_report(const profile::SidecarProfile& profile, clockfmt::WallTime now,
                         HealthReport& report) {
  // Stored first, because the started_at member below is a view of this text.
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
  // The span points into the static array, so it stays valid after the return.
  return kIdentity;
}

HealthDocument::HealthDocument(const profile::SidecarProfile& profile) {
  static std::atomic<std::uint64_t> documents{0};
  id_ = ++documents;
  HealthReport report;
  build_health_report(profile, clockfmt::WallTime{}, report);
  encoded_ = json::make_template(report.members, "started_at");
  end_ = encoded_.tail;
  end_.push_back('\n');
  static constexpr http::Header kNoStore[] = {{"Cache-Control", "no-store"}};
  headers_ = json_reply_headers(kNoStore);
}

void HealthDocument::append_to(std::string& body, clockfmt::WallTime now) const {
  // The whole document of the last reply on this thread: the text through
  // the seconds of started_at is made once a second, and within the second
  // a fraction of the same length as the last one is written over it.
  struct Last {
    std::uint64_t document = 0;
    std::int64_t second = 0;
    std::string text;
    std::size_t through_seconds = 0;
    std::size_t fraction_size = 0;  // 0: no fraction and end written yet
  };
  thread_local Last last;
  if (last.document != id_ || last.second != now.seconds) {
    const clockfmt::Rfc3339Text whole = clockfmt::rfc3339_utc({now.seconds, 0});
    last.text.clear();
    json::append_filled(last.text, encoded_, whole.view().substr(0, whole.size - 1));
    last.through_seconds = last.text.size() - encoded_.tail.size();
    last.fraction_size = 0;
    last.document = id_;
    last.second = now.seconds;
  }
  // The fraction is digits, '.' and 'Z', which JSON strings carry as they are.
  char fraction[clockfmt::kMaxRfc3339Fraction];
  const std::size_t fraction_size = clockfmt::write_rfc3339_fraction(fraction, now.nanos);
  if (fraction_size == last.fraction_size) {
    std::memcpy(last.text.data() + last.through_seconds, fraction, fraction_size);
  } else {
    last.text.resize(last.through_seconds);
    last.text.append(fraction, fraction_size);
    last.text.append(end_);
    last.fraction_size = fraction_size;
  }
  body.append(last.text);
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
  reply.use_headers(document.headers());
  document.append_to(reply.body, request.time);
}

void serve_identity(const IdentityDocument& document, const http::Request&, http::Reply& reply) {
  write_json_reply(reply, document.headers, document.encoded);
}

}  // namespace control
