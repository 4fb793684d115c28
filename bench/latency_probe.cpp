// One keep-alive connection to 127.0.0.1:PORT sending GET PATH, one request
// at a time, for SECONDS; then one line on standard output:
//
//   requests N p50_us X p99_us Y max_us Z
//
// The bench uses it for the latency next to many idle connections, where the
// few microseconds it adds per request stay the same for every server and
// nothing else runs in the client. Replies must be 200 with a
// Content-Length; anything else ends it with status 1 and a line on stderr.
//
//   latency-probe PORT PATH SECONDS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "latency-probe: %s\n", why.c_str());
  std::exit(1);
}

// Reads one reply from `fd` into `pending` (which may already hold the start
// of it) and removes it from there.
void read_reply(int fd, std::string& pending) {
  char buffer[16384];
  std::size_t head_end;
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) fail("connection closed before a reply head");
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  std::string head = pending.substr(0, head_end);
  if (head.compare(0, 13, "HTTP/1.1 200 ") != 0) fail("reply is not 200: " + head);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) fail("reply without Content-Length");
  std::size_t length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
  std::size_t total = head_end + 4 + length;
  while (pending.size() < total) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) fail("connection closed inside a reply body");
    pending.append(buffer, static_cast<std::size_t>(n));
  }
  pending.erase(0, total);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: latency-probe PORT PATH SECONDS");
  int port = std::atoi(argv[1]);
  std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto duration = std::chrono::duration<double>(std::atof(argv[3]));

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    fail("connect failed");

  std::vector<double> micros;
  micros.reserve(1 << 20);
  std::string pending;
  const auto end = Clock::now() + duration;
  for (auto now = Clock::now(); now < end;) {
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      fail("write failed");
    read_reply(fd, pending);
    auto done = Clock::now();
    micros.push_back(std::chrono::duration<double, std::micro>(done - now).count());
    now = done;
  }
  if (micros.empty()) fail("no request completed");
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
  std::printf("requests %zu p50_us %.1f p99_us %.1f max_us %.1f\n", micros.size(), at(0.5),
              at(0.99), micros.back());
  return 0;
}
