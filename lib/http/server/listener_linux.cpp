// The listener on Linux (listener_linux.hpp): getaddrinfo for names, then
// socket, bind and listen; listener_windows.cpp does the same over Asio.
#include "lib/http/server/listener_linux.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "lib/os/os.hpp"

namespace http {

namespace {

// One address to bind, as the socket calls take it: IPv4 or IPv6.
struct Endpoint {
  sockaddr_storage storage{};
  socklen_t size = 0;

  int family() const { return storage.ss_family; }
  bool is_v6() const { return family() == AF_INET6; }
  sockaddr* data() { return reinterpret_cast<sockaddr*>(&storage); }
  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage); }
  const sockaddr_in& v4() const { return *reinterpret_cast<const sockaddr_in*>(&storage); }
  const sockaddr_in6& v6() const { return *reinterpret_cast<const sockaddr_in6*>(&storage); }
};

Endpoint v4_endpoint(in_addr address, std::uint16_t port) {
  Endpoint ep;
  sockaddr_in& in = *reinterpret_cast<sockaddr_in*>(&ep.storage);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr = address;
  ep.size = sizeof in;
  return ep;
}

Endpoint v6_endpoint(in6_addr address, std::uint32_t scope_id, std::uint16_t port) {
  Endpoint ep;
  sockaddr_in6& in6 = *reinterpret_cast<sockaddr_in6*>(&ep.storage);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  in6.sin6_addr = address;
  in6.sin6_scope_id = scope_id;
  ep.size = sizeof in6;
  return ep;
}

// Unicast fe80::/10 and multicast with link-local scope: the addresses whose
// zone names an interface.
bool is_link_local(const in6_addr& a) {
  return (a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80) ||
         (a.s6_addr[0] == 0xff && (a.s6_addr[1] & 0x0f) == 0x02);
}

// The address as the lines show it. An IPv6 zone follows a '%': the
// interface's name for a link-local address whose interface exists, its
// number otherwise.
std::string text_of(const Endpoint& ep) {
  char host[INET6_ADDRSTRLEN] = "";
  if (!ep.is_v6()) {
    ::inet_ntop(AF_INET, &ep.v4().sin_addr, host, sizeof host);
    return endpoint_text(host, false, ntohs(ep.v4().sin_port));
  }
  const sockaddr_in6& in6 = ep.v6();
  ::inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
  std::string text = host;
  if (in6.sin6_scope_id != 0) {
    char name[IF_NAMESIZE] = "";
    bool named = is_link_local(in6.sin6_addr) && ::if_indextoname(in6.sin6_scope_id, name);
    text += '%';
    text += named ? std::string(name) : std::to_string(in6.sin6_scope_id);
  }
  return endpoint_text(text, true, ntohs(in6.sin6_port));
}

// A numeric host: an IPv6 address, perhaps with a zone after a '%' (an
// interface name, looked up for a link-local address, or a number), else a
// dotted IPv4 address. False for anything the resolver must look at.
bool numeric_endpoint(const std::string& host, std::uint16_t port, Endpoint& out) {
  const std::size_t percent = host.find('%');
  const std::string bare = host.substr(0, percent);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &a6) == 1) {
    std::uint32_t scope_id = 0;
    if (percent != std::string::npos) {
      const char* zone = host.c_str() + percent + 1;
      if (is_link_local(a6)) scope_id = ::if_nametoindex(zone);
      if (scope_id == 0) scope_id = static_cast<std::uint32_t>(std::atoi(zone));
    }
    out = v6_endpoint(a6, scope_id, port);
    return true;
  }
  in_addr a4{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    out = v4_endpoint(a4, port);
    return true;
  }
  return false;
}

std::string system_message(int error) {
  return os::message_in_line(std::error_code(error, std::system_category()));
}

// Why a lookup failed, as a lookup error line says it. `saved_errno` is
// what errno held after the call, which says more when the resolver
// reports a system error; 0 means the resolver said nothing that fits.
std::string lookup_reason(int error, int saved_errno) {
  switch (error) {
    case EAI_AGAIN:
      return "host not found (non-authoritative), try again later";
    case EAI_BADFLAGS:
      return system_message(EINVAL);
    case EAI_FAIL:
      return "a non-recoverable error occurred during database lookup";
    case EAI_FAMILY:
      return system_message(EAFNOSUPPORT);
    case EAI_MEMORY:
      return system_message(ENOMEM);
    case EAI_NONAME:
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
#if defined(EAI_NODATA) && EAI_NODATA != EAI_NONAME
    case EAI_NODATA:
#endif
      return "host not found (authoritative)";
    case EAI_SERVICE:
      return "service not found";
    case EAI_SOCKTYPE:
      return "socket type not supported";
    default:
      return saved_errno != 0 ? system_message(saved_errno) : "no such host";
  }
}

// The IPv4 and IPv6 addresses that `host` and `port` resolve to, TCP only,
// in the resolver's order. On failure `reason` says why; an answer with no
// such address is no failure, just an empty list.
std::vector<Endpoint> resolve(const char* host, const std::string& port, int family,
                              std::string& reason) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  errno = 0;
  const int error = ::getaddrinfo(host, port.c_str(), &hints, &found);
  std::vector<Endpoint> out;
  if (error != 0) {
    reason = lookup_reason(error, errno);
    return out;
  }
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint ep;
    std::memcpy(&ep.storage, ai->ai_addr, ai->ai_addrlen);
    ep.size = ai->ai_addrlen;
    out.push_back(ep);
  }
  ::freeaddrinfo(found);
  return out;
}

Listener failed(std::string error) {
  Listener out;
  out.error = std::move(error);
  return out;
}

}  // namespace

Listener open_listener(std::string_view text, int keepalive_idle_seconds) {
  ParsedListenAddress parsed = parse_listen_address(text);
  if (!parsed.ok) return failed(std::move(parsed.error));
  const ListenAddress& a = parsed.address;

  std::vector<Endpoint> candidates;
  std::string reason;
  if (a.host.empty()) {
    std::uint16_t number = a.port_number;
    if (!a.numeric_port) {
      os::prepare_name_lookup();
      std::vector<Endpoint> found = resolve("0.0.0.0", a.port, AF_INET, reason);
      if (found.empty()) return failed(unknown_port_line(a));
      number = ntohs(found.front().v4().sin_port);
    }
    // Every interface: IPv6 and IPv4 together where the system allows it,
    // else IPv4 alone.
    candidates.push_back(v6_endpoint(in6addr_any, 0, number));
    candidates.push_back(v4_endpoint(in_addr{htonl(INADDR_ANY)}, number));
  } else {
    Endpoint numeric;
    if (a.numeric_port && numeric_endpoint(a.host, a.port_number, numeric)) {
      // A numeric address needs no resolver, which may consult the system's
      // name services: slow at start-up.
      candidates.push_back(numeric);
    } else {
      os::prepare_name_lookup();
      std::vector<Endpoint> found = resolve(a.host.c_str(), a.port, AF_UNSPEC, reason);
      if (found.empty()) {
        return failed(lookup_failed_line(a, reason.empty() ? "no such host" : reason));
      }
      // Prefer an IPv4 address, as clients of a loopback name usually do.
      const Endpoint* chosen = &found.front();
      for (const Endpoint& ep : found) {
        if (!ep.is_v6()) {
          chosen = &ep;
          break;
        }
      }
      candidates.push_back(*chosen);
    }
  }

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Endpoint& ep = candidates[i];
    const char* stage = "socket";
    int fd = ::socket(ep.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    bool ok = fd >= 0;
    if (ok) {
      if (ep.is_v6() && a.host.empty()) {
        int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      }
      os::prepare_listener(fd, keepalive_idle_seconds);
      stage = "bind";
      ok = ::bind(fd, ep.data(), ep.size) == 0;
    }
    if (ok) {
      stage = "listen";
      ok = ::listen(fd, SOMAXCONN) == 0;
    }
    if (ok) {
      Listener out;
      Endpoint bound;
      bound.storage.ss_family = AF_INET;  // 0.0.0.0:0 should the system not say
      bound.size = sizeof bound.storage;
      ::getsockname(fd, bound.data(), &bound.size);
      out.fd = fd;
      out.endpoint_text = text_of(bound);
      return out;
    }
    const int error = errno;
    if (fd >= 0) ::close(fd);
    // The dual-stack wildcard may be unavailable (no IPv6): try IPv4 alone.
    bool more = i + 1 < candidates.size();
    if (more && std::string_view(stage) == "socket") continue;
    return failed(open_failed_line(a, text_of(ep), stage, system_message(error)));
  }
  return failed(no_usable_address_line(a));
}

}  // namespace http
