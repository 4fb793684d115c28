// Tests for the two documents the control server serves and the handlers
// that send them: exact JSON for fixed times and profiles, the reply headers,
// and the refusal of every method but GET on /health.
#include "control/reports.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "control/control.hpp"

namespace {

// Expected health JSON for a fallback profile on port 45678 at 1765785600 s. The keys stand in
// byte order, so nat_type comes before native_ready. There is no trailing newline because this is
// the bare document. HealthTimesAndPorts searches this text for the time and the port, so changing
// either value here means changing the search strings there.
constexpr std::string_view kFallbackDocument =
    R"({"fallback_only":true,"mode":"FALLBACK_COORDINATOR","nat_type":"UNKNOWN",)"
    R"("native_ready":false,"note":"Harrowind Sidecar coordinator is installed; Waystride uses )"
    R"(certificate-pinned HTTPS_TLS_RANGE until an audited native WebRTC/QUIC backend is )"
    R"(enabled.","ok":true,"quic_port":45678,"selected_candidate":"",)"
    R"("started_at":"2025-12-15T08:00:00Z","transports":["HTTPS_TLS_RANGE"],)"
    R"("version":"0.3.0D-unified-node-shell-role-orchestrator"})";

// Also without a newline: the reply tests append "\n" themselves, since write_json_reply ends the
// body with one.
constexpr std::string_view kIdentityDocument =
    R"({"ok":true,"service":"ZOLV Harrowind Varesk Sidecar",)"
    R"("version":"0.3.0D-unified-node-shell-role-orchestrator"})";

// Builds and serialises the report directly, bypassing the handlers, so a test can choose the time
// and gets the document without the reply's newline.
std::string health_document(const profile::SidecarProfile& p, clockfmt::WallTime t) {
  control::HealthReport report;
  control::build_health_report(p, t, report);
  std::string out;
  json::append_object(out, report.members);
  return out;
}

// The default port must stay equal to the one written in kFallbackDocument, which
// FallbackHealthDocument compares without any replacement.
profile::SidecarProfile fallback_profile(std::int64_t port = 45678) {
  return profile::resolve_profile("fallback", port, std::nullopt);
}

profile::SidecarProfile native_profile(std::int64_t port = 45678) {
  return profile::resolve_profile("native", port, std::string("1"));
}

TEST(Reports, FallbackHealthDocument) {
  // 1765785600 s is 2025-12-15T08:00:00Z; zero nanoseconds must print no fraction at all.
  EXPECT_EQ(health_document(fallback_profile(), {1765785600, 0}), kFallbackDocument);
}

TEST(Reports, NativeHealthDocument) {
  // All nine fraction digits are significant here, so none may be dropped, and port -1 must reach
  // the JSON unchanged.
  EXPECT_EQ(health_document(native_profile(-1), {1765785600, 123456789}),
            R"({"fallback_only":false,"mode":"NATIVE_WEBRTC_QUIC","nat_type":"UNKNOWN",)"
            R"("native_ready":true,"note":"Audited native WebRTC/QUIC backend is enabled.",)"
            R"("ok":true,"quic_port":-1,"selected_candidate":"",)"
            R"("started_at":"2025-12-15T08:00:00.123456789Z",)"
            R"("transports":["WEBRTC_QUIC","DIRECT_QUIC","WEBRTC_DATACHANNEL","HTTPS_TLS_RANGE"],)"
            R"("version":"0.3.0D-unified-node-shell-role-orchestrator"})");
}

// Only started_at and quic_port vary with the inputs; the rest of the
// document is the fallback one.
TEST(Reports, HealthTimesAndPorts) {
  struct Case {
    clockfmt::WallTime t;
    std::int64_t port;
    std::string_view started_at;
    std::string_view quic_port;
  };
  // Trailing zeros of the fraction are trimmed but leading ones stay: 100 ns gives .0000001 and
  // 500000000 ns gives .5. The ports include both ends of int64; the lowest is written as a
  // subtraction because 9223372036854775808 does not fit a signed 64-bit literal.
  const std::vector<Case> cases = {
      {{0, 0}, 0, "1970-01-01T00:00:00Z", "0"},
      {{1765785600, 1}, 65536, "2025-12-15T08:00:00.000000001Z", "65536"},
      {{1765785600, 100}, -9223372036854775807 - 1, "2025-12-15T08:00:00.0000001Z",
       "-9223372036854775808"},
      {{1765785600, 500000000}, 9223372036854775807, "2025-12-15T08:00:00.5Z",
       "9223372036854775807"},
      {{1709164800, 120000000}, 45678, "2024-02-29T00:00:00.12Z", "45678"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.started_at));
    std::string expected(kFallbackDocument);
    // 20 is the length of the time being replaced and 5 that of the port. Each find takes the
    // first match, and quic_port comes before started_at in the document, so digits in the new
    // time cannot be mistaken for the port.
    expected.replace(expected.find("2025-12-15T08:00:00Z"), 20, c.started_at);
    expected.replace(expected.find("45678"), 5, c.quic_port);
    EXPECT_EQ(health_document(fallback_profile(c.port), c.t), expected);
  }
}

// The route's document, encoded once and completed per request from text
// kept per second, is byte for byte the report built for that moment: within
// a second (fractions of the same length and of others), across seconds
// (backwards too), one document after another and two served in turn on one
// thread.
TEST(Reports, EncodedHealthDocumentMatchesTheReport) {
  const std::vector<clockfmt::WallTime> times = {{0, 0},
                                                 {1765785600, 1},
                                                 {1765785600, 100},
                                                 {1765785600, 500000000},
                                                 {1765785600, 700000000},
                                                 {1765785600, 123456789},
                                                 {1765785600, 987654321},
                                                 {1765785601, 0},
                                                 {-1, 999999999},
                                                 {0, 7},
                                                 {0, 8},
                                                 {1765785600, 120000000}};
  const profile::SidecarProfile profiles[] = {fallback_profile(-5), native_profile(70000)};
  const control::HealthDocument documents[] = {control::HealthDocument(profiles[0]),
                                               control::HealthDocument(profiles[1])};
  const auto check = [&](std::size_t i, clockfmt::WallTime t) {
    SCOPED_TRACE(std::to_string(i) + " at " + std::to_string(t.seconds) + "." +
                 std::to_string(t.nanos));
    std::string body = "kept";
    documents[i].append_to(body, t);
    EXPECT_EQ(body, "kept" + health_document(profiles[i], t) + "\n");
  };
  for (std::size_t i = 0; i < 2; ++i) {
    for (const clockfmt::WallTime t : times) check(i, t);
  }
  for (const clockfmt::WallTime t : times) {
    for (std::size_t i = 0; i < 2; ++i) check(i, t);
  }
}

TEST(Reports, IdentityDocument) {
  std::string out;
  json::append_object(out, control::build_identity_report());
  EXPECT_EQ(out, kIdentityDocument);
}

TEST(Reports, WriteJsonReply) {
  http::Reply reply;
  static constexpr http::Header kExtra[] = {{"Cache-Control", "no-store"}, {"X-Extra", "1"}};
  control::write_json_reply(reply, control::build_identity_report(), kExtra);
  EXPECT_EQ(reply.status, 200);
  // Content-Type plus the two extra headers.
  EXPECT_EQ(reply.header_count, 3u);
  EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  EXPECT_EQ(reply.header("X-Extra"), "1");
  EXPECT_EQ(reply.body, std::string(kIdentityDocument) + "\n");
}

TEST(Reports, WriteJsonReplyWithoutExtraHeaders) {
  http::Reply reply;
  control::write_json_reply(reply, control::build_identity_report());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header_count, 1u);
  EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, std::string(kIdentityDocument) + "\n");
}

// The routes' prepared replies are byte for byte the reply written member by
// member with the same headers.
TEST(Reports, PreparedJsonReplyIsTheSameReply) {
  static constexpr http::Header kNoStore[] = {{"Cache-Control", "no-store"}};
  for (const std::span<const http::Header> extra :
       {std::span<const http::Header>(), std::span<const http::Header>(kNoStore)}) {
    SCOPED_TRACE(extra.size());
    http::Reply general;
    control::write_json_reply(general, control::build_identity_report(), extra);
    const http::HeaderBlock headers = control::json_reply_headers(extra);
    const control::IdentityDocument document;
    http::Reply prepared;
    control::write_json_reply(prepared, headers, document.encoded);
    std::string general_bytes, prepared_bytes;
    http::serialize_reply(general, http::Framing{}, "Mon, 15 Dec 2025 08:00:00 GMT", general_bytes);
    http::serialize_reply(prepared, http::Framing{}, "Mon, 15 Dec 2025 08:00:00 GMT",
                          prepared_bytes);
    EXPECT_EQ(prepared_bytes, general_bytes);
  }
}

http::Request request(std::string_view method) {
  http::Request r;
  r.method = method;
  r.target = "/health";
  r.path = "/health";
  return r;
}

TEST(Reports, HealthRefusesEveryMethodButGet) {
  const profile::SidecarProfile p = fallback_profile();
  for (const std::string_view method : {"POST", "HEAD", "get", "Get", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(std::string(method));
    const control::HealthDocument document(p);
    http::Reply reply;
    control::serve_health(document, request(method), reply);
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.header("Cache-Control"), "");
    EXPECT_EQ(reply.header("Content-Length"), "");
    EXPECT_EQ(reply.body, "GET required\n");
  }
}

TEST(Reports, HealthServesTheDocumentOnGet) {
  const profile::SidecarProfile p = native_profile(7);
  const control::HealthDocument document(p);
  http::Reply reply;
  http::Request get = request("GET");
  get.time = {1765785600, 120000000};  // the request's clock reading is the report's time
  control::serve_health(document, get, reply);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  EXPECT_EQ(reply.header("X-Content-Type-Options"), "");
  // Everything but the time of the reply is fixed.
  static const std::regex kDocument(
      R"(\{"fallback_only":false,"mode":"NATIVE_WEBRTC_QUIC","nat_type":"UNKNOWN",)"
      R"("native_ready":true,"note":"Audited native WebRTC/QUIC backend is enabled\.",)"
      R"("ok":true,"quic_port":7,"selected_candidate":"",)"
      R"("started_at":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z",)"
      R"("transports":\["WEBRTC_QUIC","DIRECT_QUIC","WEBRTC_DATACHANNEL","HTTPS_TLS_RANGE"\],)"
      R"("version":"0\.3\.0D-unified-node-shell-role-orchestrator"\}
)");
  EXPECT_TRUE(std::regex_match(reply.body, kDocument)) << reply.body;
  EXPECT_EQ(reply.body, health_document(p, get.time) + "\n");
}

TEST(Reports, IdentityHandler) {
  const control::IdentityDocument document;
  http::Reply reply;
  control::serve_identity(document, request("POST"), reply);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(reply.body, std::string(kIdentityDocument) + "\n");
}

}  // namespace
