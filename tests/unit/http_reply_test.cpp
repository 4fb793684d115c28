// Tests for reply serialisation: status line, header order, Date, length or
// chunked or close-delimited framing, Connection, HEAD; and the exact bytes of
// the HTTP layer's own refusals.
#include "lib/http/protocol/reply.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using http::Framing;
using http::Reply;

// The date is passed in and not read from a clock, so whole replies can be compared byte for byte.
constexpr std::string_view kDate = "Mon, 15 Dec 2025 08:00:00 GMT";

// Sets one handler header besides the body, so in the framing cases something stands before the
// Date line and after_date has to cut it away.
Reply reply_with_body(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.set_header("Content-Type", "text/plain");
  r.body = std::move(body);
  return r;
}

struct Serialised {
  std::string bytes;
  // True when the end of the connection is what marks the end of the body, so the caller has to
  // close it after sending.
  bool close_delimited;
};

Serialised serialise(const Reply& reply, Framing framing) {
  // The reply is appended to what the output holds (earlier replies of a
  // pipeline); only the new bytes are returned.
  const std::string earlier = "an earlier reply";
  Serialised s;
  s.bytes = earlier;
  s.close_delimited = http::serialize_reply(reply, framing, kDate, s.bytes);
  // A non-fatal check, because a fatal gtest assertion cannot be used in a function that returns a
  // value.
  EXPECT_EQ(s.bytes.substr(0, earlier.size()), earlier);
  s.bytes.erase(0, earlier.size());
  return s;
}

// The headers are set out of order on purpose. Byte order puts upper case before lower case, so
// "x-low" comes after "Zed", though ignoring case it would stand before it. Date and
// Content-Length follow the handler's headers and are not sorted among them.
TEST(HttpReply, HandlerHeadersInByteOrderThenDateAndLength) {
  Reply r;
  r.set_header("X-B", "2");
  r.set_header("Content-Type", "text/plain");
  r.set_header("x-low", "3");
  r.set_header("A", "1");
  r.set_header("Zed", "4");
  r.body = "hello";
  const Serialised s = serialise(r, Framing{});
  EXPECT_EQ(s.bytes,
            "HTTP/1.1 200 OK\r\n"
            "A: 1\r\n"
            "Content-Type: text/plain\r\n"
            "X-B: 2\r\n"
            "Zed: 4\r\n"
            "x-low: 3\r\n"
            "Date: Mon, 15 Dec 2025 08:00:00 GMT\r\n"
            "Content-Length: 5\r\n"
            "\r\n"
            "hello");
  EXPECT_FALSE(s.close_delimited);
}

TEST(HttpReply, NoHandlerHeadersAndEmptyBody) {
  // A default Framing means HTTP/1.1 with no Connection header, and a default Reply means status
  // 200. The empty body still gets "Content-Length: 0", so a client knows not to wait for more.
  const Serialised s = serialise(Reply{}, Framing{});
  EXPECT_EQ(s.bytes,
            "HTTP/1.1 200 OK\r\nDate: Mon, 15 Dec 2025 08:00:00 GMT\r\nContent-Length: 0\r\n\r\n");
  EXPECT_FALSE(s.close_delimited);
}

TEST(HttpReply, StatusLines) {
  struct Case {
    int status;
    int minor;
    std::string_view line;
  };
  const std::vector<Case> cases = {
      {200, 1, "HTTP/1.1 200 OK\r\n"},
      {200, 0, "HTTP/1.0 200 OK\r\n"},
      {301, 1, "HTTP/1.1 301 Moved Permanently\r\n"},
      {404, 1, "HTTP/1.1 404 Not Found\r\n"},
      {405, 0, "HTTP/1.0 405 Method Not Allowed\r\n"},
      {417, 1, "HTTP/1.1 417 Expectation Failed\r\n"},
      {500, 1, "HTTP/1.1 500 Internal Server Error\r\n"},
      {100, 1, "HTTP/1.1 100 Continue\r\n"},
      {400, 0, "HTTP/1.0 400 Bad Request\r\n"},
      {431, 1, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {501, 1, "HTTP/1.1 501 Not Implemented\r\n"},
      {505, 0, "HTTP/1.0 505 HTTP Version Not Supported\r\n"},
      {299, 0, "HTTP/1.0 299 \r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    Framing f;
    f.version_minor = c.minor;
    const Serialised s = serialise(reply_with_body("x", c.status), f);
    EXPECT_EQ(s.bytes.substr(0, c.line.size()), c.line);
  }
}

// Everything after the Date line, for the framing cases below.
std::string after_date(const std::string& bytes) {
  const std::string marker = "Date: " + std::string(kDate) + "\r\n";
  const std::size_t at = bytes.find(marker);
  EXPECT_NE(at, std::string::npos) << bytes;
  // The check above does not stop the test, so a missing marker needs its own branch: npos plus
  // the marker's size would wrap round to a small offset and return misleading text.
  return at == std::string::npos ? std::string() : bytes.substr(at + marker.size());
}

// Bodies of exactly the limit and one byte more pin the switch from a length to chunks. The
// expected texts fix the limit at 2048, so changing kMaxUnchunkedBody means changing them as well.
TEST(HttpReply, FramingByVersionSizeAndConnection) {
  const std::string at_limit(http::kMaxUnchunkedBody, 'a');
  const std::string over_limit(http::kMaxUnchunkedBody + 1, 'b');  // 0x801 bytes
  const std::string larger(4096, 'c');                             // 0x1000 bytes
  struct Case {
    const char* name;
    // A reference to one of the three strings above, which therefore have to be declared before
    // the table and outlive it.
    const std::string& body;
    Framing framing;
    std::string tail;  // what follows the Date line
    bool close_delimited;
  };
  // The Framing values are, in order, the minor version, HEAD, close, keep-alive and, where given,
  // that the server chose to close. A 2049-byte body goes out as one chunk headed "801", its size
  // in hex, then the zero chunk. HTTP/1.0 has no chunks, so the same body carries no length and
  // ends with the connection. HEAD sends no body, so it states the full length even over the limit
  // and is never close-delimited.
  const std::vector<Case> cases = {
      {"1.1 at the limit", at_limit, {1, false, false, false},
       "Content-Length: 2048\r\n\r\n" + at_limit, false},
      {"1.1 over the limit", over_limit, {1, false, false, false},
       "Transfer-Encoding: chunked\r\n\r\n801\r\n" + over_limit + "\r\n0\r\n\r\n", false},
      {"1.1 larger", larger, {1, false, false, false},
       "Transfer-Encoding: chunked\r\n\r\n1000\r\n" + larger + "\r\n0\r\n\r\n", false},
      {"1.1 close", at_limit, {1, false, true, false},
       "Content-Length: 2048\r\nConnection: close\r\n\r\n" + at_limit, false},
      {"1.1 close, chunked", over_limit, {1, false, true, false},
       "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n801\r\n" + over_limit +
           "\r\n0\r\n\r\n",
       false},
      {"1.0 at the limit", at_limit, {0, false, false, false},
       "Content-Length: 2048\r\n\r\n" + at_limit, false},
      {"1.0 over the limit: close-delimited", over_limit, {0, false, false, false},
       "\r\n" + over_limit, true},
      {"1.0 close: no Connection header", at_limit, {0, false, true, false},
       "Content-Length: 2048\r\n\r\n" + at_limit, false},
      {"1.0 close the server chose", at_limit, {0, false, true, false, true},
       "Content-Length: 2048\r\nConnection: close\r\n\r\n" + at_limit, false},
      {"1.1 close the server chose", at_limit, {1, false, true, false, true},
       "Content-Length: 2048\r\nConnection: close\r\n\r\n" + at_limit, false},
      {"1.0 keep-alive", at_limit, {0, false, false, true},
       "Content-Length: 2048\r\nConnection: keep-alive\r\n\r\n" + at_limit, false},
      {"HEAD 1.1 over the limit", over_limit, {1, true, false, false},
       "Content-Length: 2049\r\n\r\n", false},
      {"HEAD 1.0 over the limit", over_limit, {0, true, false, false},
       "Content-Length: 2049\r\n\r\n", false},
      {"HEAD 1.1 close", at_limit, {1, true, true, false},
       "Content-Length: 2048\r\nConnection: close\r\n\r\n", false},
      {"HEAD 1.0 keep-alive", at_limit, {0, true, false, true},
       "Content-Length: 2048\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Serialised s = serialise(reply_with_body(c.body), c.framing);
    // after_date throws away everything before the Date line, so the version is checked here on
    // its own.
    const std::string prefix = c.framing.version_minor == 0 ? "HTTP/1.0 200 OK\r\n"
                                                            : "HTTP/1.1 200 OK\r\n";
    EXPECT_EQ(s.bytes.substr(0, prefix.size()), prefix);
    EXPECT_EQ(after_date(s.bytes), c.tail);
    EXPECT_EQ(s.close_delimited, c.close_delimited);
  }
}

TEST(HttpReply, RawErrorReplies) {
  // Starts with the CRLF that ends the status line and finishes with the blank line before the
  // body. There is no Date and no Content-Length, so the body ends when the connection closes.
  constexpr std::string_view kHeaders =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  struct Case {
    int status;
    std::string_view reason;
    std::string expected;
  };
  // A reason is added after ": " to both the status line and the body; an empty one leaves out the
  // colon too. The body repeats the status text except for 501, which has a sentence of its own.
  const std::vector<Case> cases = {
      {400, "", "HTTP/1.1 400 Bad Request" + std::string(kHeaders) + "400 Bad Request"},
      {400, "missing required Host header",
       "HTTP/1.1 400 Bad Request: missing required Host header" + std::string(kHeaders) +
           "400 Bad Request: missing required Host header"},
      {400, "invalid header name",
       "HTTP/1.1 400 Bad Request: invalid header name" + std::string(kHeaders) +
           "400 Bad Request: invalid header name"},
      {501, "", "HTTP/1.1 501 Not Implemented" + std::string(kHeaders) +
                    "Unsupported transfer encoding"},
      {431, "", "HTTP/1.1 431 Request Header Fields Too Large" + std::string(kHeaders) +
                    "431 Request Header Fields Too Large"},
      {505, "unsupported protocol version",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" +
           std::string(kHeaders) + "505 HTTP Version Not Supported: unsupported protocol version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.reason));
    // Appended after what the output already holds (an earlier reply).
    std::string out = "earlier";
    http::raw_error_reply(c.status, c.reason, out);
    EXPECT_EQ(out, "earlier" + c.expected);
  }
}

TEST(HttpReply, SetHeaderReplacesIgnoringCase) {
  Reply r;
  r.set_header("Content-Type", "text/plain");
  // The second spelling must find the first entry. If names were compared with case, the count
  // below would be 2 and the reply would carry two content types.
  r.set_header("content-type", "application/json");
  EXPECT_EQ(r.header_count, 1u);
  EXPECT_EQ(r.header("CONTENT-TYPE"), "application/json");
  r.remove_header("Content-type");
  EXPECT_EQ(r.header_count, 0u);
  // A header that is not there reads as an empty string, so the count above is what shows that the
  // entry is really gone.
  EXPECT_EQ(r.header("Content-Type"), "");
}

// A block prepared once writes the same bytes as the same headers set one by
// one, whatever their order and case, and a header set or removed later
// changes only itself.
TEST(HttpReply, PreparedHeadersWriteAsSetOnes) {
  using Headers = std::vector<http::Header>;
  const std::vector<Headers> cases = {
      {},
      {{"Content-Type", "text/plain"}},
      {{"X-B", "2"}, {"Content-Type", "text/plain"}, {"x-low", "3"}, {"A", "1"}},
      {{"Cache-Control", "no-store"}, {"cache-control", "no-cache"}, {"B", ""}},
  };
  for (const Headers& headers : cases) {
    SCOPED_TRACE(std::to_string(headers.size()) + " headers");
    Reply one_by_one;
    for (const http::Header& h : headers) one_by_one.set_header(h.name, h.value);
    one_by_one.body = "body";
    const http::HeaderBlock block(headers);
    Reply prepared;
    prepared.use_headers(block);
    prepared.body = "body";
    EXPECT_EQ(serialise(prepared, Framing{}).bytes, serialise(one_by_one, Framing{}).bytes);
    for (const http::Header& h : headers) {
      EXPECT_EQ(prepared.header(h.name), one_by_one.header(h.name));
    }

    one_by_one.set_header("content-type", "text/html");
    prepared.set_header("content-type", "text/html");
    one_by_one.remove_header("A");
    prepared.remove_header("A");
    EXPECT_EQ(prepared.prepared, nullptr);
    EXPECT_EQ(serialise(prepared, Framing{}).bytes, serialise(one_by_one, Framing{}).bytes);
  }
}

TEST(HttpReply, ResetDropsPreparedHeaders) {
  const http::HeaderBlock block(std::vector<http::Header>{{"Content-Type", "text/plain"}});
  Reply r;
  r.use_headers(block);
  r.reset();
  EXPECT_EQ(r.header("Content-Type"), "");
  EXPECT_EQ(serialise(r, Framing{}).bytes,
            "HTTP/1.1 200 OK\r\nDate: Mon, 15 Dec 2025 08:00:00 GMT\r\nContent-Length: 0\r\n\r\n");
}

// Statuses without a reason phrase of the layer's own keep their number.
TEST(HttpReply, UnknownStatusKeepsItsNumber) {
  Reply r;
  r.status = 299;
  EXPECT_EQ(serialise(r, Framing{}).bytes.substr(0, 15), "HTTP/1.1 299 \r\n");
}

}  // namespace
