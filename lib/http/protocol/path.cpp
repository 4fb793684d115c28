// Request paths (path.hpp): percent-decoding, the canonical form, matching
// against route patterns, and escaping for headers and HTML.
#include "lib/http/protocol/path.hpp"

#include <vector>

#include "lib/http/protocol/head.hpp"
#include "lib/text/text.hpp"

namespace http {

namespace {

// Calls emit(byte) for each decoded byte of a segment.
template <typename Emit>
void decode(std::string_view s, Emit emit) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      emit(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      emit(s[i]);
    }
  }
}

bool decodes_to(std::string_view segment, std::string_view expected) {
  // Decoding never lengthens a segment, and one without '%' is its own
  // decoding: most segments are settled without decoding them.
  if (segment.size() < expected.size()) return false;
  if (segment.find('%') == std::string_view::npos) return segment == expected;
  std::size_t n = 0;
  bool same = true;
  decode(segment, [&](char c) {
    if (n >= expected.size() || expected[n] != c) same = false;
    ++n;
  });
  return same && n == expected.size();
}

// True when the segment starting at `start` (just after a slash) is removed
// from the canonical form, judged on its bytes as written: it is empty but
// not the last one, or it is "." or "..".
bool removable_segment_at(std::string_view path, std::size_t start) {
  if (start == path.size()) return false;  // a trailing slash is kept
  if (path[start] == '/') return true;
  if (path[start] != '.') return false;
  std::size_t end = start + 1 < path.size() && path[start + 1] == '.' ? start + 2 : start + 1;
  return end == path.size() || path[end] == '/';
}

// The canonical test on decoded segments, for a path that holds escapes.
bool canonical_when_decoded(std::string_view path) {
  std::size_t pos = 1;
  for (;;) {
    std::size_t slash = path.find('/', pos);
    bool last = slash == std::string_view::npos;
    std::string_view segment = path.substr(pos, last ? std::string_view::npos : slash - pos);
    if (segment.empty() && !last) return false;
    if (decodes_to(segment, ".") || decodes_to(segment, "..")) return false;
    if (last) return true;
    pos = slash + 1;
  }
}

}  // namespace

bool is_canonical_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // Without escapes each segment is its own decoding, so empty, "." and ".."
  // segments show in the bytes right after a slash: one pass settles most
  // paths, and only one holding a '%' is decoded segment by segment.
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') return canonical_when_decoded(path);
    if (path[i] == '/' && removable_segment_at(path, i + 1)) return false;
  }
  return true;
}

std::string canonical_path(std::string_view path) {
  std::string out;
  // Segments kept so far, as views into `path`; ".." drops the last one.
  std::vector<std::string_view> kept;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    std::string_view segment =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (segment.empty() || decodes_to(segment, ".")) {
      // dropped
    } else if (decodes_to(segment, "..")) {
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(segment);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  for (std::string_view segment : kept) {
    out.push_back('/');
    out.append(segment);
  }
  if (out.empty()) {
    out.push_back('/');
  } else if (!path.empty() && path.back() == '/') {
    out.push_back('/');
  }
  return out;
}

bool path_matches(std::string_view path, std::string_view pattern) {
  if (path.empty() || path.front() != '/' || pattern.empty() || pattern.front() != '/') return false;
  // A path without escapes is its own decoding, so it matches exactly when
  // it is the same text.
  if (path.find('%') == std::string_view::npos) return path == pattern;
  // Walk both, one segment at a time; each starts after a '/'.
  path.remove_prefix(1);
  pattern.remove_prefix(1);
  for (;;) {
    std::size_t ps = path.find('/');
    std::size_t qs = pattern.find('/');
    if (!decodes_to(path.substr(0, ps), pattern.substr(0, qs))) return false;
    if ((ps == std::string_view::npos) != (qs == std::string_view::npos)) return false;
    if (ps == std::string_view::npos) return true;
    path.remove_prefix(ps + 1);
    pattern.remove_prefix(qs + 1);
  }
}

void append_header_safe(std::string& out, std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c > 0x20 && c < 0x7f) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      text::append_hex(out, c, 2, text::HexCase::kUpper);
    }
  }
}

void append_html_escaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out.append("&amp;"); break;
      case '<': out.append("&lt;"); break;
      case '>': out.append("&gt;"); break;
      case '"': out.append("&#34;"); break;
      case '\'': out.append("&#39;"); break;
      default: out.push_back(c);
    }
  }
}

}  // namespace http
