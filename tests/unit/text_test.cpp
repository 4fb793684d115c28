// Tests for the UTF-8, white-space, case-folding and printability helpers, and
// for the decimal and hexadecimal digits.
#include "lib/text/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tests/unit/escaped.hpp"

namespace {

using text::Decoded;
using text::kReplacement;

using test_support::escaped;

// gtest cannot stream a char32_t, so failures name runes as U+XXXX.
std::string code_point(char32_t r) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "U+%04X", static_cast<unsigned>(r));
  return buffer;
}

std::string encoded(char32_t rune) {
  std::string out;
  text::append_utf8(out, rune);
  return out;
}

std::size_t expected_length(char32_t rune) {
  if (rune < 0x80) return 1;
  if (rune < 0x800) return 2;
  if (rune < 0x10000) return 3;
  return 4;
}

TEST(Utf8Test, EveryScalarValueRoundTrips) {
  for (char32_t rune = 0; rune <= 0x10FFFF; ++rune) {
    if (rune == 0xD800) rune = 0xE000;  // surrogates are not scalar values
    const std::string bytes = encoded(rune);
    ASSERT_EQ(bytes.size(), expected_length(rune)) << code_point(rune);
    const Decoded d = text::decode_utf8(bytes, 0);
    ASSERT_TRUE(d.valid) << code_point(rune);
    ASSERT_EQ(d.rune, rune);
    ASSERT_EQ(d.size, bytes.size());
  }
}

TEST(Utf8Test, EncodesKnownBytes) {
  EXPECT_EQ(encoded(U'A'), "A");
  EXPECT_EQ(encoded(0xE9), "\xC3\xA9");
  EXPECT_EQ(encoded(0x20AC), "\xE2\x82\xAC");
  EXPECT_EQ(encoded(0x10FFFF), "\xF4\x8F\xBF\xBF");
}

TEST(Utf8Test, UnencodableRunesBecomeReplacement) {
  const std::string replacement = "\xEF\xBF\xBD";
  EXPECT_EQ(encoded(0xD800), replacement);
  EXPECT_EQ(encoded(0xDFFF), replacement);
  EXPECT_EQ(encoded(0x110000), replacement);
  EXPECT_EQ(encoded(0xFFFFFFFF), replacement);
}

TEST(Utf8Test, DecodesBoundaryForms) {
  struct Case {
    std::string_view bytes;
    char32_t rune;
  };
  const std::vector<Case> cases = {
      {"\x7F", 0x7F},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},
      {"\xEF\xBF\xBD", 0xFFFD},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escaped(c.bytes));
    const Decoded d = text::decode_utf8(c.bytes, 0);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.bytes.size());
  }
}

TEST(Utf8Test, InvalidInputConsumesExactlyOneByte) {
  const std::vector<std::string_view> cases = {
      "\x80",              // stray continuation
      "\xBF",              //
      "\xC0\x80",          // overlong NUL
      "\xC1\xBF",          // overlong U+007F
      "\xE0\x80\x80",      // overlong
      "\xE0\x9F\xBF",      // overlong U+07FF
      "\xED\xA0\x80",      // U+D800
      "\xED\xBF\xBF",      // U+DFFF
      "\xF0\x8F\xBF\xBF",  // overlong U+FFFF
      "\xF4\x90\x80\x80",  // U+110000
      "\xF5\x80\x80\x80",  // lead byte past the Unicode range
      "\xF8\x88\x80\x80\x80",
      "\xFE",
      "\xFF",
      "\xC3",              // truncated
      "\xE2\x82",          // truncated
      "\xF0\x9F\x98",      // truncated
      "\xC3\x28",          // continuation expected
      "\xE2\x28\xA1",      //
      "\xE2\x82\x28",      //
      "\xF0\x9F\x98\x28",  //
  };
  for (const std::string_view bytes : cases) {
    SCOPED_TRACE(escaped(bytes));
    const Decoded d = text::decode_utf8(bytes, 0);
    EXPECT_FALSE(d.valid);
    EXPECT_EQ(d.rune, kReplacement);
    EXPECT_EQ(d.size, 1u);
  }
}

TEST(Utf8Test, DecodesAtOffsetAndStopsAtEnd) {
  const std::string_view s = "a\xC3\xA9\xE2\x82";
  EXPECT_EQ(text::decode_utf8(s, 1).rune, 0xE9u);
  EXPECT_EQ(text::decode_utf8(s, 1).size, 2u);
  // The truncated sequence at the end must not read past the view.
  EXPECT_FALSE(text::decode_utf8(s, 3).valid);
  EXPECT_FALSE(text::decode_utf8(s.substr(0, 2), 1).valid);
  const Decoded past_end = text::decode_utf8(s, s.size());
  EXPECT_FALSE(past_end.valid);
  EXPECT_EQ(past_end.size, 0u);
}

TEST(SpaceTest, WhiteSpaceProperty) {
  const std::vector<char32_t> spaces = {'\t',   '\n',   '\v',   '\f',   '\r',   ' ',
                                        0x85,   0xA0,   0x1680, 0x2000, 0x2005, 0x200A,
                                        0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (const char32_t r : spaces) EXPECT_TRUE(text::is_space(r)) << code_point(r);
  // Look-alikes that are not White_Space: zero-width characters, the Mongolian
  // vowel separator (dropped from White_Space in Unicode 6.3), ASCII separators.
  const std::vector<char32_t> others = {0x00,   0x08,   0x0E,   0x1C,   0x1F,
                                        0x7F,   0x84,   0x86,   0x180E, 0x1FFF,
                                        0x200B, 0x2060, 0xFEFF, 'a',    kReplacement};
  for (const char32_t r : others) EXPECT_FALSE(text::is_space(r)) << code_point(r);
}

TEST(TrimSpaceTest, StripsUnicodeSpaceAndStopsAtInvalidBytes) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xC2\xA0\xE3\x80\x80", ""},
      {"native", "native"},
      {" native\n", "native"},
      {"\xC2\xA0native\xE3\x80\x80", "native"},      // U+00A0 ... U+3000
      {"\xC2\x85native\xC2\x85", "native"},          // U+0085 NEXT LINE
      {"\xE2\x80\xA8 a b \xE2\x80\x89", "a b"},      // inner spaces stay
      {"\xE2\x80\x8Bnative", "\xE2\x80\x8Bnative"},  // U+200B is not space
      {"\xFF native ", "\xFF native"},               // invalid byte stops the front
      {" native \xFF", "native \xFF"},               // and the back
      {" \x80\xE3\x80\x80", "\x80"},                 // U+3000 after a stray byte
      {"a\xE3\x80", "a\xE3\x80"},                    // truncated U+3000 is not space
      {"a\xE3\x80\x80\x80", "a\xE3\x80\x80\x80"},    // U+3000 plus a stray continuation
      {"a \xA0", "a \xA0"},                          // lone continuation of U+00A0
      {"\x80\x80\x80\x80\x80 ", "\x80\x80\x80\x80\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escaped(c.in));
    EXPECT_EQ(escaped(text::trim_space(c.in)), escaped(c.want));
  }
}

TEST(TrimSpaceTest, ReturnsAViewIntoTheInput) {
  const std::string_view s = "  word  ";
  const std::string_view trimmed = text::trim_space(s);
  EXPECT_EQ(trimmed.data(), s.data() + 2);
  EXPECT_EQ(trimmed.size(), 4u);
}

TEST(FoldTest, EqualFold) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool want;
  };
  const std::vector<Case> cases = {
      {"NaTiVe", "native", true},
      {"NATIVE", "native", true},
      {"native", "native", true},
      {"", "", true},
      {"native", "nativ", false},
      {"nativ", "native", false},
      {"native", "", false},
      {"nat\xC4\xB1ve", "native", false},  // dotless ı U+0131
      {"NAT\xC4\xB0VE", "native", false},  // dotted İ U+0130
      {"NAT\xC4\xB0VE", "NATIVE", false},
      {"n\xD0\xB0tive", "native", false},  // Cyrillic а
      {"nativ\xD0\xB5", "native", false},  // Cyrillic е
      {"nat\xD1\x96ve", "native", false},  // Cyrillic і
      {"\xCE\xBD", "v", false},            // Greek ν
      {"\xEF\xBD\x8E\xEF\xBD\x81\xEF\xBD\x94\xEF\xBD\x89\xEF\xBD\x96\xEF\xBD\x85", "native",
       false},  // fullwidth ｎａｔｉｖｅ
      {"\xEF\xBC\xAE\xEF\xBC\xA1", "\xEF\xBD\x8E\xEF\xBD\x81", true},  // ＮＡ and ｎａ
      {"\xE2\x84\xAA"
       "elvin",
       "KELVIN", true},  // KELVIN SIGN
      {"\xC5\xBF"
       "um",
       "SUM", true},                       // LONG S
      {"\xE2\x84\xAB", "\xC3\x85", true},  // ANGSTROM SIGN and Å
      {"\xE2\x84\xAB", "\xC3\xA5", true},
      {"\xC2\xB5", "\xCE\x9C", true},                  // MICRO SIGN and Greek capital mu
      {"\xE1\xBA\x9E", "\xC3\x9F", true},              // ẞ and ß
      {"\xC3\x9F", "ss", false},                       // full folding is not applied
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82", true},  // ΣΣ and σς
      {"\xD0\x9F\xD0\xA0\xD0\x98", "\xD0\xBF\xD1\x80\xD0\xB8", true},  // ПРИ and при
      {"\xD0\x81", "\xD1\x91", true},                                  // Ё and ё
      {"\xD4\xB1", "\xD5\xA1", true},                                  // Armenian Ա and ա
      {"\xC7\x84", "\xC7\x85", true},                                  // Ǆ and ǅ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},                  // Deseret
      {"\xFF", "\xFF", true},
      {"a\xFF", "A\xFF", true},
      {"\xFF", "\xFE", false},
      {"\xFF", "\xEF\xBF\xBD", false},  // an invalid byte is not a real U+FFFD
      {"\xEF\xBF\xBD", "\xFF", false},
      {"\xC3", "\xC3\xA9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(escaped(c.a) + " vs " + escaped(c.b));
    EXPECT_EQ(text::equal_fold(c.a, c.b), c.want);
    EXPECT_EQ(text::equal_fold(c.b, c.a), c.want);
  }
}

TEST(FoldTest, AlternatingBlocksFoldOnlyTheCapitals) {
  EXPECT_EQ(text::simple_fold(0x0100), 0x0101u);  // Ā
  EXPECT_EQ(text::simple_fold(0x0101), 0x0101u);
  EXPECT_EQ(text::simple_fold(0x0139), 0x013Au);  // odd-aligned block
  EXPECT_EQ(text::simple_fold(0x013A), 0x013Au);
  EXPECT_EQ(text::simple_fold(0x0178), 0x00FFu);  // Ÿ sits outside its block
  EXPECT_EQ(text::simple_fold(0x04C0), 0x04CFu);
  EXPECT_EQ(text::simple_fold(0x052E), 0x052Fu);
  EXPECT_EQ(text::simple_fold(0x1F59), 0x1F51u);
  EXPECT_EQ(text::simple_fold(0x1F5A), 0x1F5Au);
}

// Whole-table properties: a fault anywhere in the folding data shows up here
// even for code points no other test names.
TEST(FoldTest, FoldingIsStableAndOnlyKelvinAndLongSReachAscii) {
  for (char32_t r = 0; r <= 0x10FFFF; ++r) {
    const char32_t folded = text::simple_fold(r);
    ASSERT_EQ(text::simple_fold(folded), folded) << code_point(r);
    if (r >= 0x80 && folded < 0x80) {
      EXPECT_TRUE(r == 0x212A || r == 0x017F) << code_point(r);
    }
  }
  for (char32_t r = 'A'; r <= 'Z'; ++r) EXPECT_EQ(text::simple_fold(r), r + 32);
  EXPECT_EQ(text::simple_fold(0x0130), 0x0130u);
  EXPECT_EQ(text::simple_fold(0x0131), 0x0131u);
  EXPECT_EQ(text::simple_fold(0x110000), 0x110000u);
}

TEST(PrintTest, GraphicRunesAndAsciiSpaceArePrintable) {
  const std::vector<char32_t> printable = {
      ' ',     '!',     'a',     '~',     0xA1,    0xE9,    0x0300,  0x037A,  0x0384,
      0x05EF,  0x0606,  0x180D,  0x180F,  0x2027,  0x2030,  0x205E,  0x2070,  0x2FF0,
      0x3001,  0xF900,  0xFDCF,  0xFDF0,  0xFFFC,  0xFFFD,  0x110BC, 0x110BE, 0x1BC9F,
      0x1D172, 0x1D17B, 0x1F600, 0x20000, 0x2FA1D, 0xE0100, 0xE01EF,
  };
  for (const char32_t r : printable) EXPECT_TRUE(text::is_print(r)) << code_point(r);
}

TEST(PrintTest, ControlsSpacesFormatAndReservedAreNot) {
  const std::vector<char32_t> not_printable = {
      0x00,    0x09,    0x1F,    0x7F,    0x80,    0x85,    0x9F,    0xA0,     0xAD,     0x0378,
      0x0383,  0x038B,  0x03A2,  0x0530,  0x0600,  0x0605,  0x061C,  0x06DD,   0x070F,   0x1680,
      0x180E,  0x2000,  0x200A,  0x200B,  0x200F,  0x2028,  0x2029,  0x202A,   0x202E,   0x202F,
      0x205F,  0x2060,  0x2064,  0x2066,  0x206F,  0x2FE0,  0x3000,  0xD800,   0xDFFF,   0xE000,
      0xF8FF,  0xFDD0,  0xFDEF,  0xFEFF,  0xFFF9,  0xFFFB,  0xFFFE,  0xFFFF,   0x110BD,  0x1BCA0,
      0x1BCA3, 0x1D173, 0x1D17A, 0x1FFFE, 0x1FFFF, 0x2FA20, 0x2FFFF, 0x3FFFE,  0x323B0,  0xDFFFF,
      0xE0001, 0xE0020, 0xE007F, 0xE01F0, 0xEFFFF, 0xF0000, 0xFFFFD, 0x10FFFF, 0x110000, 0xFFFFFFFF,
  };
  for (const char32_t r : not_printable) EXPECT_FALSE(text::is_print(r)) << code_point(r);
}

// Each case appends to "x" so that a helper that overwrites or drops what was
// there shows.
TEST(DigitsTest, DecimalWithPadding) {
  struct Case {
    std::uint64_t value;
    std::size_t min_digits;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {0, 1, "x0"},
      {9, 1, "x9"},
      {10, 1, "x10"},
      {1234567890, 1, "x1234567890"},
      {UINT64_MAX, 1, "x18446744073709551615"},
      {0, 0, "x0"},  // zero still has its digit
      {7, 2, "x07"},
      {7, 4, "x0007"},
      {12345, 4, "x12345"},  // wider than the padding: all digits kept
      {UINT64_MAX, 22, "x0018446744073709551615"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    text::append_decimal(out, c.value, c.min_digits);
    EXPECT_EQ(out, c.want) << c.value << " padded to " << c.min_digits;
  }
}

TEST(DigitsTest, HexWithPaddingInEitherCase) {
  struct Case {
    std::uint64_t value;
    std::size_t min_digits;
    text::HexCase letters;
    std::string_view want;
  };
  using text::HexCase;
  const std::vector<Case> cases = {
      {0, 1, HexCase::kLower, "x0"},
      {9, 1, HexCase::kLower, "x9"},
      {10, 1, HexCase::kLower, "xa"},
      {10, 1, HexCase::kUpper, "xA"},
      {0xabcdef, 1, HexCase::kLower, "xabcdef"},
      {0xabcdef, 1, HexCase::kUpper, "xABCDEF"},
      {UINT64_MAX, 1, HexCase::kLower, "xffffffffffffffff"},
      {0x1f, 2, HexCase::kLower, "x1f"},
      {0x0a, 2, HexCase::kUpper, "x0A"},  // a percent escape
      {0x7f, 4, HexCase::kLower, "x007f"},
      {0x10ffff, 8, HexCase::kLower, "x0010ffff"},
      {0x1234, 2, HexCase::kLower, "x1234"},  // wider than the padding
  };
  for (const Case& c : cases) {
    std::string out = "x";
    text::append_hex(out, c.value, c.min_digits, c.letters);
    EXPECT_EQ(out, c.want) << c.value << " padded to " << c.min_digits;
  }
}

}  // namespace
