// Tests for the request-head parser: verdicts for well-formed and malformed
// heads, the order in which the end-of-head checks refuse a request, the
// connection flags, the size limit, judging at the header deadline, and that
// a head fed one byte at a time gets the same verdict as the head fed whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/protocol/head.hpp"
#include "tests/unit/escaped.hpp"

namespace {

using http::BodyKind;
using http::HeadError;
using http::HeadScan;
using http::HeadStatus;
using http::RequestHead;

using test_support::escaped;

// Tests compare these names rather than the enum values, so a failed assertion prints "kError"
// instead of a bare number. The switch has no default, which lets a compiler that warns about
// unhandled enumerators point here when HeadStatus grows.
const char* status_name(HeadStatus s) {
  switch (s) {
    case HeadStatus::kIncomplete:
      return "kIncomplete";
    case HeadStatus::kComplete:
      return "kComplete";
    case HeadStatus::kError:
      return "kError";
    case HeadStatus::kSilentClose:
      return "kSilentClose";
  }
  // Reached only for a value that matches none of the four enumerators; without it, control would
  // run off the end of a function that must return a pointer.
  return "?";
}

// One verdict with everything a caller could read from it.
struct Verdict {
  // The starting value matters for parse_bytewise: with empty input its loop body does not run,
  // and this is the status it returns.
  HeadStatus status = HeadStatus::kIncomplete;
  int code = 0;        // error.status, for kError
  std::string reason;  // error.reason, for kError
  // Left default-built unless the status is kComplete. Its spans yield text only through
  // in(bytes), so whoever reads them must still have the bytes that were parsed.
  RequestHead head;    // for kComplete
};

// Uses a fresh HeadScan, so no progress from an earlier call can influence the verdict; this is
// the reference the resumed parses are measured against. Status and reason are copied out of
// `error` only for kError and the head only for kComplete, which leaves the other members at their
// defaults and makes two verdicts comparable. `at_deadline` goes straight to the parser, which
// then has to judge an unfinished head instead of asking for more.
Verdict parse_whole(std::string_view bytes, bool at_deadline = false) {
  HeadScan scan;
  HeadError error;
  Verdict v;
  v.status = http::parse_head(bytes, scan, error, at_deadline);
  if (v.status == HeadStatus::kError) {
    v.code = error.status;
    v.reason = std::string(error.reason);
  }
  if (v.status == HeadStatus::kComplete) v.head = scan.head;
  return v;
}

// Feeds `bytes` as if they arrived one at a time, calling the parser after
// each byte with everything received so far, and stops at the first verdict.
Verdict parse_bytewise(std::string_view bytes) {
  // Declared outside the loop on purpose: the scan carries the parser's progress from one prefix
  // to the next. A new one per step would turn this into a series of whole parses and test nothing
  // about resuming.
  HeadScan scan;
  HeadError error;
  Verdict v;
  for (std::size_t n = 1; n <= bytes.size(); ++n) {
    // The view starts at byte 0 on each call and only its end moves, so for "GET" the parser sees
    // "G", "GE", "GET", not three single letters.
    v.status = http::parse_head(bytes.substr(0, n), scan, error);
    // Stopping here keeps bytes behind a finished head out of the parse. With a 27-byte head
    // followed by a body, the loop ends at n = 27 and the verdict must still equal that of the
    // whole buffer.
    if (v.status != HeadStatus::kIncomplete) break;
  }
  if (v.status == HeadStatus::kError) {
    v.code = error.status;
    v.reason = std::string(error.reason);
  }
  if (v.status == HeadStatus::kComplete) v.head = scan.head;
  return v;
}

// Copies the text a span covers in `bytes`, so that a mismatch is printed as readable text. Both
// spans in a comparison are resolved against the same buffer, hence spans are compared by content,
// not by position.
std::string field(http::Span s, std::string_view bytes) { return std::string(s.in(bytes)); }

// Compares two verdicts on the same bytes in full.
void expect_same_verdict(const Verdict& a, const Verdict& b, std::string_view bytes) {
  SCOPED_TRACE("bytes: " + escaped(bytes));
  // One side is made a std::string so that the characters are compared and not two pointers. A
  // failure here returns from this helper only; the calling loop goes on with its next input.
  ASSERT_EQ(status_name(a.status), std::string(status_name(b.status)));
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.reason, b.reason);
  // For the other statuses no head was copied into the verdict, so there is nothing further to
  // compare.
  if (a.status != HeadStatus::kComplete) return;
  const RequestHead& x = a.head;
  const RequestHead& y = b.head;
  EXPECT_EQ(x.head_size, y.head_size);
  EXPECT_EQ(field(x.method, bytes), field(y.method, bytes));
  EXPECT_EQ(field(x.target, bytes), field(y.target, bytes));
  EXPECT_EQ(field(x.path, bytes), field(y.path, bytes));
  EXPECT_EQ(field(x.query, bytes), field(y.query, bytes));
  EXPECT_EQ(x.version_major, y.version_major);
  EXPECT_EQ(x.version_minor, y.version_minor);
  EXPECT_EQ(x.asterisk_form, y.asterisk_form);
  EXPECT_EQ(x.authority_form, y.authority_form);
  EXPECT_EQ(x.body, y.body);
  EXPECT_EQ(x.content_length, y.content_length);
  EXPECT_EQ(x.keep_alive, y.keep_alive);
  EXPECT_EQ(x.keep_alive_requested, y.keep_alive_requested);
  EXPECT_EQ(x.close_requested, y.close_requested);
  EXPECT_EQ(x.ambiguous_framing, y.ambiguous_framing);
  EXPECT_EQ(x.expects_continue, y.expects_continue);
  EXPECT_EQ(x.unexpected_expectation, y.unexpected_expectation);
  EXPECT_EQ(x.h2_preface, y.h2_preface);
}

// A request line plus "Host: a" and the given field lines, ended properly.
std::string with_host(std::string_view fields, std::string_view request_line = "GET / HTTP/1.1") {
  // `fields` must hold complete lines, each with its own line end, because the last CR LF added
  // here is meant to be the empty line that closes the head. "Content-Length: 5\r\n" gives a
  // finished head; the same text without its line end would use up that CR LF and leave the head
  // incomplete. A case that needs no Host, or a second one before it, has to spell out its bytes
  // itself.
  std::string out(request_line);
  out += "\r\nHost: a\r\n";
  out += fields;
  out += "\r\n";
  return out;
}

// ---------------------------------------------------------------------------
// Refusals.

struct ErrorCase {
  const char* name;
  // A std::string and not a C string, because one case carries a NUL byte in the middle of a field
  // value.
  std::string bytes;
  int code;
  std::string_view reason;  // empty: a plain refusal
};

const std::vector<ErrorCase>& error_cases() {
  static const std::vector<ErrorCase> kCases = {
      // Request line faults: all plain 400.
      {"double space before target", "GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"double space before version", "GET /  HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"trailing space after version", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n", 400, ""},
      {"missing version", "GET /\r\nHost: a\r\n\r\n", 400, ""},
      {"method only", "GET\r\n\r\n", 400, ""},
      {"empty method", " / HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"method with @", "G@T / HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"method with (", "GET( / HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"lower-case protocol", "GET / http/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"two-digit minor", "GET / HTTP/1.10\r\nHost: a\r\n\r\n", 400, ""},
      {"two-digit major", "GET / HTTP/11.1\r\nHost: a\r\n\r\n", 400, ""},
      {"no dot", "GET / HTTP/11\r\nHost: a\r\n\r\n", 400, ""},
      {"missing minor", "GET / HTTP/1.\r\nHost: a\r\n\r\n", 400, ""},
      {"letter major", "GET / HTTP/a.1\r\nHost: a\r\n\r\n", 400, ""},
      {"comma for dot", "GET / HTTP/1,1\r\nHost: a\r\n\r\n", 400, ""},
      {"relative target", "GET abc HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"empty scheme", "GET :x HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"scheme starting with digit", "GET 1a:b HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"control byte in target",
       "GET /a\x01"
       "b HTTP/1.1\r\nHost: a\r\n\r\n",
       400, ""},
      {"tab in target", "GET /a\tb HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"space inside target", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"DEL in target",
       "GET /a\x7f"
       "b HTTP/1.1\r\nHost: a\r\n\r\n",
       400, ""},
      {"control byte in query", "GET /a?b\x02 HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"bad escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"short escape", "GET /a%4 HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"escape with one hex digit", "GET /a%4g HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"lone percent", "GET /% HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"lone percent before query", "GET /%?a HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},
      {"bad escape in absolute form", "GET http://a/%zz HTTP/1.1\r\nHost: a\r\n\r\n", 400, ""},

      // Field line faults: plain 400.
      {"field without colon", "GET / HTTP/1.1\r\nHost: a\r\nBad\r\n\r\n", 400, ""},
      {"empty field name", "GET / HTTP/1.1\r\nHost: a\r\n: v\r\n\r\n", 400, ""},
      {"obs-fold with space", "GET / HTTP/1.1\r\nHost: a\r\nX: y\r\n  z\r\n\r\n", 400, ""},
      {"obs-fold with tab", "GET / HTTP/1.1\r\nHost: a\r\nX: y\r\n\tz\r\n\r\n", 400, ""},
      {"first field starts with space", "GET / HTTP/1.1\r\n Host: a\r\n\r\n", 400, ""},

      // End-of-head checks, in the order they are made.
      {"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400, ""},
      {"two Host fields, other case", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", 400, ""},
      {"two Host fields before bad coding", with_host("Host: b\r\nTransfer-Encoding: gzip\r\n"),
       400, ""},
      {"coding gzip", with_host("Transfer-Encoding: gzip\r\n"), 501, ""},
      {"coding list ending in chunked", with_host("Transfer-Encoding: gzip, chunked\r\n"), 501, ""},
      {"coding chunked twice in one field", with_host("Transfer-Encoding: chunked, chunked\r\n"),
       501, ""},
      {"empty coding", with_host("Transfer-Encoding:\r\n"), 501, ""},
      {"two coding fields",
       with_host("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 501, ""},
      {"coding on HTTP/1.2", with_host("Transfer-Encoding: gzip\r\n", "GET / HTTP/1.2"), 501, ""},
      {"bad coding before bad length",
       with_host("Transfer-Encoding: gzip\r\nContent-Length: x\r\n"), 501, ""},
      {"two different lengths", with_host("Content-Length: 5\r\nContent-Length: 6\r\n"), 400, ""},
      {"empty length", with_host("Content-Length:\r\n"), 400, ""},
      {"length with plus", with_host("Content-Length: +5\r\n"), 400, ""},
      {"negative length", with_host("Content-Length: -1\r\n"), 400, ""},
      {"length with inner space", with_host("Content-Length: 5 5\r\n"), 400, ""},
      {"length list", with_host("Content-Length: 5, 5\r\n"), 400, ""},
      {"length with underscore", with_host("Content-Length: 1_0\r\n"), 400, ""},
      {"hex length", with_host("Content-Length: 0x5\r\n"), 400, ""},
      {"twenty-digit length", with_host("Content-Length: 12345678901234567890\r\n"), 400, ""},
      {"length 2^63", with_host("Content-Length: 9223372036854775808\r\n"), 400, ""},
      {"bad length on HTTP/1.0", "GET / HTTP/1.0\r\nContent-Length: x\r\n\r\n", 400, ""},
      {"bad length before version", "GET / HTTP/2.0\r\nContent-Length: x\r\n\r\n", 400, ""},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505, "unsupported protocol version"},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 505, "unsupported protocol version"},
      {"HTTP/3.1 without Host", "GET / HTTP/3.1\r\n\r\n", 505, "unsupported protocol version"},
      {"PRI with another target", "PRI / HTTP/2.0\r\n\r\n", 505, "unsupported protocol version"},
      {"HTTP/2.0 with another method", "GET * HTTP/2.0\r\n\r\n", 505,
       "unsupported protocol version"},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
      {"HTTP/1.2 without Host", "GET / HTTP/1.2\r\n\r\n", 400, "missing required Host header"},
      {"HTTP/1.1 CONNECT without Host", "CONNECT a.example:443 HTTP/1.1\r\n\r\n", 400,
       "missing required Host header"},
      {"absolute form without Host", "GET http://a/ HTTP/1.1\r\n\r\n", 400,
       "missing required Host header"},
      {"Host with trailing space in name is not Host", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400,
       "missing required Host header"},
      {"missing Host before bad name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400,
       "missing required Host header"},
      {"Host with space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400, "malformed Host header"},
      {"Host with slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, "malformed Host header"},
      {"Host with at", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400, "malformed Host header"},
      {"Host with quote", "GET / HTTP/1.1\r\nHost: \"a\"\r\n\r\n", 400, "malformed Host header"},
      {"Host with inner tab", "GET / HTTP/1.1\r\nHost: a\tb\r\n\r\n", 400, "malformed Host header"},
      {"Host with non-ASCII", "GET / HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n", 400,
       "malformed Host header"},
      {"Host on HTTP/1.0 checked too", "GET / HTTP/1.0\r\nHost: a b\r\n\r\n", 400,
       "malformed Host header"},
      {"malformed Host before bad name", "GET / HTTP/1.0\r\nHost: {\r\nBad Name: x\r\n\r\n", 400,
       "malformed Host header"},
      {"name with space", with_host("Bad Name: x\r\n"), 400, "invalid header name"},
      {"Host with trailing space besides Host", with_host("Host : b\r\n"), 400,
       "invalid header name"},
      {"Host with trailing space on HTTP/1.0", "GET / HTTP/1.0\r\nHost : a\r\n\r\n", 400,
       "invalid header name"},
      {"name with control byte", with_host("X\x01: y\r\n"), 400, "invalid header name"},
      // A CR where the dash goes: read as Content-Length, the bad length would be refused first.
      {"Content-Length with CR for dash", with_host("Content\rLength: x\r\n"), 400,
       "invalid header name"},
      {"name with slash", with_host("X/Y: y\r\n"), 400, "invalid header name"},
      {"bad name before bad value", with_host("Bad Name: x\r\nX: \x01\r\n"), 400,
       "invalid header name"},
      {"value with control byte",
       with_host("X: a\x01"
                 "b\r\n"),
       400, "invalid header value"},
      {"value with NUL", with_host(std::string("X: a\0b\r\n", 8)), 400, "invalid header value"},
      {"value with DEL", with_host("X: a\x7f\r\n"), 400, "invalid header value"},
      {"value with bare CR", with_host("X: a\rb\r\n"), 400, "invalid header value"},
      {"value with escape byte", with_host("X: \x1b[0m\r\n"), 400, "invalid header value"},
      {"value with control byte on HTTP/1.0", "GET / HTTP/1.0\r\nX: \x01\r\n\r\n", 400,
       "invalid header value"},
  };
  return kCases;
}

TEST(HttpHead, RefusalsCarryStatusAndReason) {
  for (const ErrorCase& c : error_cases()) {
    SCOPED_TRACE(std::string(c.name) + ": " + escaped(c.bytes));
    const Verdict v = parse_whole(c.bytes);
    // A wrong status ends the whole test at this row, as code and reason mean nothing without
    // kError. The two checks below let the loop continue. An empty expected reason is compared
    // too, so a plain refusal must carry no text.
    ASSERT_STREQ(status_name(v.status), "kError");
    EXPECT_EQ(v.code, c.code);
    EXPECT_EQ(v.reason, c.reason);
  }
}

// CONNECT takes only the authority form, host and port.
TEST(HttpHead, ConnectTargetMustBeHostAndPort) {
  for (const std::string_view target : {"abc", "a.example", "a.example:x"}) {
    // The Host field is there so that the missing-Host check cannot be what refuses these
    // requests. That check also answers 400, but with a reason, which is why the empty reason is
    // asserted below. The three targets lack a colon, lack a port, and have a port that is not a
    // number.
    const std::string bytes = "CONNECT " + std::string(target) + " HTTP/1.1\r\nHost: a\r\n\r\n";
    SCOPED_TRACE(escaped(bytes));
    const Verdict v = parse_whole(bytes);
    EXPECT_STREQ(status_name(v.status), "kError");
    EXPECT_EQ(v.code, 400);
    EXPECT_EQ(v.reason, "");
  }
}

// A fault in a line is refused as soon as that line ends: the parser does not
// wait for the rest of the head.
TEST(HttpHead, LineFaultsAreRefusedWithoutTheRestOfTheHead) {
  // No entry contains the empty line that ends a head, and each stops right after the line at
  // fault. The second ends in a bare LF, so that line end must trigger the check as well. Checks
  // made at the end of the head, such as a missing Host, do not belong in this list: those heads
  // would still be incomplete here.
  const std::vector<std::string> cases = {
      "GET  / HTTP/1.1\r\n",
      "GET /%zz HTTP/1.1\n",
      "GET / HTTP/1.1\r\nHost: a\r\nBad\r\n",
      "GET / HTTP/1.1\r\n: v\r\n",
      "GET / HTTP/1.1\r\nX: y\r\n z\r\n",
      "GET / HTTP/1.1\r\n\tHost: a\r\n",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(escaped(bytes));
    const Verdict v = parse_whole(bytes);
    // The point of the test is kError as opposed to kIncomplete, which is what a parser that put
    // off the check until the empty line would return.
    ASSERT_STREQ(status_name(v.status), "kError");
    EXPECT_EQ(v.code, 400);
    EXPECT_EQ(v.reason, "");
  }
}

// ---------------------------------------------------------------------------
// Accepted heads.

struct TargetCase {
  // The request line is given without its line end; the test appends that and a Host field. `path`
  // and `query` are the raw text expected from the target, with escapes left undecoded.
  std::string request_line;
  std::string method, target, path, query;
  bool asterisk, authority;
  int major, minor;
};

TEST(HttpHead, RequestLineParts) {
  const std::vector<TargetCase> cases = {
      {"GET / HTTP/1.1", "GET", "/", "/", "", false, false, 1, 1},
      {"GET /a/b?x=1&y HTTP/1.1", "GET", "/a/b?x=1&y", "/a/b", "x=1&y", false, false, 1, 1},
      {"GET /a?b?c HTTP/1.1", "GET", "/a?b?c", "/a", "b?c", false, false, 1, 1},
      {"GET /a? HTTP/1.1", "GET", "/a?", "/a", "", false, false, 1, 1},
      {"GET /a%2Fb%aF HTTP/1.1", "GET", "/a%2Fb%aF", "/a%2Fb%aF", "", false, false, 1, 1},
      {"GET /a?%zz% HTTP/1.1", "GET", "/a?%zz%", "/a", "%zz%", false, false, 1, 1},
      {"GET /\xc3\xa9 HTTP/1.1", "GET", "/\xc3\xa9", "/\xc3\xa9", "", false, false, 1, 1},
      {"OPTIONS * HTTP/1.1", "OPTIONS", "*", "", "", true, false, 1, 1},
      {"GET http://a.example:8080/x?y HTTP/1.1", "GET", "http://a.example:8080/x?y", "/x", "y",
       false, false, 1, 1},
      // Escapes are checked in the path only, not in the authority.
      {"GET http://a%zz/x HTTP/1.1", "GET", "http://a%zz/x", "/x", "", false, false, 1, 1},
      {"GET http://a.example HTTP/1.1", "GET", "http://a.example", "", "", false, false, 1, 1},
      {"GET http://a.example?q HTTP/1.1", "GET", "http://a.example?q", "", "q", false, false, 1, 1},
      {"GET urn:abc HTTP/1.1", "GET", "urn:abc", "", "", false, false, 1, 1},
      {"GET a+b-c.d:x HTTP/1.1", "GET", "a+b-c.d:x", "", "", false, false, 1, 1},
      {"CONNECT a.example:443 HTTP/1.1", "CONNECT", "a.example:443", "", "", false, true, 1, 1},
      {"M-!#$%&'*+.^_`|~09az / HTTP/1.1", "M-!#$%&'*+.^_`|~09az", "/", "/", "", false, false, 1, 1},
      {"get / HTTP/1.0", "get", "/", "/", "", false, false, 1, 0},
      {"GET / HTTP/1.9", "GET", "/", "/", "", false, false, 1, 9},
  };
  for (const TargetCase& c : cases) {
    const std::string bytes = c.request_line + "\r\nHost: a\r\n\r\n";
    SCOPED_TRACE(escaped(bytes));
    HeadScan scan;
    HeadError error;
    ASSERT_EQ(status_name(http::parse_head(bytes, scan, error)), std::string("kComplete"))
        << "status " << error.status << " " << error.reason;
    const RequestHead& h = scan.head;
    EXPECT_EQ(h.method.in(bytes), c.method);
    EXPECT_EQ(h.target.in(bytes), c.target);
    EXPECT_EQ(h.path.in(bytes), c.path);
    EXPECT_EQ(h.query.in(bytes), c.query);
    EXPECT_EQ(h.asterisk_form, c.asterisk);
    EXPECT_EQ(h.authority_form, c.authority);
    EXPECT_EQ(h.version_major, c.major);
    EXPECT_EQ(h.version_minor, c.minor);
    EXPECT_EQ(h.head_size, bytes.size());
  }
}

// Expected fields of an accepted head; the defaults are those of a plain
// HTTP/1.1 GET with no body.
struct CompleteCase {
  const char* name;
  std::string bytes;
  // Zero can serve as the marker because a head that completed has at least a request line and an
  // empty line. Set it only where other bytes follow the head.
  std::size_t head_size = 0;  // 0: the whole of `bytes`
  BodyKind body = BodyKind::kNone;
  // Compared only when `body` is kLength; a value set beside another kind of body has no effect.
  std::uint64_t content_length = 0;
  // Left unchecked for the HTTP/2 preface, which is never kept open as HTTP/1.
  std::optional<bool> keep_alive = true;
  // Left unchecked where nothing decides it (HTTP/1.0 asking for both
  // keep-alive and close).
  std::optional<bool> keep_alive_requested = false;
  bool close_requested = false;
  bool ambiguous_framing = false;
  bool expects_continue = false;
  bool unexpected_expectation = false;
  bool h2_preface = false;
};

// Returns a case with every expectation at its default, so that a row spells out only what differs
// from a plain GET. The name is kept as a pointer and must outlive the table, which the literals
// passed here do.
CompleteCase complete(const char* name, std::string bytes) {
  CompleteCase c;
  c.name = name;
  c.bytes = std::move(bytes);
  return c;
}

const std::vector<CompleteCase>& complete_cases() {
  static const std::vector<CompleteCase> kCases = [] {
    std::vector<CompleteCase> v;
    auto add = [&v](CompleteCase c) { v.push_back(std::move(c)); };
    const std::string kPipelined = "GET /next HTTP/1.1\r\nHost: a\r\n\r\n";

    add(complete("plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    add(complete("LF-only lines", "GET / HTTP/1.1\nHost: a\n\n"));
    add(complete("mixed line ends", "GET / HTTP/1.1\nHost: a\r\n\n"));
    add(complete("leading empty lines", "\r\n\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n"));
    {
      auto c = complete("body and next request after the head",
                        "GET / HTTP/1.1\r\nHost: a\r\n\r\nhello" + kPipelined);
      c.head_size = 27;
      add(c);
    }
    add(complete("HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n"));
    v.back().keep_alive = false;
    add(complete("empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n"));
    add(complete("Host with every allowed byte",
                 "GET / HTTP/1.1\r\nHost: aZ09!$%&'()*+,-.:;=[]_~\r\n\r\n"));
    add(complete("IPv6 Host", "GET / HTTP/1.1\r\nHost: [::1]:8794\r\n\r\n"));
    add(complete("Host trimmed of blanks", "GET / HTTP/1.1\r\nHost: \t a.example \t\r\n\r\n"));
    add(complete("lower-case host name", "GET / HTTP/1.1\r\nhOST: a\r\n\r\n"));
    add(complete("HTTP/1.0 CONNECT without Host", "CONNECT a.example:443 HTTP/1.0\r\n\r\n"));
    v.back().keep_alive = false;
    {
      auto c = complete("known names in any case",
                        "GET / HTTP/1.1\r\nHOST: a\r\nCONTENT-length: 5\r\nconnection: Close\r\n"
                        "ExPeCt: 100-continue\r\n\r\n");
      c.body = BodyKind::kLength;
      c.content_length = 5;
      c.keep_alive = false;
      c.close_requested = true;
      c.expects_continue = true;
      add(c);
    }
    // Each name is as long as a known one, but is none of them.
    add(complete("names as long as known ones",
                 with_host("Hosx: a b\r\nContent-Lengti: x\r\nTransfer-Encodinf: gzip\r\n"
                           "Connectiom: close\r\nExpecu: 200-ok\r\n")));
    add(complete("field without blank after colon", "GET / HTTP/1.1\r\nHost:a\r\nX:y\r\n\r\n"));
    add(complete("value with tab, obs-text and colon",
                 "GET / HTTP/1.1\r\nHost: a\r\nX: a\tb \xff\xc3\xa9 c:d\r\n\r\n"));
    add(complete("empty value", "GET / HTTP/1.1\r\nHost: a\r\nX:\r\n\r\n"));
    add(complete("token name characters",
                 "GET / HTTP/1.1\r\nHost: a\r\n!#$%&'*+-.^_`|~09:x\r\n\r\n"));
    {
      auto c = complete("h2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
      c.head_size = 18;
      c.h2_preface = true;
      c.keep_alive.reset();
      add(c);
    }
    add(complete("PRI with fields is no preface", "PRI * HTTP/2.0\r\nHost: a\r\n\r\n"));

    // Bodies.
    {
      auto c = complete("length", with_host("Content-Length: 5\r\n"));
      c.body = BodyKind::kLength;
      c.content_length = 5;
      add(c);
    }
    {
      auto c = complete("length trimmed, leading zeros", with_host("Content-Length: \t 007 \r\n"));
      c.body = BodyKind::kLength;
      c.content_length = 7;
      add(c);
    }
    {
      auto c =
          complete("same length twice", with_host("Content-Length: 5\r\ncontent-length: 5\r\n"));
      c.body = BodyKind::kLength;
      c.content_length = 5;
      add(c);
    }
    {
      auto c = complete("largest length", with_host("Content-Length: 9223372036854775807\r\n"));
      c.body = BodyKind::kLength;
      c.content_length = 9223372036854775807ull;
      add(c);
    }
    {
      auto c = complete("chunked", with_host("Transfer-Encoding: chunked\r\n"));
      c.body = BodyKind::kChunked;
      add(c);
    }
    {
      auto c = complete("chunked any case, trimmed", with_host("transfer-encoding:  ChUnKeD \r\n"));
      c.body = BodyKind::kChunked;
      add(c);
    }
    {
      auto c = complete("chunked wins over length",
                        with_host("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"));
      c.body = BodyKind::kChunked;
      c.ambiguous_framing = true;
      add(c);
    }
    {
      auto c = complete("HTTP/1.0 ignores the coding",
                        "GET / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n");
      c.keep_alive = false;
      c.ambiguous_framing = true;
      add(c);
    }
    {
      auto c = complete("HTTP/1.0 ignores several codings",
                        "GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: x\r\n"
                        "Content-Length: 3\r\n\r\n");
      c.keep_alive = false;
      c.ambiguous_framing = true;
      c.body = BodyKind::kLength;
      c.content_length = 3;
      add(c);
    }

    // Connection tokens.
    {
      auto c = complete("1.1 close", with_host("Connection: close\r\n"));
      c.keep_alive = false;
      c.close_requested = true;
      add(c);
    }
    {
      auto c = complete("1.1 close among tokens", with_host("Connection: keep-alive , CLOSE \r\n"));
      c.keep_alive = false;
      c.close_requested = true;
      add(c);
    }
    {
      auto c = complete("1.1 close in a second field",
                        with_host("Connection: keep-alive\r\nConnection: foo, close\r\n"));
      c.keep_alive = false;
      c.close_requested = true;
      add(c);
    }
    add(complete("1.1 closed is not close", with_host("Connection: closed, xclose\r\n")));
    add(complete("1.1 keep-alive", with_host("Connection: keep-alive\r\n")));
    {
      auto c = complete("1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
      c.keep_alive_requested = true;
      add(c);
    }
    {
      auto c = complete("1.0 keep-alive any case among blanks",
                        "GET / HTTP/1.0\r\nConnection: x ,\t Keep-Alive\t\r\n\r\n");
      c.keep_alive_requested = true;
      add(c);
    }
    {
      auto c = complete("1.0 keep-alive and close",
                        "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n");
      c.keep_alive = false;
      c.close_requested = true;
      c.keep_alive_requested.reset();
      add(c);
    }
    {
      auto c = complete("1.0 keepalive is not keep-alive",
                        "GET / HTTP/1.0\r\nConnection: keepalive\r\n\r\n");
      c.keep_alive = false;
      add(c);
    }

    // Expect.
    {
      auto c = complete("100-continue", with_host("Expect: 100-continue\r\n"));
      c.expects_continue = true;
      add(c);
    }
    {
      auto c = complete("100-continue any case", with_host("Expect:  100-Continue \r\n"));
      c.expects_continue = true;
      add(c);
    }
    {
      auto c = complete("100-continue among tokens", with_host("Expect: foo, 100-continue\r\n"));
      c.expects_continue = true;
      add(c);
    }
    {
      auto c = complete("other expectation", with_host("Expect: 200-ok\r\n"));
      c.unexpected_expectation = true;
      add(c);
    }
    {
      auto c = complete("100-continuex", with_host("Expect: 100-continuex\r\n"));
      c.unexpected_expectation = true;
      add(c);
    }
    add(complete("empty Expect", with_host("Expect:\r\n")));
    return v;
  }();
  return kCases;
}

TEST(HttpHead, AcceptedHeadsAndTheirFlags) {
  for (const CompleteCase& c : complete_cases()) {
    SCOPED_TRACE(std::string(c.name) + ": " + escaped(c.bytes));
    const Verdict v = parse_whole(c.bytes);
    ASSERT_STREQ(status_name(v.status), "kComplete") << "status " << v.code << " " << v.reason;
    const RequestHead& h = v.head;
    // Zero in the table stands for the whole input. For the "leading empty lines" row that is 5 +
    // 27 = 32 bytes, so empty lines in front of the request line count towards the head.
    EXPECT_EQ(h.head_size, c.head_size == 0 ? c.bytes.size() : c.head_size);
    EXPECT_EQ(h.body, c.body);
    if (c.body == BodyKind::kLength) {
      EXPECT_EQ(h.content_length, c.content_length);
    }
    // Tests whether the optional holds a value, not whether that value is true: an expected false
    // is still compared, and only a row that called reset() skips the check.
    if (c.keep_alive) {
      EXPECT_EQ(h.keep_alive, *c.keep_alive);
    }
    if (c.keep_alive_requested) {
      EXPECT_EQ(h.keep_alive_requested, *c.keep_alive_requested);
    }
    EXPECT_EQ(h.close_requested, c.close_requested);
    EXPECT_EQ(h.ambiguous_framing, c.ambiguous_framing);
    EXPECT_EQ(h.expects_continue, c.expects_continue);
    EXPECT_EQ(h.unexpected_expectation, c.unexpected_expectation);
    EXPECT_EQ(h.h2_preface, c.h2_preface);
  }
}

TEST(HttpHead, ZeroLengthIsNotAnError) {
  const std::string bytes = with_host("Content-Length: 0\r\n");
  const Verdict v = parse_whole(bytes);
  ASSERT_STREQ(status_name(v.status), "kComplete");
  EXPECT_EQ(v.head.content_length, 0u);
  // Leaves the parser free to report a zero length either as no body or as a body of known length;
  // just the chunked kind is ruled out.
  EXPECT_NE(v.head.body, BodyKind::kChunked);
}

TEST(HttpHead, UnfinishedHeadsAreIncomplete) {
  // The third entry shows that two empty lines are not the end of a head while no request line has
  // come. The one ending in "\r\n\r" shows that a lone CR does not close the head; its LF has to
  // arrive first.
  const std::vector<std::string> cases = {
      "",
      "\r\n",
      "\r\n\r\n",
      "GET",
      "GET / HTTP/1.1",
      "GET / HTTP/1.1\r",
      "GET / HTTP/1.1\r\n",
      "GET / HTTP/1.1\r\nHost: a",
      "GET / HTTP/1.1\r\nHost: a\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\n\r",
      "GET / HTTP/1.1\r\nHost: a\r\nX",
  };
  for (const std::string& bytes : cases) {
    SCOPED_TRACE(escaped(bytes));
    EXPECT_STREQ(status_name(parse_whole(bytes).status), "kIncomplete");
  }
}

// ---------------------------------------------------------------------------
// Resumability: every table case gives the same verdict one byte at a time.

TEST(HttpHead, ByteByByteMatchesWhole) {
  std::vector<std::string> inputs;
  for (const ErrorCase& c : error_cases()) inputs.push_back(c.bytes);
  for (const CompleteCase& c : complete_cases()) inputs.push_back(c.bytes);
  for (const std::string& bytes : inputs) {
    // Runs over refused and accepted inputs alike, so code, reason and, for finished heads, the
    // fields have to agree between the two ways of feeding.
    expect_same_verdict(parse_whole(bytes), parse_bytewise(bytes), bytes);
  }
}

// Bytes arriving in uneven pieces: each call sees the whole prefix again.
TEST(HttpHead, PiecewiseMatchesWhole) {
  for (const CompleteCase& c : complete_cases()) {
    for (std::size_t split = 1; split < c.bytes.size(); ++split) {
      HeadScan scan;
      HeadError error;
      HeadStatus first = http::parse_head(std::string_view(c.bytes).substr(0, split), scan, error);
      // With the 27-byte head that has a body behind it, a split at 27 or later already gives the
      // verdict in the first call, and there is nothing left to resume.
      if (first != HeadStatus::kIncomplete) continue;  // complete before the rest arrives
      Verdict v;
      // Passes the same scan and the full bytes, so the second call picks up wherever the split
      // left the parser, for example between a CR and its LF.
      v.status = http::parse_head(c.bytes, scan, error);
      if (v.status == HeadStatus::kComplete) v.head = scan.head;
      if (v.status == HeadStatus::kError) {
        v.code = error.status;
        v.reason = std::string(error.reason);
      }
      SCOPED_TRACE("split at " + std::to_string(split));
      expect_same_verdict(parse_whole(c.bytes), v, c.bytes);
    }
  }
}

// ---------------------------------------------------------------------------
// Size limit.

// A complete head of exactly `size` bytes (leading empty lines first).
std::string head_of_size(std::size_t size, std::string_view leading = "") {
  // The fixed text is 32 bytes and the tail 4, so `size` must be at least 36 plus the length of
  // `leading`. For 40 bytes and no leading lines, four "p" are added. A smaller size would wrap
  // the unsigned subtraction below to a huge count.
  std::string out(leading);
  out += "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: ";
  const std::string tail = "\r\n\r\n";
  out.append(size - out.size() - tail.size(), 'p');
  out += tail;
  return out;
}

TEST(HttpHead, HeadOfExactlyTheLimitCompletes) {
  for (const std::string_view leading : {std::string_view(""), std::string_view("\r\n\n")}) {
    SCOPED_TRACE("leading: " + escaped(leading));
    const std::string head = head_of_size(http::kMaxHeadBytes, leading);
    ASSERT_EQ(head.size(), http::kMaxHeadBytes);
    // The four extra bytes put the buffer over the limit while the head is still exactly at it, so
    // the limit has to be applied to the head and not to everything received.
    const Verdict v = parse_whole(head + "body");
    ASSERT_STREQ(status_name(v.status), "kComplete");
    EXPECT_EQ(v.head.head_size, http::kMaxHeadBytes);
  }
}

TEST(HttpHead, HeadOneByteOverTheLimitIs431) {
  for (const std::string_view leading : {std::string_view(""), std::string_view("\r\n\n")}) {
    SCOPED_TRACE("leading: " + escaped(leading));
    // The head is complete and valid apart from its length, so nothing else can explain the
    // refusal. With leading empty lines the padding shrinks by the same amount, which proves that
    // those lines use up the limit too.
    const std::string head = head_of_size(http::kMaxHeadBytes + 1, leading);
    const Verdict v = parse_whole(head);
    ASSERT_STREQ(status_name(v.status), "kError");
    EXPECT_EQ(v.code, 431);
  }
}

TEST(HttpHead, UnfinishedHeadOverTheLimitIs431) {
  const std::vector<std::string> cases = [] {
    std::vector<std::string> v;
    // One endless field line.
    v.push_back("GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(http::kMaxHeadBytes, 'p'));
    // One endless request line.
    v.push_back("GET /" + std::string(http::kMaxHeadBytes, 'a'));
    // Many short, finished field lines and no end.
    std::string many = "GET / HTTP/1.1\r\n";
    while (many.size() <= http::kMaxHeadBytes) many += "X-Pad: ppppppppppppppppppp\r\n";
    // The loop stops with the first line that takes the total over the limit, so the overrun is
    // less than one line and no single line is long.
    v.push_back(many);
    // Nothing but empty lines.
    v.push_back(std::string(http::kMaxHeadBytes + 1, '\n'));
    return v;
  }();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The index is used as the label because printing inputs of this size would bury the failure.
    SCOPED_TRACE("case " + std::to_string(i));
    const Verdict v = parse_whole(cases[i]);
    ASSERT_STREQ(status_name(v.status), "kError");
    EXPECT_EQ(v.code, 431);
  }
}

// The limit also holds when the head arrives in pieces, and the verdict comes
// without waiting for the end of the head.
TEST(HttpHead, LimitHoldsWhenFedInPieces) {
  const std::string bytes =
      "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: " + std::string(http::kMaxHeadBytes, 'p');
  // Seven bytes more than 64 KiB, so that the pieces do not end on round offsets.
  constexpr std::size_t kPiece = 64 * 1024 + 7;
  HeadScan scan;
  HeadError error;
  HeadStatus status = HeadStatus::kIncomplete;
  std::size_t fed = 0;
  while (status == HeadStatus::kIncomplete && fed < bytes.size()) {
    // `fed` is the end of the prefix and not the size of a piece; capping it at the total makes
    // the last call see the whole input.
    fed = std::min(bytes.size(), fed + kPiece);
    status = http::parse_head(std::string_view(bytes).substr(0, fed), scan, error);
  }
  ASSERT_STREQ(status_name(status), "kError");
  EXPECT_EQ(error.status, 431);

  const std::string exact = head_of_size(http::kMaxHeadBytes);
  // The first scan has already come to a verdict, so the second input needs its own. Reusing
  // `error` does no harm, as it is read only after kError.
  HeadScan exact_scan;
  status = HeadStatus::kIncomplete;
  fed = 0;
  while (status == HeadStatus::kIncomplete && fed < exact.size()) {
    fed = std::min(exact.size(), fed + kPiece);
    status = http::parse_head(std::string_view(exact).substr(0, fed), exact_scan, error);
  }
  // The head ends with the last byte of the input, so this verdict can come only from the call
  // with the final piece; the calls before it must have answered kIncomplete close to the limit
  // without refusing.
  ASSERT_STREQ(status_name(status), "kComplete");
  EXPECT_EQ(exact_scan.head.head_size, http::kMaxHeadBytes);
}

// ---------------------------------------------------------------------------
// Judging at the header deadline.

struct DeadlineCase {
  std::string bytes;
  HeadStatus status;  // kError means a plain 400
};

// What counts is whether the last line, taken as it stands, would be valid. "GET / HTTP/1.1"
// without a line end is a whole request line and closes silently, while "GET / HTTP/1." is
// refused. A field needs its colon: "X-A:" closes silently, "X-A" is a 400. A missing Host is not
// held against an unfinished head, so a request line followed by "X-A: b" also closes silently.
TEST(HttpHead, JudgedAtTheDeadline) {
  const std::vector<DeadlineCase> cases = {
      {"", HeadStatus::kSilentClose},
      {"\r\n", HeadStatus::kSilentClose},
      {"\n\n\n", HeadStatus::kSilentClose},
      {"GET / HTTP/1.1\r\n", HeadStatus::kSilentClose},
      {"GET / HTTP/1.1\n", HeadStatus::kSilentClose},
      {"GET / HTTP/1.1\r\nHost: a\r\n", HeadStatus::kSilentClose},
      {"GET / HTTP/1.1\r\nX-A: b\r\n", HeadStatus::kSilentClose},
      {"GET / HTTP/1.1", HeadStatus::kSilentClose},
      {"\r\nGET / HTTP/1.0", HeadStatus::kSilentClose},
      {"GET /he", HeadStatus::kError},
      {"GET", HeadStatus::kError},
      {"G", HeadStatus::kError},
      {"\r\nGET /he", HeadStatus::kError},
      {"GET / HTTP/1.", HeadStatus::kError},
      {"GET / HTTP/1.1\r\nX-A", HeadStatus::kError},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A", HeadStatus::kError},
      {"GET / HTTP/1.1\r\nHost: a\r\n X-A: b", HeadStatus::kError},  // folded: never valid
      {"GET / HTTP/1.1\r\nX-A:", HeadStatus::kSilentClose},
      {"GET / HTTP/1.1\r\nX-A: b", HeadStatus::kSilentClose},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-A: b", HeadStatus::kSilentClose},
  };
  for (const DeadlineCase& c : cases) {
    SCOPED_TRACE(escaped(c.bytes));
    // Judged on a fresh scan.
    const Verdict fresh = parse_whole(c.bytes, true);
    ASSERT_STREQ(status_name(fresh.status), status_name(c.status));
    if (c.status == HeadStatus::kError) {
      EXPECT_EQ(fresh.code, 400);
      EXPECT_EQ(fresh.reason, "");
    }
    // Judged after the bytes were scanned one at a time without a verdict.
    HeadScan scan;
    HeadError error;
    // Starts with the empty prefix and goes up to the full bytes. Since those too must be
    // incomplete, the call after the loop differs from the last one here only in the deadline
    // flag, and its verdict can come from nothing else.
    for (std::size_t n = 0; n <= c.bytes.size(); ++n) {
      ASSERT_STREQ(
          status_name(http::parse_head(std::string_view(c.bytes).substr(0, n), scan, error)),
          "kIncomplete");
    }
    EXPECT_STREQ(status_name(http::parse_head(c.bytes, scan, error, true)), status_name(c.status));
    if (c.status == HeadStatus::kError) {
      EXPECT_EQ(error.status, 400);
    }
  }
}

// A CR at the very end is the start of a line end: the line before it is
// what gets judged, and that request line is valid.
// Only CR LF (or LF) ends a line: a request line cut right after its CR is
// judged with the CR in it, which spoils the version.
TEST(HttpHead, DeadlineAfterTheCrOfARequestLine) {
  for (const std::string_view bytes :
       {std::string_view("GET / HTTP/1.1\r"), std::string_view("\r\nGET / HTTP/1.0\r")}) {
    SCOPED_TRACE(escaped(bytes));
    const Verdict v = parse_whole(bytes, true);
    // The same bytes without the CR are in the table above and give kSilentClose, so the one added
    // byte changes the outcome.
    ASSERT_STREQ(status_name(v.status), "kError");
    EXPECT_EQ(v.code, 400);
    EXPECT_EQ(v.reason, "");
  }
}

// A head that is already whole, or already wrong, keeps its verdict at the
// deadline.
TEST(HttpHead, DeadlineKeepsFinishedVerdicts) {
  const Verdict ok = parse_whole("GET / HTTP/1.1\r\nHost: a\r\n\r\n", true);
  EXPECT_STREQ(status_name(ok.status), "kComplete");
  const Verdict missing_host = parse_whole("GET / HTTP/1.1\r\n\r\n", true);
  ASSERT_STREQ(status_name(missing_host.status), "kError");
  // The empty line has arrived, so the checks at the end of the head have run and their specific
  // reason must survive; judged as an unfinished head, these lines would have closed silently.
  EXPECT_EQ(missing_host.reason, "missing required Host header");
  const Verdict bad_line = parse_whole("GET  / HTTP/1.1\r\n", true);
  ASSERT_STREQ(status_name(bad_line.status), "kError");
  EXPECT_EQ(bad_line.code, 400);
}

// ---------------------------------------------------------------------------
// Shared helpers.

TEST(HttpHead, HasToken) {
  struct Case {
    std::string_view value, token;
    bool found;
  };
  // A token matches a whole list element, without regard to case and after blanks and tabs around
  // it are dropped. "a,,close" has an empty element that must not stop the search. "close d" is a
  // single element with a space inside and so does not match, and an empty value contains no
  // token.
  const std::vector<Case> cases = {
      {"close", "close", true},           {"CLOSE", "close", true},
      {"a, close", "close", true},        {"a ,\tClose\t, b", "close", true},
      {"a,,close", "close", true},        {"closed", "close", false},
      {"close d", "close", false},        {"", "close", false},
      {"keep-alive", "keep-alive", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " / " + std::string(c.token));
    EXPECT_EQ(http::has_token(c.value, c.token), c.found);
  }
}

}  // namespace
