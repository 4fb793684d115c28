// Request paths: the canonical form the router insists on, and matching of a
// path against a route pattern segment by segment after percent-decoding.
#pragma once

#include <string>
#include <string_view>

namespace http {

// A canonical path has a leading slash, no empty segments (but for a
// trailing slash) and no "." or ".." segments, also when these are written
// with escapes such as "%2e".
bool is_canonical_path(std::string_view path);

// The canonical form of `path`, escapes kept as sent: empty and "." segments
// dropped, ".." removing the segment before it, and a trailing slash only
// where the path had one.
std::string canonical_path(std::string_view path);

// True when the path's segments, each percent-decoded on its own, equal the
// pattern's segments ("/health" matches "/%68ealth" but not "/health/" or
// "/health%2F"). The path must hold only well-formed escapes.
bool path_matches(std::string_view path, std::string_view pattern);

// Appends `s` with every byte outside printable ASCII written as %XX, so that
// the text is safe in a header.
void append_header_safe(std::string& out, std::string_view s);

// Appends `s` with & < > " ' written as HTML character references.
void append_html_escaped(std::string& out, std::string_view s);

}  // namespace http
