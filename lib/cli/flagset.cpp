// Option parsing, the usage text, value quoting and integer parsing; see
// flagset.hpp.
#include "lib/cli/flagset.hpp"

#include <limits>
#include <stdexcept>
#include <utility>

#include "lib/text/text.hpp"

namespace cli {
namespace {

constexpr unsigned char lower(unsigned char c) { return c | 0x20; }

// Where '_' may appear in a number: only between digits, or right after the
// base prefix (which counts as a digit).
bool underscore_ok(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  char saw = '^';  // '^' start, '0' digit, '_' underscore, '!' anything else
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const unsigned char c = lower(static_cast<unsigned char>(s[1]));
    if (c == 'b' || c == 'o' || c == 'x') {
      i = 2;
      saw = '0';
      hex = c == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The magnitude after the sign: the base prefix, the digits and any '_'
// separators, as parse_int64 describes them.
IntError parse_uint64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return IntError::kSyntax;
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    const unsigned char c = s.size() >= 3 ? lower(static_cast<unsigned char>(s[1])) : 0;
    if (c == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (c == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (c == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t cutoff = kMax / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      digit = lower(c) - 'a' + 10;
    } else {
      return IntError::kSyntax;
    }
    if (digit >= base) return IntError::kSyntax;
    // Overflow is reported as soon as it happens, before later bytes are seen,
    // which is why "99999999999999999999x" is a range error and not a syntax one.
    if (n >= cutoff) return IntError::kRange;
    n *= base;
    const std::uint64_t next = n + digit;
    if (next < n) return IntError::kRange;
    n = next;
  }
  if (underscores && !underscore_ok(whole)) return IntError::kSyntax;
  out = n;
  return IntError::kNone;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const text::Decoded d = text::decode_utf8(s, i);
    if (!d.valid) {
      out += "\\x";
      text::append_hex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (text::is_print(r)) {
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            text::append_hex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            text::append_hex(out, r, 4);
          } else {
            out += "\\U";
            text::append_hex(out, r, 8);
          }
      }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

IntError parse_int64(std::string_view s, std::int64_t& out) {
  if (s.empty()) return IntError::kSyntax;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  if (const IntError error = parse_uint64(s, magnitude); error != IntError::kNone) return error;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (!negative && magnitude >= kLimit) return IntError::kRange;
  if (negative && magnitude > kLimit) return IntError::kRange;
  if (negative) {
    // -2^63 has no positive counterpart, so negate in unsigned arithmetic.
    out = static_cast<std::int64_t>(~magnitude + 1);
  } else {
    out = static_cast<std::int64_t>(magnitude);
  }
  return IntError::kNone;
}

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::add(std::string name, Option option) {
  if (name.empty() || name[0] == '-' || name.find('=') != std::string::npos) {
    throw std::invalid_argument("flag name cannot be parsed: " + quote(name));
  }
  if (options_.count(name) != 0) throw std::invalid_argument("flag redefined: " + name);
  options_.emplace(std::move(name), std::move(option));
}

void FlagSet::add_string(std::string name, std::string default_value, std::string help) {
  Option option{Type::kString, std::move(help), default_value, 0, default_value, 0};
  add(std::move(name), std::move(option));
}

void FlagSet::add_int(std::string name, std::int64_t default_value, std::string help) {
  Option option{Type::kInt, std::move(help), {}, default_value, {}, default_value};
  add(std::move(name), std::move(option));
}

ParseOutcome FlagSet::parse(const std::vector<std::string>& args) {
  const auto error = [](std::string message) {
    return ParseOutcome{ParseOutcome::Kind::kError, std::move(message)};
  };
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    // A lone "-" is an ordinary argument (conventionally stdin), not an option.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is itself consumed
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return error("bad flag syntax: " + arg);
    }
    ++next;

    bool has_value = false;
    std::string_view value;
    // The '=' search starts at 1 because a name cannot begin with '='.
    if (const std::size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name = name.substr(0, eq);
    }

    const auto it = options_.find(name);
    if (it == options_.end()) {
      // -h and -help ask for the usage text unless the program defines them.
      if (name == "help" || name == "h") return ParseOutcome{ParseOutcome::Kind::kHelp, {}};
      return error("flag provided but not defined: -" + std::string(name));
    }
    // Every option here takes a value, so the next argument is it, whatever it
    // looks like: "-mode -h" sets mode to "-h".
    if (!has_value && next < args.size()) {
      value = args[next];
      has_value = true;
      ++next;
    }
    if (!has_value) return error("flag needs an argument: -" + std::string(name));

    Option& option = it->second;
    if (option.type == Type::kString) {
      option.string_value = std::string(value);
    } else {
      std::int64_t parsed = 0;
      switch (parse_int64(value, parsed)) {
        case IntError::kNone:
          option.int_value = parsed;
          break;
        case IntError::kSyntax:
          return error("invalid value " + quote(value) + " for flag -" + std::string(name) +
                       ": parse error");
        case IntError::kRange:
          return error("invalid value " + quote(value) + " for flag -" + std::string(name) +
                       ": value out of range");
      }
    }
  }
  return {};
}

std::string FlagSet::usage() const {
  std::string out = name_.empty() ? "Usage:\n" : "Usage of " + name_ + ":\n";
  for (const auto& [name, option] : options_) {
    std::string help = option.help;
    std::string type_word = option.type == Type::kString ? "string" : "int";
    // A word of the help between back quotes (the first such) names the value
    // in place of the type word, and is shown without its back quotes.
    if (const std::size_t open = help.find('`'); open != std::string::npos) {
      if (const std::size_t close = help.find('`', open + 1); close != std::string::npos) {
        type_word = help.substr(open + 1, close - open - 1);
        help.erase(close, 1);
        help.erase(open, 1);
      }
    }
    std::string entry = "  -" + name;
    if (!type_word.empty()) entry += " " + type_word;
    // A one-letter option without a type word fits its help on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    // Continuation lines of a multi-line help keep the same indent.
    for (const char c : help) {
      entry.push_back(c);
      if (c == '\n') entry += "    \t";
    }
    if (option.type == Type::kString && !option.default_string.empty()) {
      entry += " (default " + quote(option.default_string) + ")";
    } else if (option.type == Type::kInt && option.default_int != 0) {
      entry += " (default " + std::to_string(option.default_int) + ")";
    }
    out += entry;
    out.push_back('\n');
  }
  return out;
}

const FlagSet::Option& FlagSet::find(std::string_view name, Type type) const {
  const auto it = options_.find(name);
  if (it == options_.end()) {
    throw std::invalid_argument("flag not defined: -" + std::string(name));
  }
  if (it->second.type != type) {
    throw std::invalid_argument("flag -" + std::string(name) + " has another type");
  }
  return it->second;
}

const std::string& FlagSet::get_string(std::string_view name) const {
  return find(name, Type::kString).string_value;
}

std::int64_t FlagSet::get_int(std::string_view name) const {
  return find(name, Type::kInt).int_value;
}

ParseOutcome parse_or_exit(FlagSet& flags, const std::vector<std::string>& args,
                           const std::function<void(std::string_view)>& write_err,
                           const std::function<void(int)>& exit_process) {
  ParseOutcome outcome = flags.parse(args);
  switch (outcome.kind) {
    case ParseOutcome::Kind::kOk:
      break;
    case ParseOutcome::Kind::kHelp:
      write_err(flags.usage());
      exit_process(0);
      break;
    case ParseOutcome::Kind::kError:
      write_err(outcome.message + "\n" + flags.usage());
      exit_process(2);
      break;
  }
  return outcome;
}

}  // namespace cli
