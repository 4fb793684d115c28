// Tests for the listener: every -listen shape the parser accepts or refuses,
// with its exact error line, and opening on the loopback interface (any free
// port, a taken port, a resolved name, the every-interface socket).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/http/listener.hpp"

namespace {

using asio::ip::tcp;

TEST(ListenAddressTest, AcceptedShapes) {
  struct Case {
    std::string_view in;
    std::string_view text;
    std::string_view host;
    std::string_view port;
    bool numeric;
    std::uint16_t number;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:8794", "127.0.0.1:8794", "127.0.0.1", "8794", true, 8794},
      {"", ":80", "", "80", true, 80},  // every interface, port 80
      {":8794", ":8794", "", "8794", true, 8794},
      {":", ":", "", "0", true, 0},  // every interface, any port
      {"127.0.0.1:", "127.0.0.1:", "127.0.0.1", "0", true, 0},
      {"localhost:0", "localhost:0", "localhost", "0", true, 0},
      {"localhost:http", "localhost:http", "localhost", "http", false, 0},
      {"127.0.0.1:+80", "127.0.0.1:+80", "127.0.0.1", "+80", false, 0},  // a service name
      {"h:65535", "h:65535", "h", "65535", true, 65535},
      {"h:00080", "h:00080", "h", "00080", true, 80},  // five digits at most, zeros count
      {"[::1]:8794", "[::1]:8794", "::1", "8794", true, 8794},
      {"[::1]:", "[::1]:", "::1", "0", true, 0},
      {"[]:8794", "[]:8794", "", "8794", true, 8794},  // empty brackets: every interface
      {"[fe80::1%lo]:1", "[fe80::1%lo]:1", "fe80::1%lo", "1", true, 1},
      {"[::1]:80:90", "[::1]:80:90", "::1", "80:90", false, 0},  // the rest is the port
      {"[h]:1", "[h]:1", "h", "1", true, 1},
      {"a]:1", "a]:1", "a]", "1", true, 1},
      {" 127.0.0.1:80", " 127.0.0.1:80", " 127.0.0.1", "80", true, 80},  // never trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    const http::ParsedListenAddress p = http::parse_listen_address(c.in);
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.error, "");
    EXPECT_EQ(p.address.text, c.text);
    EXPECT_EQ(p.address.host, c.host);
    EXPECT_EQ(p.address.port, c.port);
    EXPECT_EQ(p.address.numeric_port, c.numeric);
    EXPECT_EQ(p.address.port_number, c.number);  // 0 for a service name
  }
}

TEST(ListenAddressTest, RefusedShapesAndTheirLines) {
  struct Case {
    std::string_view in;
    std::string_view error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"localhost", "listen tcp: address localhost: missing port in address"},
      {"8794", "listen tcp: address 8794: missing port in address"},
      {"[::1]", "listen tcp: address [::1]: missing port in address"},
      {"[::1]8794", "listen tcp: address [::1]8794: missing port in address"},
      {"[]", "listen tcp: address []: missing port in address"},
      {"[::1", "listen tcp: address [::1: missing ']' in address"},
      {"[", "listen tcp: address [: missing ']' in address"},
      {"::1:8794", "listen tcp: address ::1:8794: too many colons in address"},
      {"::", "listen tcp: address ::: too many colons in address"},
      {"a:b:c", "listen tcp: address a:b:c: too many colons in address"},
      {"::1]:80", "listen tcp: address ::1]:80: too many colons in address"},
      {"127.0.0.1:65536", "listen tcp: address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
      {"127.0.0.1:000080", "listen tcp: address 127.0.0.1:000080: invalid port"},
      {":18446744073709551617", "listen tcp: address :18446744073709551617: invalid port"},
      {"[::1]:70000", "listen tcp: address [::1]:70000: invalid port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    const http::ParsedListenAddress p = http::parse_listen_address(c.in);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.error, c.error);
  }
}

// Opens listeners on an io_context of its own; nothing here needs it to run.
class OpenListenerTest : public ::testing::Test {
 protected:
  http::Listener open(std::string_view address) { return http::open_listener(io_, address, 15); }

  // A client can connect: the socket listens (the kernel completes the
  // handshake before any accept).
  bool accepts_on_loopback(std::uint16_t port) {
    tcp::socket client(io_);
    std::error_code ec;
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
  }

  asio::io_context io_;
};

TEST_F(OpenListenerTest, LoopbackAddressesListenOnAFreePort) {
  // Numeric, empty port, and a name resolved to its IPv4 address.
  for (std::string_view address : {"127.0.0.1:0", "127.0.0.1:", "localhost:0"}) {
    SCOPED_TRACE(std::string(address));
    http::Listener l = open(address);
    ASSERT_NE(l.acceptor, nullptr) << l.error;
    EXPECT_EQ(l.error, "");
    const tcp::endpoint ep = l.acceptor->local_endpoint();
    EXPECT_EQ(ep.address(), asio::ip::make_address("127.0.0.1"));
    EXPECT_NE(ep.port(), 0);
    EXPECT_EQ(l.endpoint_text, "127.0.0.1:" + std::to_string(ep.port()));
    EXPECT_TRUE(accepts_on_loopback(ep.port()));
  }
}

TEST_F(OpenListenerTest, IPv6EndpointIsBracketed) {
  {
    tcp::acceptor probe(io_);
    std::error_code ec;
    probe.open(tcp::v6(), ec);
    if (!ec) probe.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
    if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  }
  http::Listener l = open("[::1]:0");
  ASSERT_NE(l.acceptor, nullptr) << l.error;
  EXPECT_EQ(l.endpoint_text, "[::1]:" + std::to_string(l.acceptor->local_endpoint().port()));
}

TEST_F(OpenListenerTest, EveryInterfaceAlsoTakesIPv4Clients) {
  http::Listener l = open(":0");
  ASSERT_NE(l.acceptor, nullptr) << l.error;
  const std::uint16_t port = l.acceptor->local_endpoint().port();
  const std::string p = std::to_string(port);
  // One socket for both families, or IPv4 alone where IPv6 is missing.
  EXPECT_TRUE(l.endpoint_text == "[::]:" + p || l.endpoint_text == "0.0.0.0:" + p)
      << l.endpoint_text;
  EXPECT_TRUE(accepts_on_loopback(port));
}

TEST_F(OpenListenerTest, BindFailuresNameTheEndpoint) {
  tcp::acceptor holder(io_, tcp::endpoint(asio::ip::address_v4::any(), 0));
  const std::string port = std::to_string(holder.local_endpoint().port());
  // (address, the start of its error line): the endpoint being bound, or the
  // address as given when the host is empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: "},
      {"localhost:" + port, "listen tcp 127.0.0.1:" + port + ": bind: "},
      {":" + port, "listen tcp :" + port + ": bind: "},
      // An address this machine does not have (a documentation address).
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: "},
  };
  for (const auto& [address, prefix] : cases) {
    SCOPED_TRACE(address);
    http::Listener l = open(address);
    EXPECT_EQ(l.acceptor, nullptr);
    ASSERT_EQ(l.error.rfind(prefix, 0), 0u) << l.error;
    const std::string reason = l.error.substr(prefix.size());
    ASSERT_FALSE(reason.empty());
    EXPECT_FALSE(reason[0] >= 'A' && reason[0] <= 'Z') << l.error;  // continues the line
  }
}

TEST_F(OpenListenerTest, RefusalsAndUnknownNames) {
  // Parse refusals come back unchanged, before any socket is opened.
  EXPECT_EQ(open("127.0.0.1").error, "listen tcp: address 127.0.0.1: missing port in address");
  // A service name the system does not know: with no host it is the port
  // that is unknown; with a host, the lookup of that host fails.
  const http::Listener no_host = open(":no-such-service-here");
  EXPECT_EQ(no_host.acceptor, nullptr);
  EXPECT_EQ(no_host.error, "listen tcp: address :no-such-service-here: unknown port");
  const http::Listener with_host = open("127.0.0.1:no-such-service-here");
  EXPECT_EQ(with_host.acceptor, nullptr);
  EXPECT_EQ(with_host.error, "listen tcp: lookup 127.0.0.1: service not found");
}

}  // namespace
