// The line logger (log.hpp): the local stamp and message formatted, then
// written to standard error in one piece.
#include "lib/log/log.hpp"

#include "lib/clock/clock.hpp"
#include "lib/os/os.hpp"

namespace logline {

std::string format_line(std::int64_t unix_seconds, std::string_view message) {
  std::string line;
  // 20 covers the 19-byte stamp and the space.
  line.reserve(20 + message.size() + 1);
  clockfmt::append_local_stamp(line, unix_seconds);
  line.push_back(' ');
  line.append(message);
  // Emptiness is tested first because back() on an empty view is undefined.
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void log_line(std::string_view message) {
  os::write_stderr(format_line(clockfmt::now().seconds, message));
}

}  // namespace logline
