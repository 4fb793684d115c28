// The server's listening socket, from the -listen text to a socket that
// listens, in two steps:
//   parse_listen_address  splits the text into host and port, or refuses it
//                         with its error line; pure, no sockets, no resolver;
//   open_listener         resolves the host and port where needed, then
//                         opens, binds and listens, or gives the error line.
// parse_listen_address and the error lines are the same on every system and
// live here; open_listener is per system: listener_linux.hpp over the
// system's own socket calls, listener_windows.hpp over Asio's acceptor.
//
// Address forms: "host:port", "[IPv6]:port". An empty host means every
// interface (IPv6 and IPv4 on one socket where the system allows it, else
// IPv4 only); an empty port means any free port; the empty text means
// every interface at port 80. A port is a number up to 65535 or a service
// name. A numeric host with a numeric port needs no resolver; a host name
// resolves to its first IPv4 address, else its first IPv6 one.
//
// Every error line starts with "listen tcp", in one of these forms:
//   listen tcp: address ADDRESS: missing port in address
//   listen tcp: address ADDRESS: too many colons in address
//   listen tcp: address ADDRESS: missing ']' in address
//   listen tcp: address ADDRESS: invalid port        (digits above 65535)
//   listen tcp: address ADDRESS: unknown port        (service name, empty host)
//   listen tcp: lookup HOST: REASON                  (the resolver failed)
//   listen tcp ENDPOINT: STAGE: REASON               (socket, bind or listen failed)
// ADDRESS is the text as given (":80" for the empty one). ENDPOINT is the
// address being bound ("127.0.0.1:8794", "[::1]:8794"), or ADDRESS when the
// host is empty. REASON is the system's message with its first letter in
// lower case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace http {

struct ListenAddress {
  std::string text;               // the address the error lines name: as given, ":80" for ""
  std::string host;               // without brackets; empty: every interface
  std::string port;               // as given; "0" (any free port) when it was empty
  bool numeric_port = false;      // port is all digits, and then at most 65535
  std::uint16_t port_number = 0;  // its value when numeric_port
};

struct ParsedListenAddress {
  bool ok = false;
  ListenAddress address;  // when ok
  std::string error;      // when not ok: the whole error line
};

// Splits the -listen text; refuses what cannot name a TCP address whatever
// the resolver says (missing port, stray colons or bracket, a number above
// 65535).
ParsedListenAddress parse_listen_address(std::string_view text);

// "host:port" for a bound or to-be-bound address, the host in brackets when
// it is an IPv6 one: "127.0.0.1:8794", "[::1]:8794".
std::string endpoint_text(std::string_view host, bool is_v6, std::uint16_t port);

// The error lines of open_listener after the address has been parsed (see
// the forms above): a service name that names no port, a failed lookup, and
// a failed stage ("socket", "bind", "listen") of opening `endpoint`.
std::string unknown_port_line(const ListenAddress& address);
std::string lookup_failed_line(const ListenAddress& address, std::string_view reason);
std::string open_failed_line(const ListenAddress& address, std::string_view endpoint,
                             std::string_view stage, std::string_view reason);
// For a resolver that answered with no address at all.
std::string no_usable_address_line(const ListenAddress& address);

}  // namespace http
