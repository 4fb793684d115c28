// UTF-8 decoding and encoding, Unicode white space, simple case folding and
// printability, the small subset of Unicode the sidecar needs for reading
// command-line values and quoting them back in messages; and the decimal and
// hexadecimal digits of unsigned integers, appended without allocating a
// temporary, without the locale and without a format string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// U+FFFD REPLACEMENT CHARACTER, the rune reported for bytes that are not valid UTF-8.
inline constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t rune;
  std::size_t size;  // bytes consumed
  bool valid;
};

// Decodes the UTF-8 sequence starting at s[i]. Anything that is not the shortest
// encoding of a scalar value (bad lead byte, truncated sequence, overlong form,
// surrogate, above U+10FFFF) yields {kReplacement, 1, false}, so a caller that
// advances by `size` resynchronises on the very next byte. With i >= s.size()
// the result is {kReplacement, 0, false}.
Decoded decode_utf8(std::string_view s, std::size_t i);

// Appends the UTF-8 encoding of `rune`; surrogates and values above U+10FFFF
// cannot be encoded and are written as U+FFFD instead.
void append_utf8(std::string& out, char32_t rune);

// Unicode White_Space property.
bool is_space(char32_t r);

// Strips leading and trailing white-space runes. A byte that is not valid UTF-8
// is not white space, so it stops the trimming on its side.
std::string_view trim_space(std::string_view s);

// The simple case folding of r (CaseFolding.txt statuses C and S), or r itself
// when it has none. Two runes are equal ignoring case exactly when their folds
// are equal. The table covers the cased scripts of Unicode 14; letters added
// later fold to themselves.
char32_t simple_fold(char32_t r);

// Case-insensitive equality under simple case folding, compared rune by rune.
// A byte that is not valid UTF-8 only equals the same invalid byte.
bool equal_fold(std::string_view a, std::string_view b);

// Whether r is a graphic rune: letters, marks, numbers, punctuation, symbols and
// U+0020 SPACE. Controls, other spaces, line and paragraph separators, format
// characters, surrogates, private use, noncharacters and the listed unassigned
// ranges are not.
bool is_print(char32_t r);

// The digits of `value` in base kBase (10 or 16, the letters taken from
// `alphabet`), written at the end of `buf`; the view points into it. A
// constant base lets the compiler divide by multiplying.
template <unsigned kBase>
inline std::string_view digits_of(std::uint64_t value, char (&buf)[20],
                                  const char* alphabet = "0123456789abcdef") {
  std::size_t start = sizeof buf;  // 18446744073709551615 has 20 digits
  do {
    buf[--start] = alphabet[value % kBase];
    value /= kBase;
  } while (value > 0);
  return {buf + start, sizeof buf - start};
}

// Appends `value` in decimal, zero-padded to at least `min_digits` digits
// (a longer number keeps all its digits). Inline: reply heads use it per
// request.
inline void append_decimal(std::string& out, std::uint64_t value, std::size_t min_digits = 1) {
  char buf[20];
  const std::string_view digits = digits_of<10>(value, buf);
  if (digits.size() < min_digits) out.append(min_digits - digits.size(), '0');
  out.append(digits);
}

enum class HexCase { kLower, kUpper };

// Appends `value` in hexadecimal, zero-padded to at least `min_digits`
// digits, with the letters a-f in the given case.
inline void append_hex(std::string& out, std::uint64_t value, std::size_t min_digits = 1,
                       HexCase letters = HexCase::kLower) {
  char buf[20];
  const std::string_view digits = digits_of<16>(
      value, buf, letters == HexCase::kLower ? "0123456789abcdef" : "0123456789ABCDEF");
  if (digits.size() < min_digits) out.append(min_digits - digits.size(), '0');
  out.append(digits);
}

}  // namespace text
