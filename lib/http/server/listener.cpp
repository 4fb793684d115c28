// What the listener does the same on every system (listener.hpp): the
// -listen text split into host and port, and the error lines; the sockets
// themselves are in listener_linux.cpp and listener_windows.cpp.
#include "lib/http/server/listener.hpp"

namespace http {

// Turns the -listen text into a host and port, and words the failures that open_listener meets
// later. A refusal returns early with ok still false and the error line set, so callers test ok
// before using the address. A port with any non-digit passes through with numeric_port false,
// leaving open_listener to resolve it as a service name.
ParsedListenAddress parse_listen_address(std::string_view text) {
  ParsedListenAddress out;
  ListenAddress& a = out.address;
  a.text = text.empty() ? std::string(":80") : std::string(text);
  const std::string& address = a.text;
  auto refuse = [&](std::string_view why) {
    out.error = "listen tcp: address " + address + ": " + std::string(why);
    return out;
  };
  if (address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string::npos) return refuse("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':')
      return refuse("missing port in address");
    // For "[::1]:8794", close is 4: the host is the three characters from 1, "::1", and the port
    // starts at 6.
    a.host = address.substr(1, close - 1);
    a.port = address.substr(close + 2);
  } else {
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return refuse("missing port in address");
    a.host = address.substr(0, colon);
    a.port = address.substr(colon + 1);
    // The split was at the last colon, so a colon left in the host means an IPv6 address without
    // brackets: "::1:80" would be ambiguous.
    if (a.host.find(':') != std::string::npos) return refuse("too many colons in address");
  }
  if (a.port.empty()) a.port.assign(1, '0');  // any free port
  a.numeric_port = a.port.find_first_not_of("0123456789") == std::string::npos;
  if (a.numeric_port) {
    // At most five digits, so the sum cannot overflow before the range check.
    if (a.port.size() > 5) return refuse("invalid port");
    unsigned long number = 0;
    for (char c : a.port) number = number * 10 + static_cast<unsigned long>(c - '0');
    // Must precede the narrowing cast, which would turn 65536 into port 0.
    if (number > 65535) return refuse("invalid port");
    a.port_number = static_cast<std::uint16_t>(number);
  }
  out.ok = true;
  return out;
}

// The host is not inspected: is_v6 alone decides the brackets, so pass it without any.
std::string endpoint_text(std::string_view host, bool is_v6, std::uint16_t port) {
  std::string out;
  if (is_v6) out += '[';
  out += host;
  if (is_v6) out += ']';
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string unknown_port_line(const ListenAddress& address) {
  return "listen tcp: address " + address.text + ": unknown port";
}

std::string lookup_failed_line(const ListenAddress& address, std::string_view reason) {
  return "listen tcp: lookup " + address.host + ": " + std::string(reason);
}

std::string open_failed_line(const ListenAddress& address, std::string_view endpoint,
                             std::string_view stage, std::string_view reason) {
  // With an empty host the endpoint is a wildcard such as "[::]:80", so the line shows the given
  // text, ":80", instead.
  const std::string named = address.host.empty() ? address.text : std::string(endpoint);
  return "listen tcp " + named + ": " + std::string(stage) + ": " + std::string(reason);
}

std::string no_usable_address_line(const ListenAddress& address) {
  return "listen tcp: address " + address.text + ": no usable address";
}

}  // namespace http
