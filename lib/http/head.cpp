#include "lib/http/head.hpp"

#include <array>

namespace http {

namespace {

constexpr std::array<bool, 256> make_token_table() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kTokenChars = make_token_table();

// Characters a Host value may hold: letters, digits, the URI sub-delimiters,
// and what IPv6 literals, zones and ports need.
constexpr std::array<bool, 256> make_host_table() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!$%&'()*+,-.:;=[]_~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}
constexpr std::array<bool, 256> kHostChars = make_host_table();

bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7f; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

Span span_of(std::string_view bytes, std::string_view part) {
  return Span{static_cast<std::uint32_t>(part.data() - bytes.data()),
              static_cast<std::uint32_t>(part.size())};
}

bool valid_escapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// "HTTP/X.Y" with one digit on each side of the point.
bool parse_version(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// Splits the request target into path and query. Accepted forms: "*",
// origin form ("/path?query"), absolute form ("scheme://authority/path?query"
// or "scheme:opaque"), and for CONNECT the authority form ("host:port").
// Percent-escapes in the path must be well formed.
bool parse_target(std::string_view bytes, std::string_view target, bool connect,
                  RequestHead& head) {
  if (target.empty()) return false;
  for (char c : target) {
    if (is_ctl(static_cast<unsigned char>(c))) return false;
  }
  head.path = span_of(bytes, target.substr(0, 0));
  head.query = head.path;
  if (target == "*") {
    head.asterisk_form = true;
    return true;
  }
  if (connect && target.front() != '/') {
    // host ":" port, the host possibly a bracketed IPv6 literal.
    std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view host = target.substr(0, colon);
    std::string_view port = target.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    if (host.front() == '[' ? host.back() != ']' : host.find(':') != std::string_view::npos)
      return false;
    head.authority_form = true;
    return true;
  }
  std::string_view rest = target;
  if (target.front() != '/') {
    // A scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
    std::size_t i = 0;
    for (; i < target.size(); ++i) {
      char c = target[i];
      bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (letter || (other && i > 0)) continue;
      break;
    }
    if (i == 0 || i == target.size() || target[i] != ':') return false;
    rest = target.substr(i + 1);
  }
  std::size_t question = rest.find('?');
  std::string_view path = rest.substr(0, question);
  if (question != std::string_view::npos) head.query = span_of(bytes, rest.substr(question + 1));
  if (rest.data() != target.data()) {
    if (path.substr(0, 2) == "//") {
      std::size_t slash = path.find('/', 2);
      path = slash == std::string_view::npos ? path.substr(path.size()) : path.substr(slash);
    } else if (path.empty() || path.front() != '/') {
      path = path.substr(path.size());  // opaque: no path
    }
  }
  if (!valid_escapes(path)) return false;
  head.path = span_of(bytes, path);
  return true;
}

bool parse_request_line(std::string_view bytes, std::string_view line, RequestHead& head) {
  std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos) return false;
  std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method)) return false;
  if (!parse_version(version, head.version_major, head.version_minor)) return false;
  head.method = span_of(bytes, method);
  head.target = span_of(bytes, target);
  return parse_target(bytes, target, method == "CONNECT", head);
}

// Header line "name: value". Returns false for a line that is not a field at
// all (no colon, empty name, or folded onto the previous line); otherwise
// records what the request needs and notes invalid names and values, which
// are refused only once the whole head has been read.
bool parse_field_line(std::string_view bytes, std::string_view line, HeadScan& scan) {
  if (is_blank(line.front())) return false;
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view name = line.substr(0, colon);
  std::string_view value = trim_blanks(line.substr(colon + 1));
  scan.field_seen = true;
  for (char c : value) {
    if (is_ctl(static_cast<unsigned char>(c)) && c != '\t') scan.invalid_value = true;
  }
  if (!is_token(name)) {
    // Not a valid field name, so it is none of the fields below either.
    scan.invalid_name = true;
    return true;
  }
  if (equal_ignore_case(name, "Host")) {
    if (scan.host_count++ == 0) scan.host = span_of(bytes, value);
  } else if (equal_ignore_case(name, "Content-Length")) {
    if (scan.length_count++ == 0) {
      scan.length = span_of(bytes, value);
    } else if (scan.length.in(bytes) != value) {
      scan.length_conflict = true;
    }
  } else if (equal_ignore_case(name, "Transfer-Encoding")) {
    if (scan.coding_count++ == 0) scan.coding = span_of(bytes, value);
  } else if (equal_ignore_case(name, "Connection")) {
    if (has_token(value, "close")) scan.connection_close = true;
    if (has_token(value, "keep-alive")) scan.connection_keep_alive = true;
  } else if (equal_ignore_case(name, "Expect")) {
    if (!scan.expect_seen) scan.expect = span_of(bytes, value);
    scan.expect_seen = true;
  }
  return true;
}

// Decimal digits only, at most 2^63 - 1.
bool parse_content_length(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    if (n > (static_cast<std::uint64_t>(INT64_MAX) - static_cast<std::uint64_t>(c - '0')) / 10)
      return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out = n;
  return true;
}

HeadStatus fail(HeadError& error, int status, std::string_view reason = {}) {
  error.status = status;
  error.reason = reason;
  return HeadStatus::kError;
}

// The whole head has been read: refuse it or describe its framing. The order
// of the checks decides which error a request with several faults gets.
HeadStatus finish(std::string_view bytes, HeadScan& scan, HeadError& error) {
  RequestHead& head = scan.head;
  std::string_view method = head.method.in(bytes);
  bool at_least_11 = head.version_major > 1 || (head.version_major == 1 && head.version_minor >= 1);
  if (scan.host_count > 1) return fail(error, 400);

  // Body framing. A single "chunked" coding is the only one understood; on
  // HTTP/1.0 Transfer-Encoding is ignored for framing but not trusted.
  if (scan.coding_count > 0) {
    if (!at_least_11) {
      head.ambiguous_framing = true;
    } else {
      if (scan.coding_count > 1 || !equal_ignore_case(scan.coding.in(bytes), "chunked"))
        return fail(error, 501);
      head.body = BodyKind::kChunked;
      if (scan.length_count > 0) head.ambiguous_framing = true;
    }
  }
  if (head.body != BodyKind::kChunked && scan.length_count > 0) {
    if (scan.length_conflict) return fail(error, 400);
    if (!parse_content_length(scan.length.in(bytes), head.content_length)) return fail(error, 400);
    head.body = head.content_length > 0 ? BodyKind::kLength : BodyKind::kNone;
  }

  head.h2_preface = method == "PRI" && head.asterisk_form && head.version_major == 2 &&
                    head.version_minor == 0 && !scan.field_seen;
  bool pri_star = method == "PRI" && head.asterisk_form && head.version_major == 2 &&
                  head.version_minor == 0;
  if (head.version_major != 1 && !pri_star) {
    return fail(error, 505, "unsupported protocol version");
  }
  if (at_least_11 && scan.host_count == 0 && !head.h2_preface)
    return fail(error, 400, "missing required Host header");
  if (scan.host_count == 1) {
    for (char c : scan.host.in(bytes)) {
      if (!kHostChars[static_cast<unsigned char>(c)])
        return fail(error, 400, "malformed Host header");
    }
  }
  if (scan.invalid_name) return fail(error, 400, "invalid header name");
  if (scan.invalid_value) return fail(error, 400, "invalid header value");

  head.close_requested = scan.connection_close;
  head.keep_alive_requested = !at_least_11 && scan.connection_keep_alive;
  if (head.version_major == 1 && head.version_minor == 0) {
    head.keep_alive = scan.connection_keep_alive && !scan.connection_close;
  } else {
    head.keep_alive = !scan.connection_close;
  }
  if (head.h2_preface) head.keep_alive = false;
  if (scan.expect_seen) {
    std::string_view expect = scan.expect.in(bytes);
    if (has_token(expect, "100-continue")) {
      head.expects_continue = true;
    } else if (!expect.empty()) {
      head.unexpected_expectation = true;
    }
  }
  return HeadStatus::kComplete;
}

}  // namespace

bool is_token_char(unsigned char c) { return kTokenChars[c]; }

bool equal_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (equal_ignore_case(trim_blanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

HeadStatus parse_head(std::string_view bytes, HeadScan& scan, HeadError& error,
                      bool at_deadline) {
  for (;;) {
    std::size_t start = scan.pos;
    std::size_t newline = bytes.find('\n', start);
    if (newline == std::string_view::npos) {
      if (bytes.size() > kMaxHeadBytes) return fail(error, 431);
      if (!at_deadline) return HeadStatus::kIncomplete;
      // The deadline passed inside a line: judge what arrived as a whole line.
      std::string_view partial = bytes.substr(start);
      if (partial.empty()) return HeadStatus::kSilentClose;
      if (scan.phase == HeadScan::Phase::kLeading) {
        if (!parse_request_line(bytes, partial, scan.head)) return fail(error, 400);
        return HeadStatus::kSilentClose;
      }
      // A field line cut after its colon could still be a valid field.
      if (partial.find(':') == std::string_view::npos || is_blank(partial.front()))
        return fail(error, 400);
      return HeadStatus::kSilentClose;
    }
    if (newline + 1 > kMaxHeadBytes) return fail(error, 431);
    std::string_view line = bytes.substr(start, newline - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    scan.pos = static_cast<std::uint32_t>(newline + 1);

    if (scan.phase == HeadScan::Phase::kLeading) {
      if (line.empty()) continue;  // empty lines before the request line are ignored
      if (!parse_request_line(bytes, line, scan.head)) return fail(error, 400);
      scan.phase = HeadScan::Phase::kHeaders;
      continue;
    }
    if (line.empty()) {
      scan.head.head_size = newline + 1;
      return finish(bytes, scan, error);
    }
    if (!parse_field_line(bytes, line, scan)) return fail(error, 400);
  }
}

}  // namespace http
