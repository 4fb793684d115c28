// The process-wide line logger: every line goes to standard error as
// "YYYY/MM/DD HH:MM:SS message\n" in local time, with no level and no prefix,
// written in one piece so that lines from several threads never interleave.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace logline {

// Formats one line for the given Unix time: the local stamp, a space, the
// message, and a line feed unless the message already ends with one.
std::string format_line(std::int64_t unix_seconds, std::string_view message);

// Writes format_line(now, message) to standard error.
void log_line(std::string_view message);

}  // namespace logline
