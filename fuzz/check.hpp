// Shared by the fuzz targets: a property check that stops the run with a
// readable message (libFuzzer then saves the input), and an independent
// reading of UTF-8 well-formedness (Unicode table 3-7) to judge the
// sidecar's own text code against.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: property violated: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

namespace fuzzcheck {

// An input to feed whole and in pieces: up to eight cut points drawn from
// the front of the fuzz data, then the input itself; the cuts are sorted and
// lie within the input.
struct SplitInput {
  std::string bytes;
  std::vector<std::size_t> cuts;
};

inline SplitInput consume_split_input(FuzzedDataProvider& provider) {
  SplitInput in;
  int cut_count = provider.ConsumeIntegralInRange<int>(0, 8);
  for (int i = 0; i < cut_count; ++i) in.cuts.push_back(provider.ConsumeIntegral<std::uint16_t>());
  in.bytes = provider.ConsumeRemainingBytesAsString();
  for (std::size_t& cut : in.cuts) cut %= in.bytes.size() + 1;
  std::sort(in.cuts.begin(), in.cuts.end());
  return in;
}

inline bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the
// bytes there are not one.
inline std::size_t well_formed_length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> int {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : -1;
  };
  auto cont = [&](std::size_t k, unsigned char lo, unsigned char hi) {
    int b = at(k);
    return b >= 0 && in(static_cast<unsigned char>(b), lo, hi);
  };
  int b0 = at(0);
  if (b0 < 0) return 0;
  if (b0 <= 0x7F) return 1;
  if (in(b0, 0xC2, 0xDF)) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (in(b0, 0xE1, 0xEC) || in(b0, 0xEE, 0xEF))
    return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (b0 == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (in(b0, 0xF1, 0xF3))
    return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = well_formed_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// `s` with each byte that is not part of a well-formed sequence replaced by
// U+FFFD, the way the sidecar's encoders report invalid input.
inline std::string with_replacements(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = well_formed_length(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// UTF-8 encoding of a scalar value.
inline void encode_utf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace fuzzcheck
