// Tests for request paths: the canonical form the router redirects to, route
// matching after per-segment percent-decoding, and the two escaping helpers.
#include "lib/http/protocol/path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/http/protocol/router.hpp"

namespace {

// Both views point at string literals, so a case stays valid for the whole run without owning any
// text.
struct CanonicalCase {
  std::string_view path;
  std::string_view canonical;
};

// Every case also checks is_canonical_path: a path is canonical exactly when
// it is its own canonical form.
const std::vector<CanonicalCase>& canonical_cases() {
  static const std::vector<CanonicalCase> kCases = {
      // Already canonical.
      {"/", "/"},
      {"/health", "/health"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"/.hidden", "/.hidden"},
      {"/..a", "/..a"},
      {"/a..", "/a.."},
      {"/...", "/..."},
      {"/%2e%2ea", "/%2e%2ea"},
      {"/%2e%2e%2e", "/%2e%2e%2e"},
      {"/a%2fb", "/a%2fb"},
      {"/%68ealth", "/%68ealth"},
      // Empty segments.
      {"", "/"},
      {"//", "/"},
      {"//health", "/health"},
      {"/a//b", "/a/b"},
      {"/a//", "/a/"},
      {"/a///b//", "/a/b/"},
      // Dot segments.
      {"/.", "/"},
      {"/./", "/"},
      {"/a/./b/", "/a/b/"},
      {"/health/.", "/health"},
      {"/x/../health", "/health"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/../../c/", "/c/"},
      // Never above the root.
      {"/..", "/"},
      {"/../", "/"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"/../../a/../../b", "/b"},
      // Escaped dots count as dots, in either case and mixed with plain ones.
      {"/%2e%2e/health", "/health"},
      {"/%2E%2E/health", "/health"},
      {"/%2E", "/"},
      {"/a/%2e", "/a"},
      {"/a/.%2E", "/"},
      {"/a/%2e./b", "/b"},
      {"/a/b/%2E%2e/", "/a/"},
      // Escapes are kept as sent.
      {"//%41/./%62", "/%41/%62"},
      // A path with an escape is judged segment by segment: the plain empty
      // and dot segments after the escape count as well.
      {"/%41//b", "/%41/b"},
      {"/%41/..", "/"},
  };
  return kCases;
}

TEST(HttpPath, CanonicalPath) {
  for (const CanonicalCase& c : canonical_cases()) {
    SCOPED_TRACE("path: \"" + std::string(c.path) + "\"");
    EXPECT_EQ(http::canonical_path(c.path), c.canonical);
    // The expected answer comes from the table itself, so no separate flag can drift from it. The
    // empty path, for example, differs from "/" and must be reported as not canonical.
    EXPECT_EQ(http::is_canonical_path(c.path), c.path == c.canonical);
    // The canonical form is a fixed point.
    EXPECT_EQ(http::canonical_path(c.canonical), c.canonical);
    // If a canonical form were not accepted as canonical, a router redirecting to it would
    // redirect again.
    EXPECT_TRUE(http::is_canonical_path(c.canonical));
  }
}

TEST(HttpPath, CanonicalNeedsALeadingSlash) {
  // "%2F" is here because an escaped slash does not count as the leading one. The test leaves
  // canonical_path out, since only the check has to refuse these.
  for (const std::string_view path : {"health", "a/b", "%2F", ".", ""}) {
    SCOPED_TRACE("path: \"" + std::string(path) + "\"");
    EXPECT_FALSE(http::is_canonical_path(path));
  }
}

TEST(HttpPath, PathMatches) {
  struct Case {
    std::string_view path, pattern;
    bool matches;
  };
  // The patterns hold no escapes, only the paths do. Decoding comes before a comparison that heeds
  // case: "/%48ealth" becomes "Health" and fails against "health". "/health%2F" gives the single
  // segment "health/", and "/health%00" keeps its zero byte, so neither equals "health".
  const std::vector<Case> cases = {
      {"/health", "/health", true},
      {"/%68ealth", "/health", true},
      {"/heal%74h", "/health", true},
      {"/%68%65%61%6c%74%68", "/health", true},
      {"/%68%65%61%6C%74%68", "/health", true},
      {"/health/", "/health", false},
      {"/health/x", "/health", false},
      {"/Health", "/health", false},
      {"/HEALTH", "/health", false},
      {"/%48ealth", "/health", false},
      {"/health%2F", "/health", false},
      {"/health%2f", "/health", false},
      {"/healt", "/health", false},
      {"/healthy", "/health", false},
      {"/health%00", "/health", false},
      {"/x/health", "/health", false},
      {"/health/health", "/health", false},
      {"/", "/health", false},
      {"", "/health", false},
      // Segments are decoded one at a time: an escaped slash stays inside its
      // segment.
      {"/a/b", "/a/b", true},
      {"/a/%62", "/a/b", true},
      {"/a%2Fb", "/a/b", false},
      {"/a%2fb", "/a/b", false},
      {"/a/b/", "/a/b", false},
      {"/a", "/a/b", false},
      {"/a/b/c", "/a/b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("path \"" + std::string(c.path) + "\" pattern \"" + std::string(c.pattern) +
                 "\"");
    EXPECT_EQ(http::path_matches(c.path, c.pattern), c.matches);
  }
}

// The router finds a route by its path however it is spelled, and an
// escape in a pattern is matched as its own text only after decoding.
TEST(HttpPath, RouterFind) {
  http::Router router;
  int found = -1;
  const auto route = [&found](int n) {
    return [&found, n](const http::Request&, http::Reply&) { found = n; };
  };
  router.add("/health", route(1));
  router.add("/a%41", route(2));
  router.add("/", route(0));
  const std::vector<std::pair<std::string_view, int>> cases = {
      {"/health", 1}, {"/%68ealth", 1}, {"/health/", 0}, {"/healthy", 0},
      {"/", 0},       {"/a%41", 0},     {"/aA", 0},      {"/x", 0}};
  for (const auto& [path, route_number] : cases) {
    SCOPED_TRACE(std::string(path));
    const http::Handler* handler = router.find(path);
    ASSERT_NE(handler, nullptr);
    http::Reply reply;
    (*handler)(http::Request{}, reply);
    EXPECT_EQ(found, route_number);
  }
}

TEST(HttpPath, AppendHeaderSafe) {
  struct Case {
    // An owning string with an explicit length is needed for the zero byte, because a plain
    // literal would end before it.
    std::string input, expected;
  };
  // Bytes from '!' (0x21) to '~' (0x7E) pass and the others become '%' with two upper-case hex
  // digits, so "\xc3\xa9" gives "%C3%A9", one escape per byte. '%' itself passes, which keeps
  // existing escapes from being escaped twice.
  const std::vector<Case> cases = {
      {"", ""},
      {"/plain?x=1&y", "/plain?x=1&y"},
      {"!~%\"", "!~%\""},
      {"a b", "a%20b"},
      {"a\r\nb", "a%0D%0Ab"},
      {std::string("\0", 1), "%00"},
      {"\t", "%09"},
      {"\x1f", "%1F"},
      {"\x7f", "%7F"},
      {"\x80\xff", "%80%FF"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input: " + c.input);
    // The prefix ends in a space, which would turn into "%20" if the helper escaped the whole
    // output and not just its input.
    std::string out = "Location: ";
    http::append_header_safe(out, c.input);
    EXPECT_EQ(out, "Location: " + c.expected);
  }
}

TEST(HttpPath, AppendHtmlEscaped) {
  struct Case {
    std::string_view input, expected;
  };
  // Existing entities get no special treatment: the '&' of "&amp;" is escaped again and gives
  // "&amp;amp;". Both kinds of quote are escaped, so the result can stand inside either kind of
  // quoted attribute.
  const std::vector<Case> cases = {
      {"", ""},
      {"/plain/path", "/plain/path"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&#34;e&#39;f"},
      {"&amp;", "&amp;amp;"},
      {"<<>>", "&lt;&lt;&gt;&gt;"},
      {"\xc3\xa9%20", "\xc3\xa9%20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input: " + std::string(c.input));
    // The prefix holds '<' and a quote, which must come through unescaped.
    std::string out = "<a href=\"";
    http::append_html_escaped(out, c.input);
    EXPECT_EQ(out, "<a href=\"" + std::string(c.expected));
  }
}

}  // namespace
