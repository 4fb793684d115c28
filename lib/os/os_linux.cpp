// The operating-system layer on Linux (os.hpp); os_windows.cpp is the same for Windows.
#include "lib/os/os.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __GLIBC__
#include <nss.h>
#include <sys/auxv.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace os {

namespace {

// Set by the stop signal's handler as it begins to end the process: from
// then on nothing more is written and no other exit status can win. The
// handler shuts the listener, and a serving thread that sees its accept fail
// for that must not report the failure or end the process with status 1.
std::atomic<bool> stopping{false};

void write_fd(int fd, std::string_view bytes) {
  if (stopping.load()) return;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A stop signal that comes before serving starts is only noted; once
// serving has begun, the handler ends the process itself. Both flags are
// lock-free, so safe in a handler, and either the handler sees that serving
// has begun or serve_until_stopped sees the signal.
std::atomic<bool> stop_seen{false};
std::atomic<bool> exit_on_stop{false};

// One mark a descriptor number (shut_at_stop), for as many descriptors as
// the process may ever open: address space reserved once, whose pages the
// system fills only as connections reach them. The handler reads the marks
// up to the highest number ever marked. A marked number is closed only
// through close_socket, which keeps it from closing once the stop has begun,
// so every socket the handler finds marked is still the one it marked.
using Mark = std::atomic<unsigned char>;
static_assert(Mark::is_always_lock_free);
std::atomic<Mark*> stop_marks{nullptr};
std::size_t stop_mark_count = 0;
std::atomic<int> highest_marked{-1};

void shut_marked_sockets() {
  Mark* marks = stop_marks.load();
  if (!marks) return;
  const int highest = highest_marked.load();
  for (int fd = 0; fd <= highest; ++fd) {
    if (marks[fd].load()) ::shutdown(fd, SHUT_RDWR);
  }
}

extern "C" void on_stop_signal(int) {
  stop_seen.store(true);
  if (exit_on_stop.load()) {
    stopping.store(true);
    shut_marked_sockets();
    ::_exit(0);
  }
}

void reserve_stop_marks() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // The kernel's own ceiling on descriptors (fs.nr_open) is 2^20 unless
  // raised; a descriptor beyond the marks is left to close with the process.
  constexpr rlim_t kMost = rlim_t{1} << 20;
  const rlim_t count = limit.rlim_max == RLIM_INFINITY ? kMost : std::min(limit.rlim_max, kMost);
  void* area = ::mmap(nullptr, count * sizeof(Mark), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (area == MAP_FAILED) return;
  stop_mark_count = count;
  stop_marks.store(static_cast<Mark*>(area));
}

}  // namespace

void init_process() {
  std::signal(SIGPIPE, SIG_IGN);
#ifdef __GLIBC__
  // Blocks of 128 KiB and more (a large request head and the redirect that
  // echoes it) come from the system and go back to it when freed. A head
  // that grows towards its 1 MiB limit passes through a block of every size
  // on the way; in the shared heaps each one it leaves is a hole that other
  // blocks in use keep resident, some 5 MiB of them beside 200 such heads
  // at 256 KiB. Below the bar stay the blocks a connection keeps and
  // reuses: its reply batch (64 KiB and a reply) and its small buffers.
  // Left to itself the allocator raises that bar after the first such block
  // is freed, and then keeps up to twice the largest one at the top of each
  // thread's heap for as long as the process runs.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // One heap per serving thread would reserve 64 MiB of address space
  // each and keep what one thread freed from the others: a few heaps,
  // shared, keep the process's size near what it holds. The request path
  // allocates nothing, so the threads seldom meet in the allocator.
  mallopt(M_ARENA_MAX, 4);
  // Until the serving threads have their heaps, a heap is made with room
  // for 16 MiB of blocks (address space it reserves anyway; nothing is
  // resident until used). A heap that grows afterwards asks the system to
  // open each new piece of it, holding its lock and the process's memory
  // map while it does: threads that meet a burst of new connections
  // together then wait on each other for every few pages. Only the first
  // 16 MiB of each heap grow without that; heaps_made() goes back to the
  // usual margin, which is what trimming keeps too.
  mallopt(M_TOP_PAD, 16 * 1024 * 1024);
#endif
}

void heaps_made() {
#ifdef __GLIBC__
  mallopt(M_TOP_PAD, 128 * 1024);  // the allocator's own default
#endif
}

void prepare_name_lookup() {
#ifdef __GLIBC__
  // A statically linked binary (no program interpreter, so no AT_BASE)
  // looks up host names with the "files" and "dns" services built into it,
  // but loads any other service that nsswitch.conf names (myhostname, mdns,
  // resolve) from the system, where it belongs to the system's C library:
  // one of another version crashed the binary (Debian 13 with myhostname).
  // Host names in -listen then come from /etc/hosts and DNS alone, and a
  // name that only such a service knows is refused with a lookup error.
  // Setting this up reads nsswitch.conf, so a numeric -listen address,
  // which needs no lookup, does not pay for it at start-up.
  static const bool configured = [] {
    if (getauxval(AT_BASE) == 0) __nss_configure_lookup("hosts", "files dns");
    return true;
  }();
  (void)configured;
#endif
}

bool send_now(int socket, const char* data, std::size_t size, std::size_t& sent) {
  sent = 0;
  while (sent < size) {
    ssize_t n = ::send(socket, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  return true;
}

// Accepted sockets inherit these from the listener on Linux, which saves
// four system calls per connection.
void prepare_accepted(SocketHandle, int) {}

int accept_now(int listener, std::error_code& ec) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      ec.clear();
      return fd;
    }
    if (errno == EINTR) continue;
    ec = std::error_code(errno, std::system_category());
    return -1;
  }
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

std::optional<std::string> env_utf8(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

void write_stdout(std::string_view bytes) { write_fd(1, bytes); }
void write_stderr(std::string_view bytes) { write_fd(2, bytes); }

void fast_exit(int status) {
  // The stop's handler ends the process with status 0 in a moment.
  while (stopping.load()) ::pause();
  ::_exit(status);
}

bool local_time(std::int64_t unix_seconds, std::tm& out) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  return ::localtime_r(&t, &out) != nullptr;
}

unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<unsigned>(online) : 1;
}

void raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void prepare_listener(SocketHandle fd, int keepalive_idle_seconds) {
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepalive_idle_seconds,
               sizeof keepalive_idle_seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepalive_idle_seconds,
               sizeof keepalive_idle_seconds);
  // Fixed socket buffers instead of ones the kernel grows to megabytes: a
  // client that never reads then holds a few batches of replies in the
  // kernel, not thousands that the thread would first have to make, and one
  // that sends without pause gets no more than a window's worth past what
  // the server has read.
  int receive = static_cast<int>(kReceiveBufferBytes);
  int send = static_cast<int>(kSendBufferBytes);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, sizeof receive);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
}

// Failures that concern only the connection being accepted: the peer reset
// or aborted it while it waited in the listen queue, or accept passed on an
// error that was already pending on the new connection, which accept(2)
// says to treat like "try again" for TCP (ENETDOWN, EPROTO, ENOPROTOOPT,
// EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH). The listener
// itself fails with other codes (EBADF, EINVAL, ENOTSOCK, ...).
bool is_aborted_accept(const std::error_code& ec) {
  switch (ec.value()) {
    case ECONNABORTED:
    case ECONNRESET:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

bool is_resource_exhaustion(const std::error_code& ec) {
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS ||
         ec.value() == ENOMEM;
}

void subscribe_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  if (!stop_marks.load()) reserve_stop_marks();
}

void shut_at_stop(int socket) {
  Mark* marks = stop_marks.load(std::memory_order_relaxed);
  if (!marks || socket < 0 || static_cast<std::size_t>(socket) >= stop_mark_count) return;
  marks[socket].store(1, std::memory_order_relaxed);
  int highest = highest_marked.load(std::memory_order_relaxed);
  while (socket > highest && !highest_marked.compare_exchange_weak(highest, socket)) {
  }
}

// The mark goes first; then either the handler read the mark before it went
// (and shuts the socket), or this thread sees that the stop has begun: both
// are sequentially consistent, so one of the two always holds.
void close_socket(int socket) {
  Mark* marks = stop_marks.load(std::memory_order_relaxed);
  if (marks && socket >= 0 && static_cast<std::size_t>(socket) < stop_mark_count) {
    marks[socket].store(0);
    if (stopping.load()) {
      ::shutdown(socket, SHUT_RDWR);
      for (;;) ::pause();
    }
  }
  ::close(socket);
}

// Serving takes the main thread, so the process has no thread that only
// waits: the system call of every socket then finds a descriptor table of
// one thread, which it may use without taking a reference. A signal that
// came before serving started ends the process here; later ones end it
// from the handler.
void serve_until_stopped(const std::function<void()>& serve) {
  exit_on_stop.store(true);
  if (stop_seen.load()) {
    shut_marked_sockets();
    fast_exit(0);
  }
  serve();
  // Serving does not return; if it did, the next stop signal still ends
  // the process.
  for (;;) ::pause();
}

// A new thread takes its signal mask from the thread that creates it, so
// the stop signals are blocked here just while the thread is made. Without
// that, a signal could land on the new thread before its runtime has set it
// up (the sanitizer builds then warn about an unknown stack).
std::thread start_thread(std::function<void()> body) {
  sigset_t stops;
  sigset_t previous;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
  struct RestoreMask {
    const sigset_t& mask;
    ~RestoreMask() { ::pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};
  return std::thread(std::move(body));
}

}  // namespace os
