// Replies: what a route handler fills in, and how the HTTP layer turns it
// (or one of its own refusals) into the bytes of a single write.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace http {

struct Header {
  std::string_view name;
  std::string_view value;
};

// Header lines formatted once ("Name: value\r\n" each, in the order the
// reply writer puts a handler's headers), for a route whose headers are the
// same on every reply: it prepares them when it is registered, and each
// reply copies them out in one piece.
class HeaderBlock {
 public:
  HeaderBlock() = default;
  // A header replaces an earlier one of the same name, as Reply::set_header
  // does.
  explicit HeaderBlock(std::span<const Header> headers);

  std::string_view lines() const { return lines_; }
  std::size_t size() const { return fields_.size(); }
  // The i-th header in written order; its views point into the block.
  Header at(std::size_t i) const;

 private:
  struct Field {
    std::uint32_t name_at, name_size, value_at, value_size;
  };
  std::string lines_;
  std::vector<Field> fields_;
};

// A handler's reply. Header values are views: use constant texts, or
// `header_text` for one value built per request. The body buffer is reused
// from one request to the next.
struct Reply {
  static constexpr std::size_t kMaxHeaders = 8;

  int status = 200;
  std::array<Header, kMaxHeaders> headers{};
  std::size_t header_count = 0;
  // Headers prepared once, written as they are while no header is set or
  // removed one by one; the first such call copies them into `headers`. The
  // block must outlive the reply.
  const HeaderBlock* prepared = nullptr;
  std::string header_text;
  std::string body;

  // Replaces every header with those of `block`.
  void use_headers(const HeaderBlock& block);
  // Sets a header, replacing one of the same name (compared ignoring case).
  void set_header(std::string_view name, std::string_view value);
  void remove_header(std::string_view name);
  std::string_view header(std::string_view name) const;
  void reset();

 private:
  void unprepare();
};

// How the reply is framed on the wire.
struct Framing {
  int version_minor = 1;        // status line "HTTP/1.<minor>" (1.0 requests get 1.0)
  bool head_request = false;    // HEAD: headers as for GET, no body bytes
  bool close = false;           // the connection ends after this reply: "Connection: close"
                                // on HTTP/1.1 (an HTTP/1.0 peer expects the close anyway)
  bool keep_alive_10 = false;   // HTTP/1.0 keep-alive: add "Connection: keep-alive"
  bool close_unasked = false;   // with close: the server closes for a reason of its own
                                // (refusal, body left unread), which it names on every version
};

// Bodies up to this size go out with Content-Length; longer ones in chunks
// (on HTTP/1.1) or delimited by the end of the connection (on HTTP/1.0).
inline constexpr std::size_t kMaxUnchunkedBody = 2048;

std::string_view status_text(int status);

// Appends the bytes of `reply` to `out`: status line, the handler's
// headers in ascending name order, Date, the length or chunked framing,
// Connection, an empty line and the body. Returns true when the body's end
// is marked only by closing the connection.
//
// `out` grows by doubling, but not past `growth_limit` where the reply fits
// below it: a caller that batches replies up to a size keeps a buffer of
// about that size, not up to twice it.
bool serialize_reply(const Reply& reply, const Framing& framing, std::string_view date,
                     std::string& out, std::size_t growth_limit = SIZE_MAX);

// The HTTP layer's own refusal before any route runs ("raw" reply): status
// line, Content-Type text/plain, Connection: close, and a body repeating the
// status (and the reason, when there is one). No Date, no Content-Length.
// Appended to `out`.
void raw_error_reply(int status, std::string_view reason, std::string& out);

}  // namespace http
