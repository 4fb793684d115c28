// The command line on arbitrary argument vectors: the real option set parses
// them without throwing and without disturbing its help text; quoting is
// valid UTF-8 and loses nothing; integer parsing agrees with std::from_chars
// wherever the two grammars overlap.
//
// Input layout: arguments separated by NUL bytes.
#include <charconv>
#include <limits>
#include <vector>

#include "fuzz/check.hpp"
#include "lib/cli/flagset.hpp"

namespace {

using cli::IntError;
using fuzzcheck::hex_value;

cli::FlagSet sidecar_flags() {
  cli::FlagSet flags("zolv-harrowind-sidecar");
  flags.add_string("listen", "127.0.0.1:8794", "loopback health/control address");
  flags.add_int("quic-port", 45678, "reserved native QUIC port");
  flags.add_string("mode", "fallback", "fallback or native");
  return flags;
}

// Reverses cli::quote: the escapes it writes, and raw bytes.
bool unquote(std::string_view q, std::string& out) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return false;
  q = q.substr(1, q.size() - 2);
  for (std::size_t i = 0; i < q.size(); ++i) {
    if (q[i] == '"') return false;
    if (q[i] != '\\') {
      out.push_back(q[i]);
      continue;
    }
    if (++i == q.size()) return false;
    auto hex = [&](std::size_t digits, std::uint32_t& v) {
      if (i + digits >= q.size()) return false;
      v = 0;
      for (std::size_t k = 1; k <= digits; ++k) {
        int d = hex_value(q[i + k]);
        if (d < 0) return false;
        v = v * 16 + static_cast<std::uint32_t>(d);
      }
      i += digits;
      return true;
    };
    std::uint32_t v = 0;
    switch (q[i]) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x':
        if (!hex(2, v)) return false;
        out.push_back(static_cast<char>(v));
        break;
      case 'u':
        if (!hex(4, v)) return false;
        if (v >= 0xD800 && v <= 0xDFFF) return false;
        fuzzcheck::encode_utf8(out, v);
        break;
      case 'U':
        if (!hex(8, v) || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        fuzzcheck::encode_utf8(out, v);
        break;
      default:
        return false;
    }
  }
  return true;
}

void check_quote(std::string_view s) {
  std::string q = cli::quote(s);
  FUZZ_CHECK(fuzzcheck::valid_utf8(q));
  for (char c : q) {
    unsigned char b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b >= 0x20 && b != 0x7f);
  }
  std::string back;
  FUZZ_CHECK(unquote(q, back));
  FUZZ_CHECK(back == s);
}

// The expected result of cli::parse_int64 for text without '_' separators,
// worked out separately with std::from_chars on the digits after sign and
// prefix. The first problem met from left to right is the one reported, so
// overflow inside a run of digits wins over a bad byte after it.
IntError expected_int(std::string_view s, std::int64_t& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return IntError::kSyntax;
  int base = 10;
  if (s[0] == '0') {
    char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : 0;
    base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 8;
    s.remove_prefix(base == 8 && p != 'o' ? 1 : 2);
    if (s.empty()) {  // a lone "0"
      out = 0;
      return IntError::kNone;
    }
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec == std::errc::result_out_of_range) return IntError::kRange;
  if (ec != std::errc() || end != s.data() + s.size()) return IntError::kSyntax;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (magnitude > kLimit || (!negative && magnitude == kLimit)) return IntError::kRange;
  out = negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
  return IntError::kNone;
}

void check_int(std::string_view s) {
  std::int64_t value = 7;
  IntError error = cli::parse_int64(s, value);
  if (error != IntError::kNone) FUZZ_CHECK(value == 7);  // untouched on failure
  if (s.find('_') == std::string_view::npos) {
    std::int64_t expected = 0;
    FUZZ_CHECK(error == expected_int(s, expected));
    if (error == IntError::kNone) FUZZ_CHECK(value == expected);
  } else if (error == IntError::kNone) {
    // Separators never change the value.
    std::string plain;
    for (char c : s) {
      if (c != '_') plain.push_back(c);
    }
    std::int64_t expected = 0;
    FUZZ_CHECK(expected_int(plain, expected) == IntError::kNone && expected == value);
  }
  if (error == IntError::kNone) {
    std::int64_t again = 0;
    FUZZ_CHECK(cli::parse_int64(std::to_string(value), again) == IntError::kNone);
    FUZZ_CHECK(again == value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (;;) {
    std::size_t nul = input.find('\0');
    args.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) break;
    input.remove_prefix(nul + 1);
  }

  static const std::string kUsage = sidecar_flags().usage();
  cli::FlagSet flags = sidecar_flags();
  cli::ParseOutcome outcome = flags.parse(args);
  switch (outcome.kind) {
    case cli::ParseOutcome::Kind::kOk:
    case cli::ParseOutcome::Kind::kHelp:
      FUZZ_CHECK(outcome.message.empty());
      break;
    case cli::ParseOutcome::Kind::kError:
      FUZZ_CHECK(!outcome.message.empty());
      break;
  }
  FUZZ_CHECK(flags.usage() == kUsage);  // help shows defaults, not parsed values
  (void)flags.get_string("listen");
  (void)flags.get_string("mode");
  (void)flags.get_int("quic-port");

  for (const std::string& arg : args) {
    check_quote(arg);
    check_int(arg);
  }
  return 0;
}
