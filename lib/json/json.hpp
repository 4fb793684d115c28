// Compact JSON objects: members written in ascending byte order of their
// keys whatever order they are given in, no white space between tokens, and
// strings escaped so that the output is safe to embed in HTML:
//   \" \\ \b \t \n \f \r; other bytes below 0x20 as \u00xx; < > & as
//   \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 \u2029; every byte of
//   an invalid UTF-8 sequence as \ufffd. Everything else, '/' included, is
//   copied unchanged.
//
// Members hold views: the caller keeps keys, texts and lists alive while the
// object is written. Nothing is allocated beyond the output buffer's growth.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace json {

using TextList = std::span<const std::string_view>;
using Value = std::variant<bool, std::int64_t, std::string_view, TextList>;

struct Member {
  std::string_view key;
  Value value;
};

// Appends s as a JSON string, quotes included.
void append_string(std::string& out, std::string_view s);

// Appends the object; keys must be distinct.
void append_object(std::string& out, std::span<const Member> members);

// An object encoded once with the value of one string member left open, for
// a document that differs from one use to the next in that member only:
// filling it costs a copy and the escaping of the one value.
struct Template {
  std::string head;  // through the opening quote of the open value
  std::string tail;  // from its closing quote to the end
};

// `open_key` names a string member of `members`; its value there is ignored.
Template make_template(std::span<const Member> members, std::string_view open_key);

// Appends the object of `t` with `value` as the open member's value:
// exactly what append_object would write with that value.
void append_filled(std::string& out, const Template& t, std::string_view value);

}  // namespace json
