// Compact JSON objects (json.hpp): values and escaped strings, members in key
// order, and templates with one member's value filled in later.
#include "lib/json/json.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "lib/text/text.hpp"

namespace json {

namespace {

void append_value(std::string& out, const Value& value) {
  if (const bool* b = std::get_if<bool>(&value)) {
    out.append(*b ? "true" : "false");
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&value)) {
    // Work on the unsigned magnitude so that the most negative value prints too.
    std::uint64_t magnitude =
        *i < 0 ? ~static_cast<std::uint64_t>(*i) + 1 : static_cast<std::uint64_t>(*i);
    if (*i < 0) out.push_back('-');
    text::append_decimal(out, magnitude);
  } else if (const std::string_view* s = std::get_if<std::string_view>(&value)) {
    append_string(out, *s);
  } else {
    out.push_back('[');
    bool first = true;
    for (std::string_view item : std::get<TextList>(value)) {
      if (!first) out.push_back(',');
      first = false;
      append_string(out, item);
    }
    out.push_back(']');
  }
}

// ASCII bytes that stand for themselves inside a string.
constexpr auto kPlainAscii = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) {
    plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
  return plain;
}();

// The escaped characters of s, without the quotes.
void append_string_content(std::string& out, std::string_view s) {
  std::size_t start = 0;  // beginning of the pending run copied unchanged
  std::size_t i = 0;
  auto flush = [&](std::size_t end) { out.append(s.data() + start, end - start); };
  while (i < s.size()) {
    while (i < s.size() && kPlainAscii[static_cast<unsigned char>(s[i])]) ++i;
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      flush(i);
      out.push_back('\\');
      switch (c) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '\b': out.push_back('b'); break;
        case '\t': out.push_back('t'); break;
        case '\n': out.push_back('n'); break;
        case '\f': out.push_back('f'); break;
        case '\r': out.push_back('r'); break;
        default:
          out.append("u00");
          text::append_hex(out, c, 2);
      }
      start = ++i;
      continue;
    }
    text::Decoded d = text::decode_utf8(s, i);
    if (!d.valid) {
      flush(i);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush(i);
      out.append(d.rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  flush(i);
}

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  append_string_content(out, s);
  out.push_back('"');
}

Template make_template(std::span<const Member> members, std::string_view open_key) {
  std::vector<Member> blank(members.begin(), members.end());
  for (Member& m : blank) {
    if (m.key == open_key) m.value = std::string_view();
  }
  std::string text;
  append_object(text, blank);
  // The open member reads "key":"" and, with every quote inside texts
  // escaped, that run of characters can only be the member itself.
  std::string marker;
  append_string(marker, open_key);
  marker.append(":\"");
  std::size_t at = text.find(marker + "\"");
  if (at == std::string::npos) return Template{text, {}};
  std::size_t split = at + marker.size();
  return Template{text.substr(0, split), text.substr(split)};
}

void append_filled(std::string& out, const Template& t, std::string_view value) {
  out.reserve(out.size() + t.head.size() + value.size() + t.tail.size() + 16);
  out.append(t.head);
  append_string_content(out, value);
  out.append(t.tail);
}

void append_object(std::string& out, std::span<const Member> members) {
  // Objects here are small: order pointers by key with an insertion sort on
  // the stack, falling back to the heap only for unusually large objects.
  const Member* small[32];
  std::vector<const Member*> large;
  const Member** order = small;
  if (members.size() > std::size(small)) {
    large.resize(members.size());
    order = large.data();
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    const Member* m = &members[i];
    std::size_t j = i;
    while (j > 0 && order[j - 1]->key > m->key) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = m;
  }
  out.push_back('{');
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_string(out, order[i]->key);
    out.push_back(':');
    append_value(out, order[i]->value);
  }
  out.push_back('}');
}

}  // namespace json
