// The HTTP/1.x request-head parser: a pure function over the bytes received
// so far for one request (request line, header lines, empty line).
//
// It works line by line and can be resumed: the caller keeps a HeadScan for
// the request and calls parse_head again with the same bytes plus whatever
// arrived since, so a head trickled in one byte at a time is still scanned
// once. Each call answers
//   kIncomplete  more bytes are needed;
//   kComplete    `head` describes the request and head_size bytes belong to it;
//   kError       the request is refused with error.status (and error.reason);
//   kSilentClose (only when judging at the deadline) the connection is closed
//                without a reply.
//
// Everything exact about malformed input is decided here; the connection
// machine (connection.hpp) only acts on the verdict, and the driver moves
// the bytes and times the header deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

// Size limit of a request head: one mebibyte plus an allowance of 4096 bytes,
// counted from the first byte of the request (leading empty lines included)
// through the empty line that ends the head.
inline constexpr std::size_t kMaxHeadBytes = (1u << 20) + 4096;

enum class HeadStatus { kIncomplete, kComplete, kError, kSilentClose };

enum class BodyKind { kNone, kLength, kChunked };

// A refusal: the status code and, when it has one, the reason text that the
// raw reply carries after the reason phrase. 501 is the unsupported transfer
// coding, whose reply has its own body.
struct HeadError {
  int status = 400;
  std::string_view reason;
};

// Offsets and lengths into the request's bytes (the views would not survive
// the buffer growing between calls).
struct Span {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::string_view in(std::string_view bytes) const { return bytes.substr(offset, size); }
};

struct RequestHead {
  Span method;
  Span target;
  Span path;   // the path part of the target ("" for * and authority forms)
  Span query;  // after the first '?', without it
  int version_major = 1;
  int version_minor = 1;
  bool asterisk_form = false;   // the target is "*"
  bool authority_form = false;  // CONNECT host:port
  BodyKind body = BodyKind::kNone;
  std::uint64_t content_length = 0;  // for BodyKind::kLength
  bool keep_alive = true;            // by version and Connection tokens
  bool keep_alive_requested = false; // an HTTP/1.0 request asked for keep-alive
  bool close_requested = false;      // "Connection: close" was sent
  // Framing that must not be trusted for another request: a body framed by
  // Transfer-Encoding and Content-Length at once, or Transfer-Encoding on
  // HTTP/1.0. The connection is closed after the reply.
  bool ambiguous_framing = false;
  bool expects_continue = false;     // Expect holds the 100-continue token
  bool unexpected_expectation = false;  // Expect holds anything else: 417
  bool h2_preface = false;           // "PRI * HTTP/2.0" with no header fields
  std::size_t head_size = 0;         // bytes from the request's start through the empty line
};

// Resumable scanning state for one request. Zero-initialise it for each
// request; parse_head advances it. The flags come last, packed together, as
// the state is reset for every request.
struct HeadScan {
  RequestHead head;
  std::uint32_t pos = 0;  // start of the next line not yet examined
  // Header fields the parser acts on.
  std::uint32_t host_count = 0;
  Span host;
  std::uint32_t length_count = 0;
  Span length;
  std::uint32_t coding_count = 0;
  Span coding;
  Span expect;
  enum class Phase : std::uint8_t { kLeading, kHeaders } phase = Phase::kLeading;
  bool host_malformed = false;  // the first Host value holds a byte no host may hold
  bool length_conflict = false;
  bool expect_seen = false;
  bool field_seen = false;
  bool invalid_name = false;
  bool invalid_value = false;
  bool connection_close = false;
  bool connection_keep_alive = false;
};

// Examines `bytes` (everything received for this request so far, starting at
// its first byte) from scan.pos on. With at_deadline set, the header time
// limit has passed and no more bytes will come: a partial last line is judged
// as if it were complete, and a head that is simply unfinished ends silently.
HeadStatus parse_head(std::string_view bytes, HeadScan& scan, HeadError& error,
                      bool at_deadline = false);

// Helpers shared with the rest of the HTTP layer.
bool is_token_char(unsigned char c);
// Space or horizontal tab: the blanks allowed around field values.
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
// The value of a hexadecimal digit (either case), or -1.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// True when the comma-separated list `value` holds `token`, ignoring case and
// the spaces around list elements.
bool has_token(std::string_view value, std::string_view token);
bool equal_ignore_case(std::string_view a, std::string_view b);

}  // namespace http
