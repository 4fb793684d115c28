// Replies (reply.hpp): headers kept and prepared, status lines and reason
// texts, and the bytes of a reply or of the layer's own refusal.
#include "lib/http/protocol/reply.hpp"

#include <algorithm>
#include <cstring>

#include "lib/http/protocol/head.hpp"
#include "lib/text/text.hpp"

namespace http {

namespace {

void append_header(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// Orders a handful of headers by name (insertion sort) into `order`.
void sort_by_name(const Header* headers, std::size_t count, const Header** order) {
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t j = i;
    while (j > 0 && headers[i].name < order[j - 1]->name) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = &headers[i];
  }
}

}  // namespace

HeaderBlock::HeaderBlock(std::span<const Header> headers) {
  std::vector<Header> kept;
  for (const Header& h : headers) {
    auto same = std::find_if(kept.begin(), kept.end(),
                             [&](const Header& k) { return equal_ignore_case(k.name, h.name); });
    if (same == kept.end()) {
      kept.push_back(h);
    } else {
      same->value = h.value;
    }
  }
  std::vector<const Header*> order(kept.size());
  sort_by_name(kept.data(), kept.size(), order.data());
  for (const Header* h : order) {
    Field f;
    f.name_at = static_cast<std::uint32_t>(lines_.size());
    f.name_size = static_cast<std::uint32_t>(h->name.size());
    f.value_at = f.name_at + f.name_size + 2;
    f.value_size = static_cast<std::uint32_t>(h->value.size());
    fields_.push_back(f);
    append_header(lines_, h->name, h->value);
  }
}

Header HeaderBlock::at(std::size_t i) const {
  const Field& f = fields_[i];
  std::string_view lines = lines_;
  return Header{lines.substr(f.name_at, f.name_size), lines.substr(f.value_at, f.value_size)};
}

void Reply::use_headers(const HeaderBlock& block) {
  header_count = 0;
  prepared = &block;
}

// Turns the prepared headers into single ones, so that one can be changed.
void Reply::unprepare() {
  const HeaderBlock* block = prepared;
  prepared = nullptr;
  header_count = 0;
  for (std::size_t i = 0; i < block->size() && header_count < kMaxHeaders; ++i) {
    headers[header_count++] = block->at(i);
  }
}

void Reply::set_header(std::string_view name, std::string_view value) {
  if (prepared) unprepare();
  for (std::size_t i = 0; i < header_count; ++i) {
    if (equal_ignore_case(headers[i].name, name)) {
      headers[i].value = value;
      return;
    }
  }
  if (header_count < kMaxHeaders) headers[header_count++] = Header{name, value};
}

void Reply::remove_header(std::string_view name) {
  if (prepared) unprepare();
  for (std::size_t i = 0; i < header_count; ++i) {
    if (equal_ignore_case(headers[i].name, name)) {
      for (std::size_t j = i + 1; j < header_count; ++j) headers[j - 1] = headers[j];
      --header_count;
      return;
    }
  }
}

std::string_view Reply::header(std::string_view name) const {
  if (prepared) {
    for (std::size_t i = 0; i < prepared->size(); ++i) {
      Header h = prepared->at(i);
      if (equal_ignore_case(h.name, name)) return h.value;
    }
    return {};
  }
  for (std::size_t i = 0; i < header_count; ++i) {
    if (equal_ignore_case(headers[i].name, name)) return headers[i].value;
  }
  return {};
}

void Reply::reset() {
  status = 200;
  header_count = 0;
  prepared = nullptr;
  header_text.clear();
  body.clear();
}

namespace {

struct Reason {
  int status;
  std::string_view text;
};
constexpr Reason kReasons[] = {
    {200, "OK"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {301, "Moved Permanently"},
    {400, "Bad Request"},
    {100, "Continue"},
    {417, "Expectation Failed"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {505, "HTTP Version Not Supported"},
};  // the most frequent first: they are looked up in this order

// The position of `status` in kReasons, or -1.
int reason_index(int status) {
  for (std::size_t i = 0; i < std::size(kReasons); ++i) {
    if (kReasons[i].status == status) return static_cast<int>(i);
  }
  return -1;
}

// "HTTP/1.<minor> <status> <reason>\r\n" of a status in kReasons, made once.
std::string_view known_status_line(int index, int version_minor) {
  static const auto kLines = [] {
    std::array<std::array<std::string, 2>, std::size(kReasons)> lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      for (int minor : {0, 1}) {
        std::string& line = lines[i][minor];
        line = minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
        text::append_decimal(line, static_cast<std::uint64_t>(kReasons[i].status));
        line.push_back(' ');
        line.append(kReasons[i].text);
        line.append("\r\n");
      }
    }
    return lines;
  }();
  return kLines[index][version_minor == 0 ? 0 : 1];
}

}  // namespace

std::string_view status_text(int status) {
  const int i = reason_index(status);
  return i < 0 ? std::string_view() : kReasons[i].text;
}

namespace {

// Copies pieces into a buffer sized for them beforehand.
struct Writer {
  char* at;
  void put(std::string_view s) {
    if (s.empty()) return;  // an empty view may hold no pointer at all
    std::memcpy(at, s.data(), s.size());
    at += s.size();
  }
  // A number's few digits, byte by byte rather than through memcpy.
  void put_short(std::string_view s) {
    for (char c : s) *at++ = c;
  }
};

}  // namespace

bool serialize_reply(const Reply& reply, const Framing& framing, std::string_view date,
                     std::string& out, std::size_t growth_limit) {
  const bool sized = framing.head_request || reply.body.size() <= kMaxUnchunkedBody;
  const bool chunked = !sized && framing.version_minor != 0;
  const bool close_delimited = !sized && !chunked;

  // Every piece is known before anything is written, so the reply is
  // copied into the output in one pass, with one size check.
  std::string_view status_line;  // all of it, for the statuses with a reason
  char status_buf[20];
  std::string_view status;  // the number alone, for the others
  const int known = reason_index(reply.status);
  if (known >= 0) {
    status_line = known_status_line(known, framing.version_minor);
  } else {
    status = text::digits_of<10>(static_cast<std::uint64_t>(reply.status), status_buf);
  }
  const std::size_t status_size =
      known >= 0 ? status_line.size() : 9 + status.size() + 1 + 2;  // "HTTP/1.x " N " \r\n"

  // Handler headers in ascending name order.
  std::array<const Header*, Reply::kMaxHeaders> order;
  std::size_t header_bytes = 0;
  if (reply.prepared) {
    header_bytes = reply.prepared->lines().size();
  } else {
    sort_by_name(reply.headers.data(), reply.header_count, order.data());
    for (std::size_t i = 0; i < reply.header_count; ++i) {
      header_bytes += reply.headers[i].name.size() + 2 + reply.headers[i].value.size() + 2;
    }
  }

  constexpr std::string_view kLength = "Content-Length: ";
  constexpr std::string_view kChunked = "Transfer-Encoding: chunked\r\n";
  char length_buf[20];
  std::string_view length;
  if (sized) length = text::digits_of<10>(reply.body.size(), length_buf);
  std::string_view connection;
  if (framing.close || close_delimited) {
    if (framing.version_minor != 0 || framing.close_unasked) connection = "Connection: close\r\n";
  } else if (framing.keep_alive_10) {
    connection = "Connection: keep-alive\r\n";
  }
  char chunk_buf[20];
  std::string_view chunk_size;
  std::string_view body;
  if (!framing.head_request) {
    body = reply.body;
    if (chunked) chunk_size = text::digits_of<16>(reply.body.size(), chunk_buf);
  }

  constexpr std::string_view kChunkEnd = "\r\n0\r\n\r\n";
  std::size_t size = status_size + header_bytes + 6 + date.size() + 2;
  if (sized) size += kLength.size() + length.size() + 2;
  if (chunked) size += kChunked.size();
  size += connection.size() + 2 + body.size();
  if (!chunk_size.empty()) size += chunk_size.size() + 2 + kChunkEnd.size();

  const std::size_t start = out.size();
  const std::size_t need = start + size;
  if (need > out.capacity()) {
    // A string asked to reserve less than twice what it has takes twice
    // anyway; a new one takes what it is asked for.
    std::string grown;
    grown.reserve(std::max(need, std::min(2 * out.capacity(), growth_limit)));
    grown.append(out);
    out.swap(grown);
  }
  out.resize(need);
  Writer w{out.data() + start};
  if (known >= 0) {
    w.put(status_line);
  } else {
    w.put(framing.version_minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ");
    w.put(status);
    w.put(" \r\n");
  }
  if (reply.prepared) {
    w.put(reply.prepared->lines());
  } else {
    for (std::size_t i = 0; i < reply.header_count; ++i) {
      w.put(order[i]->name);
      w.put(": ");
      w.put(order[i]->value);
      w.put("\r\n");
    }
  }
  w.put("Date: ");
  w.put(date);
  w.put("\r\n");
  if (sized) {
    w.put(kLength);
    w.put_short(length);
    w.put("\r\n");
  } else if (chunked) {
    w.put(kChunked);
  }
  if (!connection.empty()) w.put(connection);
  w.put("\r\n");
  if (!chunk_size.empty()) {
    w.put_short(chunk_size);
    w.put("\r\n");
    w.put(body);
    w.put(kChunkEnd);
  } else {
    w.put(body);
  }
  return close_delimited;
}

void raw_error_reply(int status, std::string_view reason, std::string& out) {
  constexpr std::string_view kHeaders =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out.append("HTTP/1.1 ");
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
