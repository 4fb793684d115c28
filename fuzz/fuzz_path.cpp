// Path canonicalisation and route matching. For a path that starts with '/'
// and holds only well-formed escapes, canonical_path gives a canonical path,
// leaves a canonical one unchanged, and is idempotent; path_matches agrees
// with matching decoded segments one by one. The header and HTML escapers
// lose nothing and leave none of the bytes they exist to remove.
//
// Input layout: the path, optionally followed by a line feed and a route
// pattern to match it against.
#include <vector>

#include "fuzz/check.hpp"
#include "lib/http/protocol/path.hpp"

namespace {

using fuzzcheck::hex_value;

bool well_formed_escapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || hex_value(s[i + 1]) < 0 || hex_value(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::vector<std::string_view> segments(std::string_view p) {
  std::vector<std::string_view> out;
  p.remove_prefix(1);
  for (;;) {
    std::size_t slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    p.remove_prefix(slash + 1);
  }
}

bool expected_match(std::string_view path, std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') return false;
  std::vector<std::string_view> a = segments(path);
  std::vector<std::string_view> b = segments(pattern);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (percent_decode(a[i]) != b[i]) return false;
  }
  return true;
}

void check_escapers(std::string_view s) {
  std::string safe;
  http::append_header_safe(safe, s);
  for (char c : safe) {
    unsigned char b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b > 0x20 && b < 0x7f);
  }
  // A '%' the input already had is copied as is, so decoding the output gives
  // back the input only when the input had none.
  if (s.find('%') == std::string_view::npos) FUZZ_CHECK(percent_decode(safe) == s);

  std::string html;
  http::append_html_escaped(html, s);
  FUZZ_CHECK(html.find_first_of("<>\"'") == std::string::npos);
  std::string back;
  for (std::size_t i = 0; i < html.size(); ++i) {
    if (html[i] != '&') {
      back.push_back(html[i]);
      continue;
    }
    std::size_t semi = html.find(';', i);
    FUZZ_CHECK(semi != std::string::npos);
    std::string_view ref = std::string_view(html).substr(i, semi - i + 1);
    if (ref == "&amp;") back.push_back('&');
    else if (ref == "&lt;") back.push_back('<');
    else if (ref == "&gt;") back.push_back('>');
    else if (ref == "&#34;") back.push_back('"');
    else if (ref == "&#39;") back.push_back('\'');
    else FUZZ_CHECK(false && "unknown character reference");
    i = semi;
  }
  FUZZ_CHECK(back == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string_view path = input.substr(0, newline);
  check_escapers(path);
  if (path.empty() || path.front() != '/' || !well_formed_escapes(path)) return 0;

  std::string canonical = http::canonical_path(path);
  FUZZ_CHECK(http::is_canonical_path(canonical));
  FUZZ_CHECK(http::canonical_path(canonical) == canonical);
  if (http::is_canonical_path(path)) FUZZ_CHECK(canonical == path);

  if (newline != std::string_view::npos) {
    std::string_view pattern = input.substr(newline + 1);
    FUZZ_CHECK(http::path_matches(path, pattern) == expected_match(path, pattern));
  }
  // Every path matches its own decoded segments unless a segment hides a '/'.
  std::string decoded_pattern;
  bool hidden_slash = false;
  for (std::string_view segment : segments(path)) {
    std::string d = percent_decode(segment);
    hidden_slash |= d.find('/') != std::string::npos;
    decoded_pattern.push_back('/');
    decoded_pattern.append(d);
  }
  FUZZ_CHECK(http::path_matches(path, decoded_pattern) == !hidden_slash);
  return 0;
}
