// Tests for the compact JSON writer: member order by unsigned key bytes,
// value kinds, and string escaping that keeps the output safe in HTML and
// valid UTF-8 whatever bytes come in.
#include "lib/json/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/unit/escaped.hpp"

namespace {

using json::Member;
using json::TextList;
using namespace std::string_view_literals;

using test_support::escaped;

std::string object(std::span<const Member> members) {
  std::string out;
  json::append_object(out, members);
  return out;
}

TEST(Json, MembersSortedByKeyWhateverTheInputOrder) {
  const std::array<Member, 4> members = {{
      {"b", std::int64_t{1}},
      {"a", true},
      {"c", "x"sv},
      {"B", false},
  }};
  EXPECT_EQ(object(members), R"({"B":false,"a":true,"b":1,"c":"x"})");

  // Every rotation of the input gives the same text.
  std::array<Member, 4> rotated = members;
  for (std::size_t i = 0; i < rotated.size(); ++i) {
    std::rotate(rotated.begin(), rotated.begin() + 1, rotated.end());
    EXPECT_EQ(object(rotated), R"({"B":false,"a":true,"b":1,"c":"x"})");
  }
}

TEST(Json, KeysComparedAsUnsignedBytes) {
  // 0xC3 (é) and 0x80 sort after every ASCII byte; a prefix sorts first.
  const std::array<Member, 6> members = {{
      {"\xc3\xa9", std::int64_t{1}},
      {"z", std::int64_t{2}},
      {"\x7f", std::int64_t{3}},
      {"ab", std::int64_t{4}},
      {"a", std::int64_t{5}},
      {"", std::int64_t{6}},
  }};
  EXPECT_EQ(object(members), "{\"\":6,\"a\":5,\"ab\":4,\"z\":2,\"\x7f\":3,\"\xc3\xa9\":1}");
}

// Larger objects than the usual handful of members sort the same way.
TEST(Json, ManyMembersSorted) {
  std::vector<std::string> keys;
  char key[8];
  for (int i = 99; i >= 0; --i) {
    std::snprintf(key, sizeof key, "k%d", 100 + i);
    keys.emplace_back(key);
  }
  std::vector<Member> members;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    members.push_back({keys[i], static_cast<std::int64_t>(i)});
  }
  std::string expected = "{";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) expected += ",";
    std::snprintf(key, sizeof key, "k%d", 100 + i);
    expected.append("\"").append(key).append("\":").append(std::to_string(99 - i));
  }
  expected += "}";
  EXPECT_EQ(object(members), expected);
}

TEST(Json, ValueKinds) {
  const std::array<std::string_view, 3> list = {"a", "<b>", ""};
  const std::array<Member, 9> members = {{
      {"f", false},
      {"t", true},
      {"zero", std::int64_t{0}},
      {"neg", std::int64_t{-1}},
      {"min", std::numeric_limits<std::int64_t>::min()},
      {"max", std::numeric_limits<std::int64_t>::max()},
      {"list", TextList(list)},
      {"none", TextList()},
      {"s", ""sv},
  }};
  EXPECT_EQ(object(members),
            R"({"f":false,"list":["a","\u003cb\u003e",""],"max":9223372036854775807,)"
            R"("min":-9223372036854775808,"neg":-1,"none":[],"s":"","t":true,"zero":0})");
}

TEST(Json, EmptyObjectAndAppending) {
  std::string out = "prefix:";
  json::append_object(out, {});
  EXPECT_EQ(out, "prefix:{}");
  json::append_string(out, "x");
  EXPECT_EQ(out, "prefix:{}\"x\"");
}

TEST(Json, KeysAreEscapedToo) {
  const std::array<Member, 1> members = {{{"<\"k\">", true}}};
  EXPECT_EQ(object(members), R"({"\u003c\"k\"\u003e":true})");
}

TEST(Json, StringEscapes) {
  struct Case {
    std::string input;
    std::string expected;  // without the quotes
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\0", 1), R"(\u0000)"},
      {"\x01", R"(\u0001)"},
      {"\x0b", R"(\u000b)"},
      {"\x1a", R"(\u001a)"},
      {"\x1f", R"(\u001f)"},
      {"<script>&", R"(\u003cscript\u003e\u0026)"},
      {"</", R"(\u003c/)"},
      {"/", "/"},
      {"\x7f", "\x7f"},
      {" ~", " ~"},
      // Line and paragraph separators; their neighbours pass unchanged.
      {"\xe2\x80\xa8", R"(\u2028)"},
      {"\xe2\x80\xa9", R"(\u2029)"},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       R"(a\u2028b\u2029c)"},
      {"\xe2\x80\xa7", "\xe2\x80\xa7"},
      {"\xe2\x80\xaa", "\xe2\x80\xaa"},
      // Valid UTF-8 of every length, unchanged.
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xc2\x80", "\xc2\x80"},
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},          // U+D7FF
      {"\xee\x80\x80", "\xee\x80\x80"},          // U+E000
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},          // U+FFFD itself
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
      // Invalid UTF-8: one replacement per byte.
      {"\x80", R"(\ufffd)"},
      {"a\xbf"
       "b",
       R"(a\ufffdb)"},
      {"\xc3", R"(\ufffd)"},
      {"\xc3"
       "A",
       R"(\ufffdA)"},
      {"\xe2\x82", R"(\ufffd\ufffd)"},
      {"\xe2\x82"
       "A",
       R"(\ufffd\ufffdA)"},
      {"\xf0\x9f\x98", R"(\ufffd\ufffd\ufffd)"},
      {"\xc0\xaf", R"(\ufffd\ufffd)"},
      {"\xc1\xbf", R"(\ufffd\ufffd)"},
      {"\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
      {"\xf0\x80\x80\xaf", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"\xed\xbf\xbf", R"(\ufffd\ufffd\ufffd)"},
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"\xf5\x80\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"\xfe\xff", R"(\ufffd\ufffd)"},
      // A bad byte does not swallow the valid character after it.
      {"\xe2\xc3\xa9", "\\ufffd\xc3\xa9"},
      {"\xc3\xa9\x80\xc3\xa9", "\xc3\xa9\\ufffd\xc3\xa9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escaped(c.input));
    std::string out;
    json::append_string(out, c.input);
    EXPECT_EQ(out, "\"" + c.expected + "\"");
  }
}

// Every single byte, alone: the output is pure ASCII escapes or the byte
// itself, never a raw control byte, quote, backslash or invalid byte.
TEST(Json, EverySingleByte) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const std::string in(1, static_cast<char>(b));
    std::string out;
    json::append_string(out, in);
    std::string expected;
    switch (b) {
      case '"':
        expected = R"(\")";
        break;
      case '\\':
        expected = R"(\\)";
        break;
      case '\b':
        expected = R"(\b)";
        break;
      case '\t':
        expected = R"(\t)";
        break;
      case '\n':
        expected = R"(\n)";
        break;
      case '\f':
        expected = R"(\f)";
        break;
      case '\r':
        expected = R"(\r)";
        break;
      case '<':
        expected = R"(\u003c)";
        break;
      case '>':
        expected = R"(\u003e)";
        break;
      case '&':
        expected = R"(\u0026)";
        break;
      default:
        if (b < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          expected = "\\u00";
          expected.push_back(kHex[b >> 4]);
          expected.push_back(kHex[b & 0xF]);
        } else if (b < 0x80) {
          expected = in;
        } else {
          expected = R"(\ufffd)";
        }
    }
    EXPECT_EQ(out, "\"" + expected + "\"");
  }
}

}  // namespace

namespace {

// A template filled with a value gives the same bytes as encoding the whole
// object with that value, whatever the value holds and wherever the open
// member sorts.
TEST(Json, TemplateFilledEqualsFullEncoding) {
  const std::array<std::string_view, 2> list = {"x", "<y>"};
  for (const std::string_view key : {"a", "m", "z", "k\"ey"}) {
    for (const std::string_view value :
         {""sv, "2026-12-15T08:00:00Z"sv, "q\"uo\\te"sv, "<&>\u2028"sv, "\xff\x01"sv}) {
      SCOPED_TRACE(escaped(std::string(key) + " = " + std::string(value)));
      std::vector<Member> members = {
          {"b", true}, {"n", std::int64_t{-3}}, {"l", TextList(list)}, {"s", "text"sv}};
      members.push_back({key, value});
      std::string whole;
      json::append_object(whole, members);
      members.back().value = "ignored"sv;
      std::string filled;
      json::append_filled(filled, json::make_template(members, key), value);
      EXPECT_EQ(filled, whole);
    }
  }
}

}  // namespace
