// The option set: string and integer options, written with one or two dashes
// and given their value after '=' or as the next argument, with a generated
// usage text. Parsing returns the first error or help request as a value and
// leaves it to the caller to end the process (parse_or_exit does both). With
// it, the two helpers its messages and usage text rest on: quoting a value in
// double quotes with escapes, and parsing a signed 64-bit integer with an
// optional base prefix and '_' separators.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// The value in double quotes, as option errors and the usage text show it: a
// backslash before '"' and '\\'; \a \b \f \n \r \t \v for those controls;
// \xNN for other control bytes and for each byte that is not valid UTF-8;
// \uNNNN or \UNNNNNNNN for other runes that are not printable (hexadecimal
// digits in lower case). Printable runes, space and non-ASCII letters
// included, are copied as is.
std::string quote(std::string_view s);

enum class IntError { kNone, kSyntax, kRange };

// A signed 64-bit integer: an optional '+' or '-', then decimal digits, or a
// base prefix and its digits (0x hexadecimal, 0o or a bare leading 0 octal,
// 0b binary; prefix letters and digits in either case). '_' may stand between
// digits and right after a prefix, never first, last or twice in a row.
// kSyntax for any other text, kRange for a value outside the int64 range;
// scanning stops at the first problem from the left, so an overflow is
// reported even when a bad byte follows it. `out` is written only when the
// result is kNone.
IntError parse_int64(std::string_view s, std::int64_t& out);

struct ParseOutcome {
  enum class Kind { kOk, kHelp, kError } kind = Kind::kOk;
  std::string message;  // for kError: the one message line, without its line feed
};

// Holds option definitions and their current values. Parsing stops at the first
// argument that is not an option, after "--", at the first error, or when help
// is requested with -h/-help (unless the program defines those itself).
class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Defining an option twice, or with a name that is empty, starts with '-' or
  // contains '=', is a programming error and throws std::invalid_argument.
  void add_string(std::string name, std::string default_value, std::string help);
  void add_int(std::string name, std::int64_t default_value, std::string help);

  // Applies the options in `args` (the arguments after the program name) to the
  // current values. Options set before an error keep their new values.
  ParseOutcome parse(const std::vector<std::string>& args);

  // The whole help text: a "Usage of" line, then each option in byte order of
  // its name with its help and any non-zero default. Every line ends in '\n'.
  std::string usage() const;

  // The parsed value, or the default when the option was not given. Asking for
  // an undefined option, or one of the other type, throws std::invalid_argument.
  const std::string& get_string(std::string_view name) const;
  std::int64_t get_int(std::string_view name) const;

 private:
  enum class Type { kString, kInt };
  struct Option {
    Type type;
    std::string help;
    std::string default_string;
    std::int64_t default_int = 0;
    std::string string_value;
    std::int64_t int_value = 0;
  };

  void add(std::string name, Option option);
  const Option& find(std::string_view name, Type type) const;

  std::string name_;
  // std::map keeps names in byte order, the order usage() lists them in.
  std::map<std::string, Option, std::less<>> options_;
};

// Parses `args`. On a help request writes usage() and calls exit_process(0); on
// an error writes the message, a line feed and usage() in one write and calls
// exit_process(2). The caller supplies both so that it decides how the bytes
// reach stderr and how the process ends; if exit_process returns, the outcome
// is returned as well.
ParseOutcome parse_or_exit(FlagSet& flags, const std::vector<std::string>& args,
                           const std::function<void(std::string_view)>& write_err,
                           const std::function<void(int)>& exit_process);

}  // namespace cli
