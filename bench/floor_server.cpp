// The least a server can do per keep-alive request on this machine: answer
// every read that ends a request head with the same fixed bytes, and nothing
// else (no parsing, no routes, no deadlines, no memory return). The bench
// runs it beside the sidecar (bench/floor.py) so that the sidecar's CPU per
// request can be read against what the kernel alone costs with each engine's
// system calls:
//
//   uring  multishot accept, multishot receive into a provided buffer ring,
//          replies sent with MSG_DONTWAIT and no completion when they went
//          whole, one submit-and-wait per loop (one system call a request);
//   epoll  edge-triggered epoll_wait, recv, send (three calls a request).
//
// One request per read: for clients that wait for each reply (wrk without
// pipelining), not for pipelining. Listens on 127.0.0.1:PORT until killed.
//
//   floor-server uring|epoll PORT REPLY_FILE
#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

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

bool ends_head(const char* data, std::size_t size) {
  return std::string_view(data, size).find("\r\n\r\n") != std::string_view::npos;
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
enum Kind : std::uint64_t { kAccept = 1, kReceive = 2, kSend = 3 };

std::uint64_t tag(int fd, Kind kind) { return (static_cast<std::uint64_t>(fd) << 8) | kind; }

void receive(io_uring& ring, int fd) {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  io_uring_prep_recv_multishot(sqe, fd, nullptr, 0, 0);
  sqe->flags |= IOSQE_BUFFER_SELECT;
  sqe->buf_group = 0;
  io_uring_sqe_set_data64(sqe, tag(fd, kReceive));
}

void serve_uring(int port, const std::string& reply) {
  io_uring ring{};
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL;
  if (int e = io_uring_queue_init_params(256, &ring, &params); e < 0) {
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
          if (cqe->res >= 0) receive(ring, cqe->res);
          if (!more) fail("multishot accept ended");
          break;
        case kSend:  // only failures come back
          ::shutdown(fd, SHUT_RDWR);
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
          if (ends_head(data, static_cast<std::size_t>(cqe->res))) {
            io_uring_sqe* send = io_uring_get_sqe(&ring);
            io_uring_prep_send(send, fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            send->flags |= IOSQE_CQE_SKIP_SUCCESS;
            io_uring_sqe_set_data64(send, tag(fd, kSend));
          }
          io_uring_buf_ring_add(buffers, data, kBufferSize, static_cast<unsigned short>(id), mask,
                                0);
          io_uring_buf_ring_advance(buffers, 1);
          if (!more) receive(ring, fd);
          break;
        }
      }
    }
    io_uring_cq_advance(&ring, seen);
  }
}

// ------------------------------------------------------------------ epoll

void serve_epoll(int port, const std::string& reply) {
  const int listener = listen_on(port, SOCK_NONBLOCK | SOCK_CLOEXEC);
  int poller = ::epoll_create1(EPOLL_CLOEXEC);
  if (poller < 0) fail("epoll_create1");
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  if (::epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event) != 0) fail("epoll_ctl");
  std::vector<char> buffer(65536);
  epoll_event events[256];
  for (;;) {
    int ready = ::epoll_wait(poller, events, 256, -1);
    for (int i = 0; i < ready; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        int connection = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (connection < 0) continue;
        epoll_event added{};
        added.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        added.data.fd = connection;
        if (::epoll_ctl(poller, EPOLL_CTL_ADD, connection, &added) != 0) ::close(connection);
        continue;
      }
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        if (n < 0 && errno == EAGAIN) continue;
        ::close(fd);
        continue;
      }
      if (ends_head(buffer.data(), static_cast<std::size_t>(n))) {
        ::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "uring") != 0 && std::strcmp(argv[1], "epoll") != 0)) {
    std::fprintf(stderr, "usage: floor-server uring|epoll PORT REPLY_FILE\n");
    return 2;
  }
  std::ifstream file(argv[3], std::ios::binary);
  std::string reply((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file || reply.empty()) {
    std::fprintf(stderr, "floor-server: %s: no reply to send\n", argv[3]);
    return 2;
  }
  const int port = std::atoi(argv[2]);
  if (std::strcmp(argv[1], "uring") == 0) {
    serve_uring(port, reply);
  } else {
    serve_epoll(port, reply);
  }
}
