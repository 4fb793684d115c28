// The least a server can do per request on this machine: answer every request
// head with fixed bytes, and nothing else (no parsing beyond finding where a
// head ends, no routes, no deadlines, no memory return). The bench runs it
// beside the sidecar (bench/run.py, bench/floor.py) so that the sidecar's CPU
// per request can be read against what the kernel alone costs with each
// engine's system calls:
//
//   uring  multishot accept, multishot receive into a provided buffer ring,
//          replies sent with MSG_DONTWAIT and no completion when they went
//          whole, one submit-and-wait per loop (one system call a request);
//   epoll  edge-triggered epoll_wait, recv, send (three calls a request).
//
// keep-alive  every connection stays open; the heads that end in one read
//             are answered together in one send, so pipelining clients are
//             served too.
// close       one request per connection, answered and then closed: the
//             least a server does per new connection. With uring a single
//             receive, then the send linked to the close; with epoll the
//             connection is read in the turn that accepted it, and
//             registered only when its request has not arrived yet.
//
// Each TARGET=REPLY_FILE names the reply for requests whose line reads
// "METHOD TARGET ..."; the first one answers any other target. The target
// of the first head in a read picks the reply for every head ending in it:
// the bench's loads ask for one target per connection. Listens on
// 127.0.0.1:PORT until killed.
//
//   floor-server uring|epoll keep-alive|close PORT TARGET=REPLY_FILE...
#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "floor-server: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

// One reply, and the same reply many times over for a read that ended many
// pipelined heads.
struct Reply {
  std::string target;
  std::string bytes;
  std::string batch;
  std::size_t per_batch = 0;
};

constexpr std::size_t kBatchBytes = 64 * 1024;

std::vector<Reply> replies;
bool closing = false;

// Where a connection stands between reads: how much of "\r\n\r\n" the last
// read ended with, whether it ended a head exactly, and the reply its
// requests get.
struct Connection {
  std::uint8_t matched = 0;
  bool at_head = true;
  std::uint8_t reply = 0;
};
std::vector<Connection> connections;

Connection& connection(int fd) {
  if (static_cast<std::size_t>(fd) >= connections.size()) connections.resize(fd + 1024);
  return connections[fd];
}

// The reply whose target the request line at `data` names, or the first.
std::uint8_t reply_for(const char* data, std::size_t size) {
  std::string_view line(data, size);
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  line.remove_prefix(space + 1);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const std::string& target = replies[i].target;
    if (line.size() > target.size() && line.compare(0, target.size(), target) == 0 &&
        line[target.size()] == ' ') {
      return static_cast<std::uint8_t>(i);
    }
  }
  return 0;
}

// The number of heads that end in this read of the connection.
std::size_t heads_ended(Connection& c, const char* data, std::size_t size) {
  if (c.at_head) c.reply = reply_for(data, size);
  static constexpr char kEnd[] = "\r\n\r\n";
  std::size_t heads = 0;
  unsigned matched = c.matched;
  const char* at = data;
  const char* end = data + size;
  const char* head_end = nullptr;
  while (at < end) {
    if (matched == 0) {
      at = static_cast<const char*>(std::memchr(at, '\r', end - at));
      if (at == nullptr) break;
    }
    const char ch = *at++;
    if (ch == kEnd[matched]) {
      if (++matched == 4) {
        ++heads;
        matched = 0;
        head_end = at;
      }
    } else {
      matched = ch == '\r' ? 1 : 0;
    }
  }
  c.matched = static_cast<std::uint8_t>(matched);
  c.at_head = head_end == end;
  return heads;
}

int listen_on(int port, int flags) {
  int fd = ::socket(AF_INET, SOCK_STREAM | flags, 0);
  if (fd < 0) fail("socket");
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("bind");
  if (::listen(fd, 4096) != 0) fail("listen");
  return fd;
}

// ------------------------------------------------------------------ uring

constexpr unsigned kBuffers = 64;
constexpr unsigned kBufferSize = 8192;
enum Kind : std::uint64_t { kAccept = 1, kReceive = 2, kSend = 3, kClose = 4 };

std::uint64_t tag(int fd, Kind kind) { return (static_cast<std::uint64_t>(fd) << 8) | kind; }

// A free submission entry, submitting the queued ones first when there is none.
io_uring_sqe* entry(io_uring& ring) {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  if (sqe == nullptr) {
    io_uring_submit(&ring);
    sqe = io_uring_get_sqe(&ring);
  }
  return sqe;
}

void receive(io_uring& ring, int fd) {
  io_uring_sqe* sqe = entry(ring);
  if (closing) {
    io_uring_prep_recv(sqe, fd, nullptr, kBufferSize, 0);
  } else {
    io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
  }
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = 0;
  io_uring_sqe_set_data64(sqe, tag(fd, kReceive));
}

// Queues the replies to `heads` requests; with `closing`, the close after them.
void send_replies(io_uring& ring, int fd, const Reply& reply, std::size_t heads) {
  while (heads > 0) {
    const std::size_t count = std::min(heads, reply.per_batch);
    heads -= count;
    io_uring_sqe* send = entry(ring);
    io_uring_prep_send(send, fd, reply.batch.data(), count * reply.bytes.size(),
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    send->flags |= IOSQE_CQE_SKIP_SUCCESS | (closing ? IOSQE_IO_LINK : 0);
    io_uring_sqe_set_data64(send, tag(fd, kSend));
  }
  if (closing) {
    io_uring_sqe* close = entry(ring);
    io_uring_prep_close(close, fd);
    close->flags |= IOSQE_CQE_SKIP_SUCCESS;
    io_uring_sqe_set_data64(close, tag(fd, kClose));
  }
}

void serve_uring(int port) {
  io_uring ring{};
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL;
  if (int e = io_uring_queue_init_params(4096, &ring, &params); e < 0) {
    errno = -e;
    fail("io_uring_queue_init_params");
  }
  void* ring_memory = ::mmap(nullptr, kBuffers * sizeof(io_uring_buf), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (ring_memory == MAP_FAILED) fail("mmap");
  auto* buffers = static_cast<io_uring_buf_ring*>(ring_memory);
  io_uring_buf_ring_init(buffers);
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<std::uint64_t>(ring_memory);
  registration.ring_entries = kBuffers;
  registration.bgid = 0;
  if (int e = io_uring_register_buf_ring(&ring, &registration, 0); e < 0) {
    errno = -e;
    fail("io_uring_register_buf_ring");
  }
  std::vector<char> memory(static_cast<std::size_t>(kBuffers) * kBufferSize);
  const int mask = io_uring_buf_ring_mask(kBuffers);
  for (unsigned i = 0; i < kBuffers; ++i) {
    io_uring_buf_ring_add(buffers, &memory[i * kBufferSize], kBufferSize,
                          static_cast<unsigned short>(i), mask, static_cast<int>(i));
  }
  io_uring_buf_ring_advance(buffers, kBuffers);

  // Listening only once the ring works: a kernel that refuses io_uring ends
  // the program before anything could connect.
  const int listener = listen_on(port, SOCK_CLOEXEC);
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  io_uring_prep_multishot_accept(sqe, listener, nullptr, nullptr, 0);
  io_uring_sqe_set_data64(sqe, kAccept);
  for (;;) {
    io_uring_submit_and_wait(&ring, 1);
    io_uring_cqe* cqe = nullptr;
    unsigned head = 0;
    unsigned seen = 0;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      const int fd = static_cast<int>(cqe->user_data >> 8);
      const bool more = cqe->flags & IORING_CQE_F_MORE;
      switch (cqe->user_data & 0xff) {
        case kAccept:
          if (cqe->res >= 0) {
            connection(cqe->res) = Connection{};
            receive(ring, cqe->res);
          }
          if (!more) fail("multishot accept ended");
          break;
        case kSend:  // only failures come back; with `closing` the close is cancelled
          if (!closing) ::shutdown(fd, SHUT_RDWR);
          break;
        case kClose:  // only failures: the send before it failed
          ::close(fd);
          break;
        case kReceive: {
          if (cqe->res <= 0) {
            if (!more) {
              if (cqe->res == -ENOBUFS) {
                receive(ring, fd);
              } else {
                ::close(fd);
              }
            }
            break;
          }
          const unsigned id = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
          char* data = &memory[id * kBufferSize];
          Connection& c = connection(fd);
          const std::size_t heads = heads_ended(c, data, static_cast<std::size_t>(cqe->res));
          if (heads > 0) send_replies(ring, fd, replies[c.reply], closing ? 1 : heads);
          io_uring_buf_ring_add(buffers, data, kBufferSize, static_cast<unsigned short>(id), mask,
                                0);
          io_uring_buf_ring_advance(buffers, 1);
          if (!more && !(closing && heads > 0)) receive(ring, fd);
          break;
        }
      }
    }
    io_uring_cq_advance(&ring, seen);
  }
}

// ------------------------------------------------------------------ epoll

std::vector<char> buffer(65536);

// Reads what the connection has; answers the heads that ended. False when
// the connection was closed here.
bool read_and_answer(int fd) {
  Connection& c = connection(fd);
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    std::size_t heads = heads_ended(c, buffer.data(), static_cast<std::size_t>(n));
    if (heads > 0) {
      const Reply& reply = replies[c.reply];
      if (closing) heads = 1;
      while (heads > 0) {
        const std::size_t count = std::min(heads, reply.per_batch);
        heads -= count;
        const std::size_t size = count * reply.bytes.size();
        if (::send(fd, reply.batch.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL) !=
            static_cast<ssize_t>(size)) {
          ::close(fd);
          return false;
        }
      }
      if (closing) {
        ::close(fd);
        return false;
      }
    }
    // A short read proves the socket empty (the registration is
    // edge-triggered and also asks for the peer's close).
    if (static_cast<std::size_t>(n) < buffer.size()) return true;
  }
}

void serve_epoll(int port) {
  const int listener = listen_on(port, SOCK_NONBLOCK | SOCK_CLOEXEC);
  int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) fail("epoll_create1");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  if (::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event) != 0) fail("epoll_ctl");
  epoll_event events[256];
  for (;;) {
    int ready = ::epoll_wait(poller, events, 256, -1);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd != listener) {
        read_and_answer(fd);
        continue;
      }
      int accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (accepted < 0) continue;
      connection(accepted) = Connection{};
      if (closing && !read_and_answer(accepted)) continue;
      epoll_event added{};
      added.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      added.data.fd = accepted;
      if (::epoll_ctl(poller, EPOLL_CTL_ADD, accepted, &added) != 0) ::close(accepted);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool engine_ok =
      argc >= 5 && (std::strcmp(argv[1], "uring") == 0 || std::strcmp(argv[1], "epoll") == 0);
  const bool mode_ok =
      argc >= 5 && (std::strcmp(argv[2], "keep-alive") == 0 || std::strcmp(argv[2], "close") == 0);
  if (!engine_ok || !mode_ok || argc - 4 > 255) {
    std::fprintf(stderr,
                 "usage: floor-server uring|epoll keep-alive|close PORT TARGET=REPLY_FILE...\n");
    return 2;
  }
  closing = std::strcmp(argv[2], "close") == 0;
  for (int i = 4; i < argc; ++i) {
    const char* equals = std::strchr(argv[i], '=');
    if (equals == nullptr) {
      std::fprintf(stderr, "floor-server: %s: expected TARGET=REPLY_FILE\n", argv[i]);
      return 2;
    }
    Reply reply;
    reply.target.assign(argv[i], static_cast<std::size_t>(equals - argv[i]));
    std::ifstream file(equals + 1, std::ios::binary);
    reply.bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (!file || reply.bytes.empty()) {
      std::fprintf(stderr, "floor-server: %s: no reply to send\n", equals + 1);
      return 2;
    }
    reply.per_batch = std::max<std::size_t>(1, kBatchBytes / reply.bytes.size());
    for (std::size_t n = 0; n < reply.per_batch; ++n) reply.batch += reply.bytes;
    replies.push_back(std::move(reply));
  }
  const int port = std::atoi(argv[3]);
  if (std::strcmp(argv[1], "uring") == 0) {
    serve_uring(port);
  } else {
    serve_epoll(port);
  }
}
