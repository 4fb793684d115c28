// What the operating-system layer does the same on every system; the rest is
// in os_linux.cpp and os_windows.cpp.
#include "lib/os/os.hpp"

namespace os {

std::string message_in_line(const std::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

}  // namespace os
