// Tests for the listener: every -listen shape the parser accepts or refuses,
// with its exact error line, and opening on the loopback interface (any free
// port, a taken port, a resolved name, IPv6 zones, the every-interface
// socket with and without IPv6) with the options the engines rely on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/server/listener_linux.hpp"
#include "lib/os/os.hpp"

namespace {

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

// The port a listening descriptor is bound to.
std::uint16_t port_of(int fd) {
  sockaddr_storage a{};
  socklen_t size = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) return 0;
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// True when an IPv6 socket can be bound to the loopback address here.
bool has_ipv6_loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  if (::getsockopt(fd, level, name, &value, &size) != 0) return -1;
  return value;
}

// Opens listeners with 15-second keep-alive probes and closes them after the
// test.
class OpenListenerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd : open_) ::close(fd);
  }

  http::Listener open(std::string_view address) {
    http::Listener l = http::open_listener(address, 15);
    if (l.fd >= 0) open_.push_back(l.fd);
    return l;
  }

  // A client can connect: the socket listens (the kernel completes the
  // handshake before any accept).
  static bool accepts_on_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::vector<int> open_;
};

TEST_F(OpenListenerTest, LoopbackAddressesListenOnAFreePort) {
  // Numeric, empty port, and a name resolved to its IPv4 address.
  for (std::string_view address : {"127.0.0.1:0", "127.0.0.1:", "localhost:0"}) {
    SCOPED_TRACE(std::string(address));
    http::Listener l = open(address);
    ASSERT_GE(l.fd, 0) << l.error;
    EXPECT_EQ(l.error, "");
    const std::uint16_t port = port_of(l.fd);
    EXPECT_NE(port, 0);
    EXPECT_EQ(l.endpoint_text, "127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(accepts_on_loopback(port));
  }
}

// What the engines rely on and what accepted connections inherit: the
// descriptor does not block and is not passed on to programs this one might
// start; the port can be bound again at once after a restart; no Nagle delay;
// keep-alive probes after the given idle time. The every-interface socket
// takes IPv4 clients too.
TEST_F(OpenListenerTest, SocketOptions) {
  std::vector<std::string_view> addresses = {"127.0.0.1:0", ":0"};
  if (has_ipv6_loopback()) addresses.push_back("[::1]:0");
  for (std::string_view address : addresses) {
    SCOPED_TRACE(std::string(address));
    http::Listener l = open(address);
    ASSERT_GE(l.fd, 0) << l.error;
    EXPECT_NE(::fcntl(l.fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(l.fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(int_option(l.fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_EQ(int_option(l.fd, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(int_option(l.fd, IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(int_option(l.fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(int_option(l.fd, IPPROTO_TCP, TCP_KEEPIDLE), 15);
    EXPECT_EQ(int_option(l.fd, IPPROTO_TCP, TCP_KEEPINTVL), 15);
    if (l.endpoint_text.rfind("[::]:", 0) == 0) {
      EXPECT_EQ(int_option(l.fd, IPPROTO_IPV6, IPV6_V6ONLY), 0);
    }
  }
}

// Accepted loopback connections inherit fixed buffers, and the send buffer
// holds two of the loopback's largest segments (its MTU, 64 KiB by default):
// with room for one, a reply larger than that goes out one segment per
// delayed acknowledgement, a few MB/s.
TEST_F(OpenListenerTest, AcceptedConnectionsSendTwoSegmentsAtATime) {
  http::Listener l = open("127.0.0.1:0");
  ASSERT_GE(l.fd, 0) << l.error;
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_of(l.fd));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int accepted = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(client);
  ASSERT_GE(accepted, 0);
  open_.push_back(accepted);
  ifreq lo{};
  std::snprintf(lo.ifr_name, sizeof lo.ifr_name, "lo");
  ASSERT_EQ(::ioctl(accepted, SIOCGIFMTU, &lo), 0);
  EXPECT_GE(int_option(accepted, SOL_SOCKET, SO_SNDBUF), 2 * lo.ifr_mtu);
  EXPECT_EQ(int_option(accepted, SOL_SOCKET, SO_RCVBUF), 2 * static_cast<int>(os::kReceiveBufferBytes));
}

TEST_F(OpenListenerTest, IPv6EndpointIsBracketed) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  // A zone on an address that is not link-local is kept but changes nothing.
  for (std::string_view address : {"[::1]:0", "[::1%5]:0"}) {
    SCOPED_TRACE(std::string(address));
    http::Listener l = open(address);
    ASSERT_GE(l.fd, 0) << l.error;
    EXPECT_EQ(l.endpoint_text, "[::1]:" + std::to_string(port_of(l.fd)));
  }
}

TEST_F(OpenListenerTest, EveryInterfaceAlsoTakesIPv4Clients) {
  http::Listener l = open(":0");
  ASSERT_GE(l.fd, 0) << l.error;
  const std::uint16_t port = port_of(l.fd);
  const std::string p = std::to_string(port);
  // One socket for both families, or IPv4 alone where IPv6 is missing.
  EXPECT_TRUE(l.endpoint_text == "[::]:" + p || l.endpoint_text == "0.0.0.0:" + p)
      << l.endpoint_text;
  EXPECT_TRUE(accepts_on_loopback(port));
}

TEST_F(OpenListenerTest, BindFailuresNameTheEndpoint) {
  http::Listener holder = open("0.0.0.0:0");
  ASSERT_GE(holder.fd, 0) << holder.error;
  const std::string port = std::to_string(port_of(holder.fd));
  // (address, its error line or the start of it): the endpoint being bound,
  // or the address as given when the host is empty.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      {"localhost:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      {":" + port, "listen tcp :" + port + ": bind: address already in use"},
      // An address this machine does not have (a documentation address).
      {"192.0.2.1:0", "listen tcp 192.0.2.1:0: bind: "},
  };
  if (has_ipv6_loopback()) {
    // The zone as the line shows it: the interface's name for a link-local
    // address, its number for any other; a name that no interface has
    // leaves no zone.
    cases.insert(cases.end(), {
                                  {"[fe80::1%lo]:0", "listen tcp [fe80::1%lo]:0: bind: "},
                                  {"[fe80::1%no-such-if]:0", "listen tcp [fe80::1]:0: bind: "},
                                  {"[2001:db8::1%7]:0", "listen tcp [2001:db8::1%7]:0: bind: "},
                              });
  }
  for (const auto& [address, prefix] : cases) {
    SCOPED_TRACE(address);
    http::Listener l = open(address);
    EXPECT_EQ(l.fd, -1);
    ASSERT_EQ(l.error.rfind(prefix, 0), 0u) << l.error;
    const std::string reason = l.error.substr(l.error.find(": bind: ") + 8);
    ASSERT_FALSE(reason.empty()) << l.error;
    EXPECT_FALSE(reason[0] >= 'A' && reason[0] <= 'Z') << l.error;  // continues the line
  }
}

TEST_F(OpenListenerTest, RefusalsAndUnknownNames) {
  // Parse refusals come back unchanged, before any socket is opened.
  EXPECT_EQ(open("127.0.0.1").error, "listen tcp: address 127.0.0.1: missing port in address");
  // A service name the system does not know: with no host it is the port
  // that is unknown; with a host, the lookup of that host fails.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {":no-such-service-here", "listen tcp: address :no-such-service-here: unknown port"},
      {"[]:no-such-service-here", "listen tcp: address []:no-such-service-here: unknown port"},
      {"127.0.0.1:no-such-service-here", "listen tcp: lookup 127.0.0.1: service not found"},
      {"[::1]:no-such-service-here", "listen tcp: lookup ::1: service not found"},
      {"localhost:no-such-service-here", "listen tcp: lookup localhost: service not found"},
  };
  for (const auto& [address, line] : cases) {
    SCOPED_TRACE(std::string(address));
    const http::Listener l = open(address);
    EXPECT_EQ(l.fd, -1);
    EXPECT_EQ(l.error, line);
  }
}

// Where IPv6 sockets are refused (a kernel without IPv6, a container's
// system-call filter), the every-interface listener falls back on IPv4
// alone, and an IPv6 address fails at its socket. The refusal is a filter
// that makes socket(AF_INET6, ...) fail, installed in a child process, since
// it cannot be taken back; the child reports its two lines through a pipe.
TEST(OpenListenerWithoutIPv6Test, EveryInterfaceFallsBackOnIPv4) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_INET6, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAFNOSUPPORT),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    std::string lines;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      lines = "no filter\n";
    } else {
      http::Listener every = http::open_listener(":0", 15);
      lines = every.fd >= 0 ? every.endpoint_text.substr(0, every.endpoint_text.rfind(':'))
                            : every.error;
      lines += "\n" + http::open_listener("[::1]:0", 15).error + "\n";
    }
    ssize_t written = ::write(report[1], lines.data(), lines.size());
    ::_exit(written == static_cast<ssize_t>(lines.size()) ? 0 : 1);
  }
  ::close(report[1]);
  std::string lines;
  char buffer[512];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) lines.append(buffer, n);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (lines == "no filter\n") GTEST_SKIP() << "no system-call filters here";
  EXPECT_EQ(lines,
            "0.0.0.0\n"
            "listen tcp [::1]:0: socket: address family not supported by protocol\n");
}

}  // namespace
