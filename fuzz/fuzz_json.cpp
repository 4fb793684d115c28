// JSON string output on arbitrary bytes: always a valid JSON string, safe to
// embed in HTML, and it decodes back to the input once each byte of invalid
// UTF-8 is read as U+FFFD (the documented replacement).
#include <array>

#include "fuzz/check.hpp"
#include "lib/json/json.hpp"

namespace {

using fuzzcheck::hex_value;

bool read_hex4(std::string_view s, std::size_t i, char32_t& out) {
  if (i + 4 > s.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int v = hex_value(s[i + k]);
    if (v < 0) return false;
    out = out * 16 + static_cast<char32_t>(v);
  }
  return true;
}

// A strict decoder of exactly one JSON string (RFC 8259 section 7, with the
// text required to be well-formed UTF-8 and surrogate escapes to pair up).
// Returns false on anything a strict parser would reject.
bool decode_json_string(std::string_view s, std::string& out) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  const std::size_t end = s.size() - 1;
  std::size_t i = 1;
  while (i < end) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c < 0x20) return false;
    if (c >= 0x80) {
      std::size_t n = fuzzcheck::well_formed_length(s.substr(0, end), i);
      if (n == 0) return false;
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (++i >= end) return false;
    char e = s[i++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t r = 0;
        if (!read_hex4(s.substr(0, end), i, r)) return false;
        i += 4;
        if (r >= 0xDC00 && r <= 0xDFFF) return false;  // a low surrogate alone
        if (r >= 0xD800 && r <= 0xDBFF) {
          char32_t low = 0;
          if (s.substr(i, 2) != "\\u" || !read_hex4(s.substr(0, end), i + 2, low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return false;
          i += 6;
          r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
        }
        fuzzcheck::encode_utf8(out, r);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string out = "prefix";  // appending keeps what the buffer held
  json::append_string(out, input);
  FUZZ_CHECK(out.compare(0, 6, "prefix") == 0);
  std::string_view written = std::string_view(out).substr(6);

  std::string decoded;
  FUZZ_CHECK(decode_json_string(written, decoded));
  FUZZ_CHECK(decoded == fuzzcheck::with_replacements(input));

  // Safe inside an HTML script element: no markup characters and no raw line
  // or paragraph separators.
  FUZZ_CHECK(written.find_first_of("<>&") == std::string_view::npos);
  FUZZ_CHECK(written.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(written.find("\xE2\x80\xA9") == std::string_view::npos);

  // The same text as a key and as a value: members come in byte order of
  // their keys, each written exactly as append_string writes it.
  if (input != "b") {
    std::array<json::Member, 2> members{{{"b", input}, {input, true}}};
    std::string object;
    json::append_object(object, members);
    std::string as_value = "\"b\":" + std::string(written);
    std::string as_key = std::string(written) + ":true";
    std::string expected = input < std::string_view("b") ? "{" + as_key + "," + as_value + "}"
                                                         : "{" + as_value + "," + as_key + "}";
    FUZZ_CHECK(object == expected);
  }
  return 0;
}
