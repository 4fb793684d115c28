// Tests for the log line format (the test binary runs with TZ=UTC).
#include "lib/log/log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

TEST(Log, FormatLine) {
  const char* tz = std::getenv("TZ");
  // The expected times are in UTC and the format follows the local zone, so under another zone the
  // test is skipped and does not fail. The null test must come first, as a string_view cannot be
  // built from null.
  if (tz == nullptr || std::string_view(tz) != "UTC") GTEST_SKIP() << "needs TZ=UTC, as ctest sets it";
  struct Case {
    std::int64_t seconds;
    std::string message;
    std::string line;
  };
  // The last case needs explicit lengths to keep its zero byte: 20 bytes of time stamp and space,
  // three of message and the line feed make 24.
  const std::vector<Case> cases = {
      {0, "hello", "1970/01/01 00:00:00 hello\n"},
      {1765785600, "listening on http://127.0.0.1:8794",
       "2025/12/15 08:00:00 listening on http://127.0.0.1:8794\n"},
      {0, "a\n", "1970/01/01 00:00:00 a\n"},  // its own line feed is not doubled
      {0, "", "1970/01/01 00:00:00 \n"},
      {0, "\n", "1970/01/01 00:00:00 \n"},
      {0, "a\n\n", "1970/01/01 00:00:00 a\n\n"},
      {0, "a\nb", "1970/01/01 00:00:00 a\nb\n"},
      {0, "a\r", "1970/01/01 00:00:00 a\r\n"},
      {0, std::string("a\0b", 3), std::string("1970/01/01 00:00:00 a\0b\n", 24)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(logline::format_line(c.seconds, c.message), c.line);
  }
}

}  // namespace
