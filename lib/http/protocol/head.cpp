// The request-head parser (head.hpp): the request line, the field lines the
// layer reads, and the checks made once the head is complete.
#include "lib/http/protocol/head.hpp"

#include <array>

namespace http {

namespace {

// Character classes, one bit each, in a single table: a line is classified in
// one pass, each byte looked up once, instead of one loop per question.
enum CharClass : std::uint8_t {
  kTokenChar = 1,  // may appear in a method or a field name
  kNotHost = 2,    // may not appear in a Host value
  kBadValue = 4,   // may not appear in a field value: the controls but tab
  // Bytes the target pass stops at: controls, space (which would end the
  // target early), '%' (an escape to check) and '?' (the start of the query).
  kTargetStop = 8,
};

constexpr std::array<std::uint8_t, 256> make_class_table() {
  std::array<std::uint8_t, 256> t{};
  auto add = [&t](std::string_view chars, std::uint8_t bits) {
    for (char c : chars) t[static_cast<unsigned char>(c)] |= bits;
  };
  for (int c = 0; c < 256; ++c) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool ctl = c < 0x20 || c == 0x7f;
    t[c] |= alnum ? kTokenChar : kNotHost;
    if (ctl) t[c] |= kTargetStop;
    if (ctl && c != '\t') t[c] |= kBadValue;
  }
  add("!#$%&'*+-.^_`|~", kTokenChar);
  // Besides letters and digits a host may hold the URI sub-delimiters, and
  // what IPv6 literals, zones and ports need.
  for (char c : std::string_view("!$%&'()*+,-.:;=[]_~")) {
    t[static_cast<unsigned char>(c)] &= static_cast<std::uint8_t>(~kNotHost);
  }
  add(" %?", kTargetStop);
  return t;
}
constexpr std::array<std::uint8_t, 256> kClasses = make_class_table();

std::uint8_t class_of(char c) { return kClasses[static_cast<unsigned char>(c)]; }

// The classes of all bytes of `s` together: one branch-free pass answers
// "does any byte of this class occur".
std::uint8_t classes_in(std::string_view s) {
  std::uint8_t seen = 0;
  for (char c : s) seen |= class_of(c);
  return seen;
}

// The length of the run of token characters at the start of `s`.
std::size_t token_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (class_of(s[i]) & kTokenChar)) ++i;
  return i;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Calls found(element) for each element of the comma-separated list
// `value`, with the blanks around it trimmed, until it returns true; true
// when it did.
template <typename Found>
bool find_in_list(std::string_view value, Found found) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    if (found(trim_blanks(value.substr(0, comma)))) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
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

// "HTTP/X.Y" with one digit on each side of the point.
bool parse_version(std::string_view v, int& major, int& minor) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  major = v[5] - '0';
  minor = v[7] - '0';
  return true;
}

// What one pass over the target finds out.
struct TargetScan {
  std::size_t question = std::string_view::npos;  // the first '?'
  bool percent = false;                           // a '%' somewhere
};

// Refuses a target holding a control byte or a space, and notes where the
// query starts and whether escapes need checking.
bool scan_target(std::string_view target, TargetScan& found) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (!(class_of(c) & kTargetStop)) continue;
    if (c == '?') {
      if (found.question == std::string_view::npos) found.question = i;
    } else if (c == '%') {
      found.percent = true;
    } else {
      return false;
    }
  }
  return true;
}

// CONNECT's target: host ":" port, the host possibly a bracketed IPv6 literal.
bool is_authority(std::string_view target) {
  std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = target.substr(0, colon);
  std::string_view port = target.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return host.front() == '[' ? host.back() == ']' : host.find(':') == std::string_view::npos;
}

// The length of the scheme that starts an absolute target: a letter, then
// letters, digits, '+', '-' or '.'. 0 when the target does not start so.
std::size_t scheme_length(std::string_view target) {
  std::size_t i = 0;
  for (; i < target.size(); ++i) {
    char c = target[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (other && i > 0)) continue;
    break;
  }
  return i;
}

// Splits the request target into path and query. Accepted forms: "*",
// origin form ("/path?query"), absolute form ("scheme://authority/path?query"
// or "scheme:opaque"), and for CONNECT the authority form ("host:port").
// Percent-escapes in the path must be well formed.
bool parse_target(std::string_view bytes, std::string_view target, bool connect,
                  RequestHead& head) {
  TargetScan found;
  if (target.empty() || !scan_target(target, found)) return false;
  head.path = span_of(bytes, target.substr(0, 0));
  head.query = head.path;
  if (target == "*") {
    head.asterisk_form = true;
    return true;
  }
  if (connect && target.front() != '/') {
    if (!is_authority(target)) return false;
    head.authority_form = true;
    return true;
  }
  // The path and query follow the scheme's colon, if there is a scheme. No
  // scheme byte is a '?', so the first '?' of the target is also the first
  // one after the scheme.
  std::size_t rest_start = 0;
  if (target.front() != '/') {
    std::size_t scheme = scheme_length(target);
    if (scheme == 0 || scheme == target.size() || target[scheme] != ':') return false;
    rest_start = scheme + 1;
  }
  // The path runs from there up to the query.
  std::string_view path = target.substr(0, found.question).substr(rest_start);
  if (found.question != std::string_view::npos)
    head.query = span_of(bytes, target.substr(found.question + 1));
  if (rest_start > 0) {
    if (path.substr(0, 2) == "//") {
      std::size_t slash = path.find('/', 2);
      path = slash == std::string_view::npos ? path.substr(path.size()) : path.substr(slash);
    } else if (path.empty() || path.front() != '/') {
      path = path.substr(path.size());  // opaque: no path
    }
  }
  if (found.percent && !valid_escapes(path)) return false;
  head.path = span_of(bytes, path);
  return true;
}

// method SP target SP version. The method ends at its first byte that is not
// a token character, which must be the space; the version is the last eight
// bytes, after the second space (a space inside the target would make the
// version longer, so the target pass refuses it).
bool parse_request_line(std::string_view bytes, std::string_view line, RequestHead& head) {
  constexpr std::size_t kVersionSize = 8;
  std::size_t sp1 = token_prefix(line);
  if (sp1 == 0 || sp1 == line.size() || line[sp1] != ' ') return false;
  // After the method: its space, at least one target byte, the second space
  // and the version.
  if (line.size() < sp1 + 3 + kVersionSize) return false;
  std::size_t sp2 = line.size() - kVersionSize - 1;
  if (line[sp2] != ' ') return false;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!parse_version(line.substr(sp2 + 1), head.version_major, head.version_minor)) return false;
  head.method = span_of(bytes, method);
  head.target = span_of(bytes, target);
  return parse_target(bytes, target, method == "CONNECT", head);
}

// The header fields the parser acts on.
enum class KnownField { kOther, kHost, kContentLength, kTransferEncoding, kConnection, kExpect };

// Compares a field name with a lower-case name of letters and '-'. Setting
// bit 0x20 lower-cases a letter and leaves '-' as it is; since `name` holds
// only token characters, no other byte of it becomes a letter or '-' so.
bool is_name(std::string_view name, std::string_view lower) {
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if ((name[i] | 0x20) != lower[i]) return false;
  }
  return true;
}

// Tells the known fields apart by length first, so that most other names
// are passed over after comparing a byte or none.
KnownField known_field(std::string_view name) {
  switch (name.size()) {
    case 4:
      return is_name(name, "host") ? KnownField::kHost : KnownField::kOther;
    case 6:
      return is_name(name, "expect") ? KnownField::kExpect : KnownField::kOther;
    case 10:
      return is_name(name, "connection") ? KnownField::kConnection : KnownField::kOther;
    case 14:
      return is_name(name, "content-length") ? KnownField::kContentLength : KnownField::kOther;
    case 17:
      return is_name(name, "transfer-encoding") ? KnownField::kTransferEncoding
                                                : KnownField::kOther;
    default:
      return KnownField::kOther;
  }
}

// Notes the "close" and "keep-alive" tokens of a Connection value, walking
// its comma-separated list once for both.
void note_connection_tokens(std::string_view value, HeadScan& scan) {
  find_in_list(value, [&scan](std::string_view token) {
    if (equal_ignore_case(token, "close")) scan.connection_close = true;
    if (equal_ignore_case(token, "keep-alive")) scan.connection_keep_alive = true;
    return false;  // every element is looked at
  });
}

// Header line "name: value". Returns false for a line that is not a field at
// all (no colon, empty name, or folded onto the previous line); otherwise
// records what the request needs and notes invalid names and values, which
// are refused only once the whole head has been read.
bool parse_field_line(std::string_view bytes, std::string_view line, HeadScan& scan) {
  // A valid name is a run of token characters ended by the colon.
  std::size_t colon = token_prefix(line);
  bool valid_name = colon > 0 && colon < line.size() && line[colon] == ':';
  if (!valid_name) {
    if (is_blank(line.front())) return false;
    // None of the token characters before `colon` is a colon.
    colon = line.find(':', colon);
    if (colon == std::string_view::npos || colon == 0) return false;
  }
  std::string_view value = trim_blanks(line.substr(colon + 1));
  std::uint8_t value_classes = classes_in(value);
  scan.field_seen = true;
  if (value_classes & kBadValue) scan.invalid_value = true;
  if (!valid_name) {
    // Not a valid field name, so it is none of the fields below either.
    scan.invalid_name = true;
    return true;
  }
  switch (known_field(line.substr(0, colon))) {
    case KnownField::kHost:
      if (scan.host_count++ == 0) {
        scan.host = span_of(bytes, value);
        scan.host_malformed = (value_classes & kNotHost) != 0;
      }
      break;
    case KnownField::kContentLength:
      if (scan.length_count++ == 0) {
        scan.length = span_of(bytes, value);
      } else if (scan.length.in(bytes) != value) {
        scan.length_conflict = true;
      }
      break;
    case KnownField::kTransferEncoding:
      if (scan.coding_count++ == 0) scan.coding = span_of(bytes, value);
      break;
    case KnownField::kConnection:
      note_connection_tokens(value, scan);
      break;
    case KnownField::kExpect:
      if (!scan.expect_seen) scan.expect = span_of(bytes, value);
      scan.expect_seen = true;
      break;
    case KnownField::kOther:
      break;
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

  bool pri_star = head.asterisk_form && head.version_major == 2 && head.version_minor == 0 &&
                  head.method.in(bytes) == "PRI";
  head.h2_preface = pri_star && !scan.field_seen;
  if (head.version_major != 1 && !pri_star) {
    return fail(error, 505, "unsupported protocol version");
  }
  if (at_least_11 && scan.host_count == 0 && !head.h2_preface)
    return fail(error, 400, "missing required Host header");
  if (scan.host_count == 1 && scan.host_malformed) return fail(error, 400, "malformed Host header");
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

bool is_token_char(unsigned char c) { return kClasses[c] & kTokenChar; }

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
  return find_in_list(
      value, [token](std::string_view element) { return equal_ignore_case(element, token); });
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
