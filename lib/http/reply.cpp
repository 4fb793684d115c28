/*
 * Keeps a handler's headers in a small fixed array and turns the finished reply into wire bytes
 * appended to a caller's buffer. serialize_reply picks one way to mark the body's end (length,
 * chunks or connection close) from the body size, the HTTP version and the HEAD flag, and the
 * Connection header follows from that choice. raw_error_reply builds its refusal without a Reply.
 * Headers are held as views, so their text must live until serialization.
 */
#include "lib/http/reply.hpp"

#include "lib/http/head.hpp"
#include "lib/text/text.hpp"

namespace http {

namespace {

void append_header(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

void Reply::set_header(std::string_view name, std::string_view value) {
  for (std::size_t i = 0; i < header_count; ++i) {
    if (equal_ignore_case(headers[i].name, name)) {
      // The first spelling of the name stays; only the value changes.
      headers[i].value = value;
      return;
    }
  }
  // Once eight names are set, a new one is ignored, while existing ones can still be replaced.
  if (header_count < kMaxHeaders) headers[header_count++] = Header{name, value};
}

void Reply::remove_header(std::string_view name) {
  for (std::size_t i = 0; i < header_count; ++i) {
    if (equal_ignore_case(headers[i].name, name)) {
      // Closing the gap keeps the used entries contiguous, as the loops up to header_count need.
      for (std::size_t j = i + 1; j < header_count; ++j) headers[j - 1] = headers[j];
      --header_count;
      return;
    }
  }
}

std::string_view Reply::header(std::string_view name) const {
  for (std::size_t i = 0; i < header_count; ++i) {
    if (equal_ignore_case(headers[i].name, name)) return headers[i].value;
  }
  return {};
}

void Reply::reset() {
  status = 200;
  // Dropping the count also retires any view into header_text before that string is cleared.
  header_count = 0;
  header_text.clear();
  body.clear();
}

std::string_view status_text(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 505: return "HTTP Version Not Supported";
    // An unlisted status still gives a complete status line, with nothing after the space.
    default: return "";
  }
}

bool serialize_reply(const Reply& reply, const Framing& framing, std::string_view date,
                     std::string& out) {
  // Room for the whole reply at once: the status line and the server's own
  // headers fit in 160 bytes, chunk framing in 32.
  std::size_t size = 160 + date.size() + reply.body.size() + 32;
  for (std::size_t i = 0; i < reply.header_count; ++i) {
    size += reply.headers[i].name.size() + reply.headers[i].value.size() + 4;
  }
  out.reserve(out.size() + size);
  out.append(framing.version_minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ");
  text::append_decimal(out, static_cast<std::uint64_t>(reply.status));
  out.push_back(' ');
  out.append(status_text(reply.status));
  out.append("\r\n");

  // Handler headers in ascending name order (a handful: insertion sort).
  std::array<const Header*, Reply::kMaxHeaders> order{};
  for (std::size_t i = 0; i < reply.header_count; ++i) {
    std::size_t j = i;
    // This compares bytes, so upper case sorts before lower case, unlike the case-blind lookup in
    // set_header.
    while (j > 0 && reply.headers[i].name < order[j - 1]->name) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = &reply.headers[i];
  }
  for (std::size_t i = 0; i < reply.header_count; ++i) {
    append_header(out, order[i]->name, order[i]->value);
  }
  append_header(out, "Date", date);

  // A 2048-byte body gets a length; one of 2049 is chunked on HTTP/1.1 and ended by closing on
  // HTTP/1.0. HEAD always states the length, since no body follows that would need other framing.
  bool sized = framing.head_request || reply.body.size() <= kMaxUnchunkedBody;
  bool chunked = !sized && framing.version_minor != 0;
  bool close_delimited = !sized && !chunked;
  if (sized) {
    out.append("Content-Length: ");
    text::append_decimal(out, reply.body.size());
    out.append("\r\n");
  } else if (chunked) {
    append_header(out, "Transfer-Encoding", "chunked");
  }
  // Closing wins over keep_alive_10: a long HTTP/1.0 body ends with the connection, so keep-alive
  // must not be promised.
  if (framing.close || close_delimited) {
    if (framing.version_minor != 0 || framing.close_unasked) {
      append_header(out, "Connection", "close");
    }
  } else if (framing.keep_alive_10) {
    append_header(out, "Connection", "keep-alive");
  }
  out.append("\r\n");
  if (framing.head_request) return false;
  if (chunked) {
    // The whole body is one chunk, its size in hex (2049 is 801), then the zero chunk that ends
    // it. A chunked body is never empty here, so the first size cannot be mistaken for that end.
    text::append_hex(out, reply.body.size());
    out.append("\r\n");
    out.append(reply.body);
    out.append("\r\n0\r\n\r\n");
  } else {
    out.append(reply.body);
  }
  // framing.close alone does not make this true; the caller has to act on that flag itself.
  return close_delimited;
}

void raw_error_reply(int status, std::string_view reason, std::string& out) {
  constexpr std::string_view kHeaders =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out.append("HTTP/1.1 ");
  // Built apart because it is used twice: in the status line and as the start of the body.
  std::string status_part;
  text::append_decimal(status_part, static_cast<std::uint64_t>(status));
  status_part.push_back(' ');
  status_part.append(status_text(status));
  out.append(status_part);
  if (status == 501) {
    // The coding is not echoed back: the body names the problem only.
    out.append(kHeaders);
    out.append("Unsupported transfer encoding");
    return;
  }
  // For 400 with reason "x", both the status line and the body read "400 Bad Request: x".
  if (!reason.empty()) {
    status_part.append(": ");
    status_part.append(reason);
    out.append(": ");
    out.append(reason);
  }
  out.append(kHeaders);
  out.append(status_part);
}

}  // namespace http

