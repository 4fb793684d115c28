// The listener on Windows (listener_windows.hpp): Asio's resolver and
// acceptor; listener_linux.cpp does the same with the system's own calls.
#include "lib/http/server/listener_windows.hpp"

#include <asio/ip/v6_only.hpp>
#include <vector>

#include "lib/os/os.hpp"

namespace http {

namespace {

using asio::ip::tcp;

std::string endpoint_text_of(const tcp::endpoint& ep) {
  return endpoint_text(ep.address().to_string(), ep.address().is_v6(), ep.port());
}

Listener failed(std::string error) {
  Listener out;
  out.error = std::move(error);
  return out;
}

}  // namespace

Listener open_listener(asio::io_context& io, std::string_view text, int keepalive_idle_seconds) {
  ParsedListenAddress parsed = parse_listen_address(text);
  if (!parsed.ok) return failed(std::move(parsed.error));
  const ListenAddress& a = parsed.address;

  std::vector<tcp::endpoint> candidates;
  std::error_code ec;
  if (a.host.empty()) {
    std::uint16_t number = a.port_number;
    if (!a.numeric_port) {
      os::prepare_name_lookup();
      tcp::resolver resolver(io);
      auto results = resolver.resolve(tcp::v4(), "0.0.0.0", a.port, ec);
      if (ec || results.empty()) return failed(unknown_port_line(a));
      number = results.begin()->endpoint().port();
    }
    // Every interface: IPv6 and IPv4 together where the system allows it,
    // else IPv4 alone.
    candidates.emplace_back(asio::ip::address_v6::any(), number);
    candidates.emplace_back(asio::ip::address_v4::any(), number);
  } else {
    if (a.numeric_port) {
      // A numeric address needs no resolver, which may consult the system's
      // name services: slow at start-up.
      std::error_code not_numeric;
      auto ip = asio::ip::make_address(a.host, not_numeric);
      if (!not_numeric) candidates.emplace_back(ip, a.port_number);
    }
    if (candidates.empty()) {
      os::prepare_name_lookup();
      tcp::resolver resolver(io);
      auto results = resolver.resolve(a.host, a.port, ec);
      if (ec || results.empty()) {
        return failed(lookup_failed_line(a, ec ? os::message_in_line(ec) : "no such host"));
      }
      // Prefer an IPv4 address, as clients of a loopback name usually do.
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) candidates.push_back(entry.endpoint());
      }
      for (const auto& entry : results) {
        if (entry.endpoint().address().is_v6()) candidates.push_back(entry.endpoint());
      }
      candidates.resize(1);
    }
  }

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const tcp::endpoint& ep = candidates[i];
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    const char* stage = "socket";
    acceptor->open(ep.protocol(), ec);
    if (!ec) {
      if (ep.address().is_v6() && a.host.empty()) {
        std::error_code ignored;
        acceptor->set_option(asio::ip::v6_only(false), ignored);
      }
      os::prepare_listener(acceptor->native_handle(), keepalive_idle_seconds);
      stage = "bind";
      acceptor->bind(ep, ec);
    }
    if (!ec) {
      stage = "listen";
      acceptor->listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
      Listener out;
      out.endpoint_text = endpoint_text_of(acceptor->local_endpoint(ec));
      out.acceptor = std::move(acceptor);
      return out;
    }
    // The dual-stack wildcard may be unavailable (no IPv6): try IPv4 alone.
    bool more = i + 1 < candidates.size();
    if (more && std::string_view(stage) == "socket") continue;
    return failed(open_failed_line(a, endpoint_text_of(ep), stage, os::message_in_line(ec)));
  }
  return failed(no_usable_address_line(a));
}

}  // namespace http
