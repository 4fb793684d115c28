// Command-line options parsed the way Go's `flag` package does it (a FlagSet in
// ContinueOnError mode with string and int options), together with the two
// pieces of Go's `strconv` the messages depend on: %q quoting and base-prefixed
// 64-bit integer parsing. These conventions are widely known, so users meet the
// option forms, help text and error messages they expect.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// Go's strconv.Quote (fmt's %q on a string): double-quoted, with escapes for
// quotes, backslashes, control bytes, invalid UTF-8 bytes (\xNN) and runes that
// are not printable (\uNNNN or \UNNNNNNNN). Printable runes are copied as is.
std::string quote(std::string_view s);

enum class IntError { kNone, kSyntax, kRange };

// Go's strconv.ParseInt(s, 0, 64): optional sign, then decimal, or 0b/0o/0x or
// a bare leading 0 (octal) prefix, with '_' allowed between digits. `out` is
// written only when the result is kNone.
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
