// Tests for value quoting, integer parsing, option parsing and the usage text.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cli/flagset.hpp"

namespace {

using cli::FlagSet;
using cli::IntError;
using cli::ParseOutcome;
using Kind = ParseOutcome::Kind;

// The range is lopsided: kMin's magnitude is 9223372036854775808, one more than kMax, so each sign
// needs its own limit.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The sidecar's own option set.
FlagSet sidecar_flags() {
  FlagSet flags("zolv-harrowind-sidecar");
  // Added in a different order from the one the usage text lists, so comparing that text also
  // checks the sorting.
  flags.add_string("listen", "127.0.0.1:8794", "loopback health/control address");
  flags.add_int("quic-port", 45678, "reserved native QUIC port");
  flags.add_string("mode", "fallback", "fallback or native");
  return flags;
}

constexpr std::string_view kSidecarUsage =
    "Usage of zolv-harrowind-sidecar:\n"
    "  -listen string\n"
    "    \tloopback health/control address (default \"127.0.0.1:8794\")\n"
    "  -mode string\n"
    "    \tfallback or native (default \"fallback\")\n"
    "  -quic-port int\n"
    "    \treserved native QUIC port (default 45678)\n";

// The brackets keep argument boundaries and empty arguments visible in a failure trace: -mode
// followed by an empty argument becomes [-mode][].
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) out += "[" + arg + "]";
  return out;
}

TEST(QuoteTest, EscapesQuotesControlsInvalidBytesAndUnprintableRunes) {
  struct Case {
    // The NUL row needs an explicit length: a view built from the plain literal would stop at the
    // NUL and be empty.
    std::string_view in;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"native", R"("native")"},
      {"127.0.0.1:8794", R"("127.0.0.1:8794")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\0", 1), R"("\x00")"},
      {"\x01", R"("\x01")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                                       // truncated sequence
      {"\xe2\x82", R"("\xe2\x82")"},                                 // each stray byte escaped
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                         // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")"},                                 // overlong '/'
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                          // a real U+FFFD is printable
      {"\xc3\xa9", "\"\xc3\xa9\""},                                  // é
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // 日本
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // U+1F600
      {"\xc2\x80", R"("\u0080")"},                                   // C1 control
      {"\xc2\x9f", R"("\u009f")"},
      {"\xc2\xa0", R"("\u00a0")"},  // NO-BREAK SPACE
      {"\xc2\xad", R"("\u00ad")"},  // SOFT HYPHEN
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  for (const Case& c : cases) {
    // Traces the expected text because the input may hold control or invalid bytes.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(cli::quote(c.in), c.want);
  }
}

// The prefix picks the base: 0x is 16, 0b is 2, and 0o or a bare leading 0 is 8, so 017 is 1*8 + 7
// = 15 and 08 is a syntax error. An underscore must stand between digits or between a base prefix
// and a digit.
TEST(ParseInt64Test, SignBasePrefixesUnderscoresAndRange) {
  struct Case {
    std::string_view in;
    IntError error;
    std::int64_t value;
  };
  // The limit rows reach 2^63 in several bases. In the long octal row, 1 followed by 21 zeros is
  // 8^21 = 2^63, which fits only because of the minus sign.
  const std::vector<Case> cases = {
      {"0", IntError::kNone, 0},
      {"-0", IntError::kNone, 0},
      {"7", IntError::kNone, 7},
      {"+7", IntError::kNone, 7},
      {"-7", IntError::kNone, -7},
      {"45678", IntError::kNone, 45678},
      {"017", IntError::kNone, 15},
      {"0o17", IntError::kNone, 15},
      {"0O17", IntError::kNone, 15},
      {"0b101", IntError::kNone, 5},
      {"0B101", IntError::kNone, 5},
      {"0x10", IntError::kNone, 16},
      {"0XfF", IntError::kNone, 255},
      {"-0x10", IntError::kNone, -16},
      {"+0b1", IntError::kNone, 1},
      {"00", IntError::kNone, 0},
      {"1_000", IntError::kNone, 1000},
      {"0_7", IntError::kNone, 7},
      {"0x_1F", IntError::kNone, 31},
      {"0b_1_0", IntError::kNone, 2},
      {"-1_2", IntError::kNone, -12},
      {"9223372036854775807", IntError::kNone, kMax},
      {"-9223372036854775808", IntError::kNone, kMin},
      {"0x7fffffffffffffff", IntError::kNone, kMax},
      {"-0x8000000000000000", IntError::kNone, kMin},
      {"-01000000000000000000000", IntError::kNone, kMin},
      {"9223372036854775808", IntError::kRange, 0},
      {"-9223372036854775809", IntError::kRange, 0},
      {"0x8000000000000000", IntError::kRange, 0},
      {"18446744073709551615", IntError::kRange, 0},  // fits uint64, not int64
      {"18446744073709551616", IntError::kRange, 0},
      {"99999999999999999999", IntError::kRange, 0},
      {"-99999999999999999999", IntError::kRange, 0},
      {"0x1ffffffffffffffff", IntError::kRange, 0},
      {"99999999999999999999x", IntError::kRange, 0},   // overflow is seen before the 'x'
      {"9999999999999999999_9_", IntError::kRange, 0},  // and before the '_' check
      {"", IntError::kSyntax, 0},
      {"+", IntError::kSyntax, 0},
      {"-", IntError::kSyntax, 0},
      {"+-1", IntError::kSyntax, 0},
      {"--1", IntError::kSyntax, 0},
      {" 1", IntError::kSyntax, 0},
      {"1 ", IntError::kSyntax, 0},
      {"1.0", IntError::kSyntax, 0},
      {"abc", IntError::kSyntax, 0},
      {"0x", IntError::kSyntax, 0},
      {"0b", IntError::kSyntax, 0},
      {"0o", IntError::kSyntax, 0},
      {"0x_", IntError::kSyntax, 0},
      {"08", IntError::kSyntax, 0},
      {"0o8", IntError::kSyntax, 0},
      {"0b2", IntError::kSyntax, 0},
      {"0xg", IntError::kSyntax, 0},
      {"1a", IntError::kSyntax, 0},
      {"_1", IntError::kSyntax, 0},
      {"1_", IntError::kSyntax, 0},
      {"1__2", IntError::kSyntax, 0},
      {"0x1F_", IntError::kSyntax, 0},
      {"-_1", IntError::kSyntax, 0},
      {"\xd9\xa1", IntError::kSyntax, 0},  // ARABIC-INDIC DIGIT ONE
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // No row expects 12345, so this value shows whether a failed parse wrote to out.
    std::int64_t out = 12345;
    EXPECT_EQ(cli::parse_int64(c.in, out), c.error);
    EXPECT_EQ(out, c.error == IntError::kNone ? c.value : 12345);
  }
}

TEST(FlagSetTest, DefaultsWithoutArguments) {
  FlagSet flags = sidecar_flags();
  const ParseOutcome outcome = flags.parse({});
  EXPECT_EQ(outcome.kind, Kind::kOk);
  EXPECT_EQ(outcome.message, "");
  EXPECT_EQ(flags.get_string("listen"), "127.0.0.1:8794");
  EXPECT_EQ(flags.get_string("mode"), "fallback");
  EXPECT_EQ(flags.get_int("quic-port"), 45678);
}

// One dash or two mean the same, and a value follows an = or comes as the next argument. Only the
// first = splits, so -mode=native=x sets mode to native=x.
TEST(FlagSetTest, ParsesValues) {
  struct Case {
    std::vector<std::string> args;
    std::string listen;
    std::string mode;
    std::int64_t port;
  };
  const std::string listen = "127.0.0.1:8794";
  // An explicit empty value is legal for a string option and replaces the default, but an empty
  // argument in option position ends parsing like a plain word. After --, even ---x is accepted,
  // though it is a syntax error where an option is expected.
  const std::vector<Case> cases = {
      {{"-mode=native"}, listen, "native", 45678},
      {{"--mode=native"}, listen, "native", 45678},
      {{"-mode", "native"}, listen, "native", 45678},
      {{"--mode", "native"}, listen, "native", 45678},
      {{"-mode="}, listen, "", 45678},
      {{"-mode", ""}, listen, "", 45678},
      {{"-mode=native=x"}, listen, "native=x", 45678},
      {{"-listen=a=b"}, "a=b", "fallback", 45678},
      {{"-listen", "[::1]:1"}, "[::1]:1", "fallback", 45678},
      {{"-mode", "-h"}, listen, "-h", 45678},  // the next argument is the value
      {{"-mode", "--"}, listen, "--", 45678},
      {{"-mode", "-quic-port"}, listen, "-quic-port", 45678},
      {{"-quic-port", "-7"}, listen, "fallback", -7},
      {{"-quic-port=0x10"}, listen, "fallback", 16},
      {{"--quic-port", "0_7"}, listen, "fallback", 7},
      {{"-quic-port=-9223372036854775808"},
       listen,
       "fallback",
       std::numeric_limits<std::int64_t>::min()},
      {{"-mode", "a", "-mode", "b"}, listen, "b", 45678},  // last value wins
      {{"-mode=native", "-listen=x", "--quic-port=1"}, "x", "native", 1},
      // Parsing stops at the first non-option, at "-" and after "--".
      {{"stray", "-mode", "native"}, listen, "fallback", 45678},
      {{"-mode", "native", "version"}, listen, "native", 45678},
      {{"-mode", "native", "version", "-mode", "x"}, listen, "native", 45678},
      {{"-", "-mode", "native"}, listen, "fallback", 45678},
      {{"--", "-mode", "native"}, listen, "fallback", 45678},
      {{"-mode=a", "--", "-mode=b"}, listen, "a", 45678},
      {{"", "-mode", "native"}, listen, "fallback", 45678},
      {{"--", "---x"}, listen, "fallback", 45678},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    // parse stores values in the set, so each row needs a new one; otherwise one row's mode would
    // still be set in the next.
    FlagSet flags = sidecar_flags();
    const ParseOutcome outcome = flags.parse(c.args);
    EXPECT_EQ(outcome.kind, Kind::kOk) << outcome.message;
    EXPECT_EQ(flags.get_string("listen"), c.listen);
    EXPECT_EQ(flags.get_string("mode"), c.mode);
    EXPECT_EQ(flags.get_int("quic-port"), c.port);
  }
}

// Arguments are judged left to right, and the first help request or error ends the parse: -h
// before a bad -quic-port gives help, while the bad value before -h gives the error.
TEST(FlagSetTest, ReportsTheFirstErrorOrHelp) {
  struct Case {
    std::vector<std::string> args;
    Kind kind;
    std::string message;
  };
  // An unknown option is named with one dash however it was typed, so --version is reported as
  // -version, but a syntax error repeats the whole argument. Missing and empty values differ: a
  // final -mode needs an argument, whereas -quic-port= has one, the empty string, which is not an
  // integer.
  const std::vector<Case> cases = {
      {{"-h"}, Kind::kHelp, ""},
      {{"--h"}, Kind::kHelp, ""},
      {{"-help"}, Kind::kHelp, ""},
      {{"--help"}, Kind::kHelp, ""},
      {{"-help=x"}, Kind::kHelp, ""},
      {{"-h", "-quic-port", "abc"}, Kind::kHelp, ""},
      {{"-mode", "native", "-h", "-bogus"}, Kind::kHelp, ""},
      {{"-H"}, Kind::kError, "flag provided but not defined: -H"},
      {{"-Help"}, Kind::kError, "flag provided but not defined: -Help"},
      {{"-hh"}, Kind::kError, "flag provided but not defined: -hh"},
      {{"-version"}, Kind::kError, "flag provided but not defined: -version"},
      {{"--version"}, Kind::kError, "flag provided but not defined: -version"},
      {{"-5"}, Kind::kError, "flag provided but not defined: -5"},
      {{"-x=1"}, Kind::kError, "flag provided but not defined: -x"},
      {{"-Mode=native"}, Kind::kError, "flag provided but not defined: -Mode"},
      {{"-bogus", "-h"}, Kind::kError, "flag provided but not defined: -bogus"},
      {{"---x"}, Kind::kError, "bad flag syntax: ---x"},
      {{"---"}, Kind::kError, "bad flag syntax: ---"},
      {{"-=x"}, Kind::kError, "bad flag syntax: -=x"},
      {{"--="}, Kind::kError, "bad flag syntax: --="},
      {{"-="}, Kind::kError, "bad flag syntax: -="},
      {{"-mode"}, Kind::kError, "flag needs an argument: -mode"},
      {{"-mode", "a", "--quic-port"}, Kind::kError, "flag needs an argument: -quic-port"},
      {{"-quic-port="}, Kind::kError, R"(invalid value "" for flag -quic-port: parse error)"},
      {{"-quic-port", "abc"},
       Kind::kError,
       R"(invalid value "abc" for flag -quic-port: parse error)"},
      {{"-quic-port", "abc", "-h"},
       Kind::kError,
       R"(invalid value "abc" for flag -quic-port: parse error)"},
      {{"-quic-port", " 1"},
       Kind::kError,
       R"(invalid value " 1" for flag -quic-port: parse error)"},
      {{"-quic-port=\x01\xff"},
       Kind::kError,
       R"(invalid value "\x01\xff" for flag -quic-port: parse error)"},
      {{"-quic-port=99999999999999999999"},
       Kind::kError,
       R"(invalid value "99999999999999999999" for flag -quic-port: value out of range)"},
      {{"-quic-port=9223372036854775808"},
       Kind::kError,
       R"(invalid value "9223372036854775808" for flag -quic-port: value out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    FlagSet flags = sidecar_flags();
    const ParseOutcome outcome = flags.parse(c.args);
    EXPECT_EQ(outcome.kind, c.kind);
    EXPECT_EQ(outcome.message, c.message);
  }
}

TEST(FlagSetTest, ValuesBeforeAnErrorStickAndABadIntChangesNothing) {
  FlagSet flags = sidecar_flags();
  // Options are applied as they are read, without rollback: mode is set and stays set, then 1x
  // fails and ends the parse.
  const ParseOutcome outcome = flags.parse({"-mode", "native", "-quic-port", "1x", "-listen", "y"});
  EXPECT_EQ(outcome.kind, Kind::kError);
  EXPECT_EQ(flags.get_string("mode"), "native");
  // The default survives, not 0 and not the 1 that precedes the x.
  EXPECT_EQ(flags.get_int("quic-port"), 45678);
  EXPECT_EQ(flags.get_string("listen"), "127.0.0.1:8794");  // never reached
}

// Defined names take precedence over the built-in help names, so h takes x as its value here,
// while the undefined -help keeps its built-in meaning.
TEST(FlagSetTest, DefinedHelpOptionIsAnOrdinaryOption) {
  FlagSet flags("tool");
  flags.add_string("h", "", "host");
  EXPECT_EQ(flags.parse({"-h", "x"}).kind, Kind::kOk);
  EXPECT_EQ(flags.get_string("h"), "x");
  EXPECT_EQ(flags.parse({"-help"}).kind, Kind::kHelp);
}

TEST(FlagSetTest, RejectsBadDefinitionsAndLookups) {
  FlagSet flags = sidecar_flags();
  EXPECT_THROW(flags.add_string("mode", "", ""), std::invalid_argument);
  // A name is unique across types: listen is already a string option, so adding it as an integer
  // throws too.
  EXPECT_THROW(flags.add_int("listen", 0, ""), std::invalid_argument);
  // Such names could not be reached from a command line: -=x is a syntax error, --x means option
  // x, and -a=b means option a with value b.
  EXPECT_THROW(flags.add_string("", "", ""), std::invalid_argument);
  EXPECT_THROW(flags.add_string("-x", "", ""), std::invalid_argument);
  EXPECT_THROW(flags.add_string("a=b", "", ""), std::invalid_argument);
  // A lookup must match name, case and type; a mismatch throws instead of returning an empty or
  // zero value.
  EXPECT_THROW(flags.get_string("missing"), std::invalid_argument);
  EXPECT_THROW(flags.get_string("quic-port"), std::invalid_argument);
  EXPECT_THROW(flags.get_int("mode"), std::invalid_argument);
  EXPECT_THROW(flags.get_int("Mode"), std::invalid_argument);
}

TEST(UsageTest, SidecarUsageByteForByte) {
  FlagSet flags = sidecar_flags();
  EXPECT_EQ(flags.usage(), kSidecarUsage);
  // Defaults shown are the defined ones, not what the command line set.
  ASSERT_EQ(flags.parse({"-mode=native", "-quic-port=1", "-listen=x"}).kind, Kind::kOk);
  EXPECT_EQ(flags.usage(), kSidecarUsage);
}

TEST(UsageTest, TypeWordsDefaultsIndentAndByteOrder) {
  FlagSet flags("t");
  // An empty string or a zero gets no default note, while the -3 below does.
  flags.add_string("zero-string", "", "no default shown");
  flags.add_int("zero-int", 0, "no default shown");
  flags.add_int("negative", -3, "int default");
  flags.add_string("quoted", "a\"b\t\xc2\xa0", "string default is shown quoted");
  // A word in backquotes replaces the type word after the name and loses its backquotes in the
  // description.
  flags.add_string("file", "", "read `path` from disk");
  // Empty backquotes remove the type word, and a one-letter name without one has its description
  // on the same line, after a tab.
  flags.add_string("x", "", "``one letter, no type word");
  flags.add_string("lines", "", "first\nsecond");
  // Names sort by byte value: Z is 0x5A, _ is 0x5F and lower-case letters start at 0x61, so a
  // case-insensitive sort would fail here.
  flags.add_string("Z", "", "upper case sorts first");
  flags.add_string("_", "", "underscore sorts between");
  EXPECT_EQ(flags.usage(),
            "Usage of t:\n"
            "  -Z string\n"
            "    \tupper case sorts first\n"
            "  -_ string\n"
            "    \tunderscore sorts between\n"
            "  -file path\n"
            "    \tread path from disk\n"
            "  -lines string\n"
            "    \tfirst\n"
            "    \tsecond\n"
            "  -negative int\n"
            "    \tint default (default -3)\n"
            "  -quoted string\n"
            "    \tstring default is shown quoted (default \"a\\\"b\\t\\u00a0\")\n"
            "  -x\tone letter, no type word\n"
            "  -zero-int int\n"
            "    \tno default shown\n"
            "  -zero-string string\n"
            "    \tno default shown\n");
  // An empty program name drops the "of" as well, and a set without options prints just the
  // heading.
  EXPECT_EQ(FlagSet("").usage(), "Usage:\n");
  EXPECT_EQ(FlagSet("empty").usage(), "Usage of empty:\n");
}

// Records what parse_or_exit writes and how it ends the process. The exit
// callback throws, as a real exit would not return.
class ParseOrExitTest : public ::testing::Test {
 protected:
  // Carries the exit code out of parse_or_exit by unwinding, so the test process itself keeps
  // running.
  struct Exited {
    int code;
  };

  // Each write is copied, since the view need not outlive the callback, and kept as a separate
  // element, so tests can check how many writes were made.
  ParseOutcome run(const std::vector<std::string>& args) {
    return cli::parse_or_exit(
        flags_, args, [this](std::string_view bytes) { written_.push_back(std::string(bytes)); },
        [](int code) { throw Exited{code}; });
  }

  // Runs and returns the exit code, or -1 when parse_or_exit returned.
  int exit_code(const std::vector<std::string>& args) {
    try {
      run(args);
    } catch (const Exited& exited) {
      return exited.code;
    }
    // Distinct from 0 and 2, the codes the tests expect, so a missing exit fails the comparison.
    return -1;
  }

  // GoogleTest builds a new fixture object for each test, so parsed values and recorded writes
  // don't carry over.
  FlagSet flags_ = sidecar_flags();
  std::vector<std::string> written_;
};

TEST_F(ParseOrExitTest, OkWritesNothingAndReturns) {
  // Calls run directly to get the outcome; an unexpected exit would escape as an Exited exception
  // and fail the test.
  const ParseOutcome outcome = run({"-mode", "native"});
  EXPECT_EQ(outcome.kind, Kind::kOk);
  EXPECT_TRUE(written_.empty());
  EXPECT_EQ(flags_.get_string("mode"), "native");
}

TEST_F(ParseOrExitTest, HelpWritesUsageAndExitsZero) {
  EXPECT_EQ(exit_code({"-h"}), 0);
  EXPECT_EQ(written_, std::vector<std::string>{std::string(kSidecarUsage)});
}

TEST_F(ParseOrExitTest, ErrorWritesMessageThenUsageAndExitsTwo) {
  EXPECT_EQ(exit_code({"-quic-port", "abc"}), 2);
  // The message, a newline and the usage are expected in one element, so they must go out in a
  // single write.
  EXPECT_EQ(written_,
            std::vector<std::string>{"invalid value \"abc\" for flag -quic-port: parse error\n" +
                                     std::string(kSidecarUsage)});
}

// When the exit callback returns, parse_or_exit hands back the failed outcome, so a caller with
// such a callback must still check kind.
TEST_F(ParseOrExitTest, ReturnsTheOutcomeWhenExitReturns) {
  int code = -1;
  const ParseOutcome outcome = cli::parse_or_exit(
      flags_, {"-version"}, [](std::string_view) {}, [&](int c) { code = c; });
  EXPECT_EQ(code, 2);
  EXPECT_EQ(outcome.kind, Kind::kError);
  EXPECT_EQ(outcome.message, "flag provided but not defined: -version");
}

}  // namespace
