// The UTF-8 helpers on arbitrary bytes: decoding agrees with an independent
// reading of well-formedness and re-encodes to the same bytes; trimming only
// removes white space and is idempotent; equal_fold is reflexive, symmetric
// and treats a string and its simple case fold as equal.
//
// Input layout: the first byte picks where the rest is cut into the two
// strings compared with equal_fold; the first four bytes also give a rune.
#include <cstring>

#include "fuzz/check.hpp"
#include "lib/text/text.hpp"

namespace {

constexpr char32_t kMaxRune = 0x10FFFF;

bool is_scalar(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

void check_decode(std::string_view s) {
  std::string reencoded;
  for (std::size_t i = 0; i < s.size();) {
    text::Decoded d = text::decode_utf8(s, i);
    std::size_t expected = fuzzcheck::well_formed_length(s, i);
    FUZZ_CHECK(d.valid == (expected != 0));
    if (!d.valid) {
      FUZZ_CHECK(d.size == 1 && d.rune == text::kReplacement);
    } else {
      FUZZ_CHECK(d.size == expected);
      std::string one;
      text::append_utf8(one, d.rune);
      FUZZ_CHECK(one == s.substr(i, d.size));
    }
    text::append_utf8(reencoded, d.rune);
    i += d.size;
  }
  FUZZ_CHECK(reencoded == fuzzcheck::with_replacements(s));
  FUZZ_CHECK(text::decode_utf8(s, s.size()).size == 0);
}

void check_rune(char32_t r) {
  std::string encoded;
  text::append_utf8(encoded, r);
  text::Decoded d = text::decode_utf8(encoded, 0);
  FUZZ_CHECK(d.valid && d.size == encoded.size());
  FUZZ_CHECK(d.rune == (is_scalar(r) ? r : text::kReplacement));

  (void)text::is_print(r);
  if (!is_scalar(r)) return;
  char32_t folded = text::simple_fold(r);
  FUZZ_CHECK(is_scalar(folded));
  FUZZ_CHECK(text::simple_fold(folded) == folded);  // folding is idempotent
}

// True when all of `s` decodes to white-space runes.
bool all_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    text::Decoded d = text::decode_utf8(s, i);
    if (!d.valid || !text::is_space(d.rune)) return false;
    i += d.size;
  }
  return true;
}

void check_trim(std::string_view s) {
  std::string_view t = text::trim_space(s);
  FUZZ_CHECK(t.data() >= s.data() && t.data() + t.size() <= s.data() + s.size());
  std::size_t begin = static_cast<std::size_t>(t.data() - s.data());
  FUZZ_CHECK(all_space(s.substr(0, begin)));
  FUZZ_CHECK(all_space(s.substr(begin + t.size())));
  std::string_view again = text::trim_space(t);
  FUZZ_CHECK(again.data() == t.data() && again.size() == t.size());
  if (!t.empty()) {
    text::Decoded first = text::decode_utf8(t, 0);
    FUZZ_CHECK(!first.valid || !text::is_space(first.rune));
  }
}

std::string fold_all(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    text::Decoded d = text::decode_utf8(s, i);
    if (d.valid) {
      text::append_utf8(out, text::simple_fold(d.rune));
    } else {
      out.push_back(s[i]);
    }
    i += d.size;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_decode(input);
  check_trim(input);
  if (size >= 4) {
    std::uint32_t r = 0;
    std::memcpy(&r, data, 4);
    check_rune(static_cast<char32_t>(r));
    check_rune(static_cast<char32_t>(r % (kMaxRune + 1)));
  }
  if (size == 0) return 0;

  std::string_view rest = input.substr(1);
  std::size_t cut = static_cast<unsigned char>(input[0]) % (rest.size() + 1);
  std::string_view a = rest.substr(0, cut);
  std::string_view b = rest.substr(cut);
  FUZZ_CHECK(text::equal_fold(a, a));
  FUZZ_CHECK(text::equal_fold(a, b) == text::equal_fold(b, a));
  std::string folded = fold_all(a);
  FUZZ_CHECK(text::equal_fold(a, folded));
  FUZZ_CHECK(text::equal_fold(folded, a));
  // Same folds, same answer: a and b compare as their folded forms do.
  FUZZ_CHECK(text::equal_fold(a, b) == text::equal_fold(folded, fold_all(b)));
  return 0;
}
