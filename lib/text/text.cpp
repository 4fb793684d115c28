// UTF-8 decoding, white space, simple case folding and printability from small
// hand-kept tables; see text.hpp.
#include "lib/text/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace text {
namespace {

constexpr char32_t kMaxRune = 0x10FFFF;

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// A run of code points that fold by adding the same delta. When `every_other`
// is set only lo, lo+2, lo+4, ... fold; the code points in between are the
// lower-case partners of those and fold to themselves. This shape covers the
// long alternating upper/lower blocks of Latin, Greek and Cyrillic cheaply.
struct FoldRange {
  char32_t lo;
  char32_t hi;
  std::int32_t delta;
  bool every_other;
};

constexpr FoldRange all(char32_t lo, char32_t hi, std::int32_t delta) {
  return {lo, hi, delta, false};
}
constexpr FoldRange alt(char32_t lo, char32_t hi) { return {lo, hi, 1, true}; }
constexpr FoldRange to(char32_t from, char32_t target) {
  return {from, from, static_cast<std::int32_t>(target) - static_cast<std::int32_t>(from), false};
}

// Simple case folding (CaseFolding.txt statuses C and S) for the scripts named
// in text.hpp, sorted by `lo` with no overlaps so that a binary search finds the
// only candidate range. Full foldings (status F, e.g. U+00DF to "ss") and the
// Turkic ones (status T, U+0130 and U+0131) are deliberately absent: they are
// not one-to-one rune mappings.
constexpr auto kFolds = std::to_array<FoldRange>({
    all(0x0041, 0x005A, 32),
    to(0x00B5, 0x03BC),  // MICRO SIGN folds to Greek mu
    all(0x00C0, 0x00D6, 32),
    all(0x00D8, 0x00DE, 32),
    alt(0x0100, 0x012E),
    alt(0x0132, 0x0136),
    alt(0x0139, 0x0147),
    alt(0x014A, 0x0176),
    to(0x0178, 0x00FF),
    alt(0x0179, 0x017D),
    to(0x017F, 0x0073),  // LONG S folds to s
    to(0x0181, 0x0253),
    alt(0x0182, 0x0184),
    to(0x0186, 0x0254),
    alt(0x0187, 0x0187),
    all(0x0189, 0x018A, 0x0256 - 0x0189),
    alt(0x018B, 0x018B),
    to(0x018E, 0x01DD),
    to(0x018F, 0x0259),
    to(0x0190, 0x025B),
    alt(0x0191, 0x0191),
    to(0x0193, 0x0260),
    to(0x0194, 0x0263),
    to(0x0196, 0x0269),
    to(0x0197, 0x0268),
    alt(0x0198, 0x0198),
    to(0x019C, 0x026F),
    to(0x019D, 0x0272),
    to(0x019F, 0x0275),
    alt(0x01A0, 0x01A4),
    to(0x01A6, 0x0280),
    alt(0x01A7, 0x01A7),
    to(0x01A9, 0x0283),
    alt(0x01AC, 0x01AC),
    to(0x01AE, 0x0288),
    alt(0x01AF, 0x01AF),
    all(0x01B1, 0x01B2, 0x028A - 0x01B1),
    alt(0x01B3, 0x01B5),
    to(0x01B7, 0x0292),
    alt(0x01B8, 0x01B8),
    alt(0x01BC, 0x01BC),
    to(0x01C4, 0x01C6),  // DŽ and its title-case form Dž both fold to dž
    to(0x01C5, 0x01C6),
    to(0x01C7, 0x01C9),
    to(0x01C8, 0x01C9),
    to(0x01CA, 0x01CC),
    alt(0x01CB, 0x01DB),
    alt(0x01DE, 0x01EE),
    to(0x01F1, 0x01F3),
    alt(0x01F2, 0x01F4),
    to(0x01F6, 0x0195),
    to(0x01F7, 0x01BF),
    alt(0x01F8, 0x021E),
    to(0x0220, 0x019E),
    alt(0x0222, 0x0232),
    to(0x023A, 0x2C65),
    alt(0x023B, 0x023B),
    to(0x023D, 0x019A),
    to(0x023E, 0x2C66),
    alt(0x0241, 0x0241),
    to(0x0243, 0x0180),
    to(0x0244, 0x0289),
    to(0x0245, 0x028C),
    alt(0x0246, 0x024E),
    to(0x0345, 0x03B9),  // COMBINING GREEK YPOGEGRAMMENI folds to iota
    alt(0x0370, 0x0372),
    alt(0x0376, 0x0376),
    to(0x037F, 0x03F3),
    to(0x0386, 0x03AC),
    all(0x0388, 0x038A, 0x03AD - 0x0388),
    to(0x038C, 0x03CC),
    all(0x038E, 0x038F, 0x03CD - 0x038E),
    all(0x0391, 0x03A1, 32),
    all(0x03A3, 0x03AB, 32),
    to(0x03C2, 0x03C3),  // final sigma folds to sigma
    to(0x03CF, 0x03D7),
    to(0x03D0, 0x03B2),
    to(0x03D1, 0x03B8),
    to(0x03D5, 0x03C6),
    to(0x03D6, 0x03C0),
    alt(0x03D8, 0x03EE),
    to(0x03F0, 0x03BA),
    to(0x03F1, 0x03C1),
    to(0x03F4, 0x03B8),
    to(0x03F5, 0x03B5),
    alt(0x03F7, 0x03F7),
    to(0x03F9, 0x03F2),
    alt(0x03FA, 0x03FA),
    all(0x03FD, 0x03FF, 0x037B - 0x03FD),
    all(0x0400, 0x040F, 80),
    all(0x0410, 0x042F, 32),
    alt(0x0460, 0x0480),
    alt(0x048A, 0x04BE),
    to(0x04C0, 0x04CF),
    alt(0x04C1, 0x04CD),
    alt(0x04D0, 0x052E),
    all(0x0531, 0x0556, 48),
    all(0x10A0, 0x10C5, 0x2D00 - 0x10A0),
    all(0x10C7, 0x10C7, 0x2D00 - 0x10A0),
    all(0x10CD, 0x10CD, 0x2D00 - 0x10A0),
    all(0x13F8, 0x13FD, -8),  // Cherokee small letters fold to the capitals
    // Historic Cyrillic letter variants fold to the ordinary letters.
    to(0x1C80, 0x0432),
    to(0x1C81, 0x0434),
    to(0x1C82, 0x043E),
    to(0x1C83, 0x0441),
    to(0x1C84, 0x0442),
    to(0x1C85, 0x0442),
    to(0x1C86, 0x044A),
    to(0x1C87, 0x0463),
    to(0x1C88, 0xA64B),
    // Georgian Mtavruli capitals fold to Mkhedruli.
    all(0x1C90, 0x1CBA, 0x10D0 - 0x1C90),
    all(0x1CBD, 0x1CBF, 0x10D0 - 0x1C90),
    alt(0x1E00, 0x1E94),
    to(0x1E9B, 0x1E61),
    to(0x1E9E, 0x00DF),  // capital sharp s folds to ß
    alt(0x1EA0, 0x1EFE),
    all(0x1F08, 0x1F0F, -8),
    all(0x1F18, 0x1F1D, -8),
    all(0x1F28, 0x1F2F, -8),
    all(0x1F38, 0x1F3F, -8),
    all(0x1F48, 0x1F4D, -8),
    {0x1F59, 0x1F5F, -8, true},
    all(0x1F68, 0x1F6F, -8),
    all(0x1F88, 0x1F8F, -8),
    all(0x1F98, 0x1F9F, -8),
    all(0x1FA8, 0x1FAF, -8),
    all(0x1FB8, 0x1FB9, -8),
    all(0x1FBA, 0x1FBB, 0x1F70 - 0x1FBA),
    to(0x1FBC, 0x1FB3),
    to(0x1FBE, 0x03B9),
    all(0x1FC8, 0x1FCB, 0x1F72 - 0x1FC8),
    to(0x1FCC, 0x1FC3),
    all(0x1FD8, 0x1FD9, -8),
    all(0x1FDA, 0x1FDB, 0x1F76 - 0x1FDA),
    all(0x1FE8, 0x1FE9, -8),
    all(0x1FEA, 0x1FEB, 0x1F7A - 0x1FEA),
    to(0x1FEC, 0x1FE5),
    all(0x1FF8, 0x1FF9, 0x1F78 - 0x1FF8),
    all(0x1FFA, 0x1FFB, 0x1F7C - 0x1FFA),
    to(0x1FFC, 0x1FF3),
    to(0x2126, 0x03C9),  // OHM SIGN folds to omega
    to(0x212A, 0x006B),  // KELVIN SIGN folds to k
    to(0x212B, 0x00E5),  // ANGSTROM SIGN folds to å
    to(0x2132, 0x214E),
    all(0x2160, 0x216F, 16),
    alt(0x2183, 0x2183),
    all(0x24B6, 0x24CF, 26),
    all(0x2C00, 0x2C2F, 48),
    alt(0x2C60, 0x2C60),
    to(0x2C62, 0x026B),
    to(0x2C63, 0x1D7D),
    to(0x2C64, 0x027D),
    alt(0x2C67, 0x2C6B),
    to(0x2C6D, 0x0251),
    to(0x2C6E, 0x0271),
    to(0x2C6F, 0x0250),
    to(0x2C70, 0x0252),
    alt(0x2C72, 0x2C72),
    alt(0x2C75, 0x2C75),
    all(0x2C7E, 0x2C7F, 0x023F - 0x2C7E),
    alt(0x2C80, 0x2CE2),
    alt(0x2CEB, 0x2CED),
    alt(0x2CF2, 0x2CF2),
    alt(0xA640, 0xA66C),
    alt(0xA680, 0xA69A),
    alt(0xA722, 0xA72E),
    alt(0xA732, 0xA76E),
    alt(0xA779, 0xA77B),
    to(0xA77D, 0x1D79),
    alt(0xA77E, 0xA786),
    alt(0xA78B, 0xA78B),
    to(0xA78D, 0x0265),
    alt(0xA790, 0xA792),
    alt(0xA796, 0xA7A8),
    to(0xA7AA, 0x0266),
    to(0xA7AB, 0x025C),
    to(0xA7AC, 0x0261),
    to(0xA7AD, 0x026C),
    to(0xA7AE, 0x026A),
    to(0xA7B0, 0x029E),
    to(0xA7B1, 0x0287),
    to(0xA7B2, 0x029D),
    to(0xA7B3, 0xAB53),
    alt(0xA7B4, 0xA7C2),
    to(0xA7C4, 0xA794),
    to(0xA7C5, 0x0282),
    to(0xA7C6, 0x1D8E),
    alt(0xA7C7, 0xA7C9),
    alt(0xA7D0, 0xA7D0),
    alt(0xA7D6, 0xA7D8),
    alt(0xA7F5, 0xA7F5),
    all(0xAB70, 0xABBF, 0x13A0 - 0xAB70),  // Cherokee small letters
    all(0xFF21, 0xFF3A, 32),
    all(0x10400, 0x10427, 40),  // Deseret
    all(0x104B0, 0x104D3, 40),  // Osage
    all(0x10570, 0x1057A, 39),  // Vithkuqi
    all(0x1057C, 0x1058A, 39),
    all(0x1058C, 0x10592, 39),
    all(0x10594, 0x10595, 39),
    all(0x10C80, 0x10CB2, 64),  // Old Hungarian
    all(0x118A0, 0x118BF, 32),  // Warang Citi
    all(0x16E40, 0x16E5F, 32),  // Medefaidrin
    all(0x1E900, 0x1E921, 34),  // Adlam
});

// Inclusive ranges of non-ASCII code points that are not printable, sorted and
// disjoint; is_print decides ASCII itself. Unassigned code points outside these
// ranges count as printable: listing every gap in Unicode would cost far more
// than the rare misjudged quote is worth.
struct RuneRange {
  char32_t lo;
  char32_t hi;
};

constexpr auto kNotPrintable = std::to_array<RuneRange>({
    {0x0080, 0x009F},     // C1 controls
    {0x00A0, 0x00A0},     // NO-BREAK SPACE
    {0x00AD, 0x00AD},     // SOFT HYPHEN
    {0x0378, 0x0379},     // unassigned
    {0x0380, 0x0383},     // unassigned
    {0x038B, 0x038B},     // unassigned
    {0x038D, 0x038D},     // unassigned
    {0x03A2, 0x03A2},     // unassigned
    {0x0530, 0x0530},     // unassigned
    {0x0557, 0x0558},     // unassigned
    {0x058B, 0x058C},     // unassigned
    {0x0590, 0x0590},     // unassigned
    {0x05C8, 0x05CF},     // unassigned
    {0x05EB, 0x05EE},     // unassigned
    {0x05F5, 0x0605},     // unassigned, then Arabic number signs (format)
    {0x061C, 0x061C},     // ARABIC LETTER MARK
    {0x06DD, 0x06DD},     // ARABIC END OF AYAH
    {0x070E, 0x070F},     // unassigned, SYRIAC ABBREVIATION MARK
    {0x1680, 0x1680},     // OGHAM SPACE MARK
    {0x180E, 0x180E},     // MONGOLIAN VOWEL SEPARATOR
    {0x2000, 0x200F},     // spaces, zero-width and directional marks
    {0x2028, 0x202F},     // line/paragraph separators, embeddings, narrow no-break space
    {0x205F, 0x206F},     // medium math space, invisible operators, isolates
    {0x2FE0, 0x2FEF},     // unassigned
    {0x3000, 0x3000},     // IDEOGRAPHIC SPACE
    {0xD800, 0xF8FF},     // surrogates, then the private use area
    {0xFDD0, 0xFDEF},     // noncharacters
    {0xFEFF, 0xFEFF},     // ZERO WIDTH NO-BREAK SPACE
    {0xFFF0, 0xFFFB},     // unassigned, then interlinear annotation controls
    {0xFFFE, 0xFFFF},     // noncharacters
    {0x110BD, 0x110BD},   // KAITHI NUMBER SIGN
    {0x110CD, 0x110CD},   // KAITHI NUMBER SIGN ABOVE
    {0x1BCA0, 0x1BCA3},   // shorthand format controls
    {0x1D173, 0x1D17A},   // musical symbol format controls
    {0x1FFFE, 0x1FFFF},   // noncharacters
    {0x2FA20, 0x2FFFF},   // unassigned, ending in noncharacters
    {0x323B0, 0xDFFFF},   // unassigned planes, noncharacters included
    {0xE0000, 0xE00FF},   // language tags and the unassigned space around them
    {0xE01F0, 0xEFFFF},   // unassigned after the variation selectors
    {0xF0000, 0x10FFFF},  // supplementary private use planes
});

// Both tables rely on binary search, so their order is checked at compile time.
template <typename Range, std::size_t N>
constexpr bool sorted_and_disjoint(const std::array<Range, N>& ranges) {
  for (std::size_t i = 0; i < N; ++i) {
    if (ranges[i].lo > ranges[i].hi) return false;
    if (i > 0 && ranges[i - 1].hi >= ranges[i].lo) return false;
  }
  return true;
}
static_assert(sorted_and_disjoint(kFolds));
static_assert(sorted_and_disjoint(kNotPrintable));

// Returns the last range whose lo is <= r, or nullptr; the caller checks hi.
template <typename Range, std::size_t N>
const Range* find_range(const std::array<Range, N>& ranges, char32_t r) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), r,
                             [](char32_t value, const Range& range) { return value < range.lo; });
  if (it == ranges.begin()) return nullptr;
  --it;
  return r <= it->hi ? &*it : nullptr;
}

// Decodes the rune that ends at s[end - 1], reporting invalid bytes one at a time
// exactly as a forward scan would.
Decoded decode_last_utf8(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  // A rune is at most four bytes, so look back over at most three continuations.
  const std::size_t limit = end >= 4 ? end - 4 : 0;
  while (start > limit && is_continuation(static_cast<unsigned char>(s[start]))) --start;
  const Decoded d = decode_utf8(s.substr(0, end), start);
  if (d.valid && start + d.size == end) return d;
  return {kReplacement, 1, false};
}

}  // namespace

Decoded decode_utf8(std::string_view s, std::size_t i) {
  constexpr Decoded kInvalid{kReplacement, 1, false};
  if (i >= s.size()) return {kReplacement, 0, false};
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t size = 0;
  char32_t rune = 0;
  // The first continuation byte has a narrower range for some lead bytes; this
  // is what rejects overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (s.size() - i < size) return kInvalid;
  for (std::size_t k = 1; k < size; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : !is_continuation(b)) return kInvalid;
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, size, true};
}

void append_utf8(std::string& out, char32_t rune) {
  if (rune > kMaxRune || (rune >= 0xD800 && rune <= 0xDFFF)) rune = kReplacement;
  if (rune < 0x80) {
    out.push_back(static_cast<char>(rune));
  } else if (rune < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (rune >> 6)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else if (rune < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (rune >> 12)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (rune >> 18)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((rune >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (rune & 0x3F)));
  }
}

bool is_space(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trim_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decode_utf8(s, begin);
    if (!d.valid || !is_space(d.rune)) break;
    begin += d.size;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const Decoded d = decode_last_utf8(s.substr(begin), end - begin);
    if (!d.valid || !is_space(d.rune)) break;
    end -= d.size;
  }
  return s.substr(begin, end - begin);
}

char32_t simple_fold(char32_t r) {
  const FoldRange* range = find_range(kFolds, r);
  if (range == nullptr) return r;
  if (range->every_other && (r - range->lo) % 2 != 0) return r;
  return static_cast<char32_t>(static_cast<std::int32_t>(r) + range->delta);
}

bool equal_fold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const Decoded da = decode_utf8(a, i);
    const Decoded db = decode_utf8(b, j);
    if (!da.valid || !db.valid) {
      // An invalid byte decodes to U+FFFD, but must not match a real U+FFFD or
      // a different invalid byte.
      if (da.valid != db.valid || a[i] != b[j]) return false;
    } else if (da.rune != db.rune && simple_fold(da.rune) != simple_fold(db.rune)) {
      return false;
    }
    i += da.size;
    j += db.size;
  }
  return i == a.size() && j == b.size();
}

bool is_print(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > kMaxRune) return false;
  return find_range(kNotPrintable, r) == nullptr;
}

}  // namespace text
