// The two documents the control server serves: the health report (what a
// supervisor polls: profile, transports, QUIC port, version, time of the
// reply) and the identity report (who answers, on every other path).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "lib/clock/clock.hpp"
#include "lib/http/server/server.hpp"
#include "lib/json/json.hpp"
#include "profile/profile.hpp"

namespace control {

// The eleven members of the health report. The members are views into this
// record and the profile: use them while both are alive and unmoved.
struct HealthReport {
  clockfmt::Rfc3339Text started_at;
  std::array<json::Member, 11> members;
  HealthReport() = default;
  HealthReport(const HealthReport&) = delete;
  HealthReport& operator=(const HealthReport&) = delete;
};

// Fills `report` for the profile at time `now`; no other effect.
void build_health_report(const profile::SidecarProfile& profile, clockfmt::WallTime now,
                         HealthReport& report);

// The three members of the identity report; constants only.
std::span<const json::Member> build_identity_report();

// The health document of one profile, encoded once when the route is
// registered. Per request only "started_at" changes, and of it only the
// fraction changes within a second: the text through the seconds is
// escaped into the document once per second per thread.
class HealthDocument {
 public:
  explicit HealthDocument(const profile::SidecarProfile& profile);
  HealthDocument(const HealthDocument&) = delete;
  HealthDocument& operator=(const HealthDocument&) = delete;

  // Appends the document of the moment `now` and one final line feed:
  // exactly build_health_report's object for `now`, then '\n'.
  void append_to(std::string& body, clockfmt::WallTime now) const;

  const http::HeaderBlock& headers() const { return headers_; }

 private:
  json::Template encoded_;
  std::string end_;            // encoded_.tail, then the line feed
  std::uint64_t id_;           // tells this document's per-thread text from another's
  http::HeaderBlock headers_;  // with Cache-Control: no-store
};

// The identity document, encoded once (it is constants only), and its
// headers.
struct IdentityDocument {
  IdentityDocument();
  std::string encoded;
  http::HeaderBlock headers;
};

// Route handlers.
void serve_health(const HealthDocument& document, const http::Request& request,
                  http::Reply& reply);
void serve_identity(const IdentityDocument& document, const http::Request& request,
                    http::Reply& reply);

}  // namespace control
