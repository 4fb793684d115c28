// A pipelining flood beside pollers, on 127.0.0.1:PORT, for SECONDS:
//
// - the flood: one connection; one thread writes GET PATH requests, many per
//   write, as fast as the socket takes them, while another reads the replies
//   as fast as they come and counts the complete ones;
// - KEEPALIVE pollers: one kept connection each, one request at a time;
// - NEWCONN pollers: a new connection for every request.
//
// A poller starts a request every INTERVAL_MS (or as soon as the previous
// one has its reply, when that took longer), as a supervisor polling a
// health check would. Its wait runs from the start of the request (the
// connect, for a new-connection poller) to the last byte of the reply. The
// flood runs until every poller has its last reply, so each wait is taken
// under the flood, but for at most 10 s past SECONDS: a poll still waiting
// then is counted as unfinished, gets its reply after the flood and keeps a
// wait that is only a lower bound. Then, on standard output:
//
//   flood replies N seconds S unfinished_polls U replies_in_all T
//   keepalive polls N p50_us X p99_us Y max_us Z
//   newconn polls N p50_us X p99_us Y max_us Z
//
// where the flood's N replies are those that arrived in the S seconds while
// the pollers ran, and T all it read from start to stop (a poller line is
// left out when there are none of its kind). Every reply, the flood's
// included, must be 200 with a complete Content-Length body; anything else
// (a refusal, a close, no reply for 30 s) ends it with status 1 and a line
// on stderr.
//
//   fairness-probe PORT PATH SECONDS KEEPALIVE NEWCONN INTERVAL_MS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollTimeoutSeconds = 30;
constexpr int kFloodBatch = 64;  // requests per write
constexpr auto kFloodWarmUp = std::chrono::milliseconds(200);
constexpr auto kFloodGrace = std::chrono::seconds(10);  // for the last polls

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "fairness-probe: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(1);  // from any thread, without waiting for the others
}

// The size of the complete reply at the start of `data`, 0 while it is
// incomplete. A reply that is not 200 or has no Content-Length fails.
std::size_t complete_reply(std::string_view data) {
  std::size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return 0;
  std::string_view head = data.substr(0, head_end + 2);  // each line ends in CRLF
  if (head.substr(0, 13) != "HTTP/1.1 200 ")
    fail("reply is not 200: " + std::string(head.substr(0, head.find('\r'))));
  constexpr std::string_view kName = "content-length:";
  for (std::size_t line = head.find("\r\n") + 2; line < head.size();
       line = head.find("\r\n", line) + 2) {
    if (head.size() - line < kName.size()) break;
    bool match = true;
    for (std::size_t i = 0; i < kName.size() && match; ++i)
      match = (head[line + i] | 0x20) == kName[i];  // ':' and '-' survive | 0x20
    if (!match) continue;
    std::size_t at = line + kName.size();
    while (at < head.size() && (head[at] == ' ' || head[at] == '\t')) ++at;
    if (at >= head.size() || head[at] < '0' || head[at] > '9') fail("malformed Content-Length");
    std::size_t length = std::strtoul(head.data() + at, nullptr, 10);
    std::size_t total = head_end + 4 + length;
    return data.size() >= total ? total : 0;
  }
  fail("reply without Content-Length");
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval timeout{kPollTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    fail(std::string("connect: ") + std::strerror(errno));
  return fd;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) fail(n < 0 && errno == EAGAIN ? "no room to send for 30 s" : "write failed");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One request, one reply on `fd`.
void poll_once(int fd, const std::string& request) {
  write_all(fd, request);
  std::string data;
  char buffer[16384];
  while (complete_reply(data) == 0) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EAGAIN) fail("no complete reply for 30 s");
    if (n <= 0) fail(data.empty() ? "connection closed before a reply" : "reply cut short");
    data.append(buffer, static_cast<std::size_t>(n));
  }
  if (complete_reply(data) != data.size()) fail("bytes after the reply");
}

// Polls until `end`; returns each request's wait in microseconds.
std::vector<double> poller(int port, const std::string& request, bool keep_alive,
                           Clock::duration interval, Clock::time_point end) {
  std::vector<double> waits;
  int fd = keep_alive ? connect_to(port) : -1;
  for (auto start = Clock::now(); start < end;) {
    if (!keep_alive) fd = connect_to(port);
    poll_once(fd, request);
    auto done = Clock::now();
    waits.push_back(std::chrono::duration<double, std::micro>(done - start).count());
    if (!keep_alive) ::close(fd);
    start = std::max(start + interval, done);
    std::this_thread::sleep_until(start);
    start = Clock::now();
  }
  if (keep_alive) ::close(fd);
  return waits;
}

class Flood {
 public:
  Flood(int port, const std::string& request) : fd_(connect_to(port)) {
    // The flood never waits for a reply: no time limit on its socket.
    timeval none{0, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    for (int i = 0; i < kFloodBatch; ++i) batch_ += request;
    writer_ = std::thread([this] { write_loop(); });
    reader_ = std::thread([this] { read_loop(); });
  }

  std::uint64_t replies() const { return replies_.load(std::memory_order_relaxed); }

  void stop() {
    stopping_.store(true);
    ::shutdown(fd_, SHUT_RDWR);  // wakes both threads
    writer_.join();
    reader_.join();
    ::close(fd_);
  }

 private:
  // A server that closes with requests unread resets the connection, so the
  // writer may learn of the close before the reader.
  [[noreturn]] static void closed(ssize_t n) {
    fail(std::string("flood: connection closed by the server (") +
         (n == 0 ? "end of stream" : std::strerror(errno)) + ")");
  }

  void write_loop() {
    std::string_view rest;
    while (!stopping_.load(std::memory_order_relaxed)) {
      if (rest.empty()) rest = batch_;
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n <= 0) {
        if (stopping_.load()) return;
        closed(n);
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  void read_loop() {
    std::vector<char> buffer(1 << 20);
    std::size_t begin = 0, end = 0;
    std::uint64_t count = 0;
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data() + end, buffer.size() - end);
      if (n <= 0) {
        if (stopping_.load()) return;
        closed(n);
      }
      end += static_cast<std::size_t>(n);
      while (std::size_t size = complete_reply({buffer.data() + begin, end - begin})) {
        begin += size;
        ++count;
      }
      replies_.store(count, std::memory_order_relaxed);
      if (begin == end) {
        begin = end = 0;
      } else if (end == buffer.size()) {
        if (begin == 0) fail("flood: a reply larger than the read buffer");
        std::memmove(buffer.data(), buffer.data() + begin, end - begin);
        end -= begin;
        begin = 0;
      }
    }
  }

  int fd_;
  std::string batch_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> replies_{0};
  std::thread writer_, reader_;
};

void report(const char* kind, std::vector<double> waits) {
  if (waits.empty()) return;
  std::sort(waits.begin(), waits.end());
  auto at = [&](double q) { return waits[static_cast<std::size_t>(q * (waits.size() - 1))]; };
  std::printf("%s polls %zu p50_us %.1f p99_us %.1f max_us %.1f\n", kind, waits.size(), at(0.5),
              at(0.99), waits.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) fail("usage: fairness-probe PORT PATH SECONDS KEEPALIVE NEWCONN INTERVAL_MS");
  ::signal(SIGPIPE, SIG_IGN);
  int port = std::atoi(argv[1]);
  std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  auto duration = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::atof(argv[3])));
  int keep_alive = std::atoi(argv[4]), new_connection = std::atoi(argv[5]);
  auto interval = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(std::atof(argv[6])));

  Flood flood(port, request);
  std::this_thread::sleep_for(kFloodWarmUp);  // the socket is full before anyone polls
  auto start = Clock::now();
  std::uint64_t replies_before = flood.replies();
  auto end = start + duration;

  int pollers = keep_alive + new_connection;
  std::vector<std::vector<double>> waits(static_cast<std::size_t>(pollers));
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < pollers; ++i)
    threads.emplace_back([&, i] {
      waits[static_cast<std::size_t>(i)] = poller(port, request, i < keep_alive, interval, end);
      finished.fetch_add(1);
    });
  std::this_thread::sleep_until(end);
  std::uint64_t replies = flood.replies() - replies_before;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  while (finished.load() < pollers && Clock::now() < end + kFloodGrace)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  int unfinished = pollers - finished.load();
  flood.stop();
  for (auto& t : threads) t.join();

  std::vector<double> kept, fresh;
  for (int i = 0; i < pollers; ++i) {
    auto& into = i < keep_alive ? kept : fresh;
    into.insert(into.end(), waits[static_cast<std::size_t>(i)].begin(),
                waits[static_cast<std::size_t>(i)].end());
  }
  std::printf("flood replies %llu seconds %.3f unfinished_polls %d replies_in_all %llu\n",
              static_cast<unsigned long long>(replies), seconds, unfinished,
              static_cast<unsigned long long>(flood.replies()));
  report("keepalive", std::move(kept));
  report("newconn", std::move(fresh));
  return 0;
}
