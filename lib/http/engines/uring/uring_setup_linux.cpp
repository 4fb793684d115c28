// Setting up the io_uring engine's ring and buffers, checking that the
// kernel has everything the engine uses, and giving the memory back
// (uring_engine.hpp); the serving itself is in uring_engine_linux.cpp.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "lib/http/engines/checked_memory.hpp"
#include "lib/http/engines/uring/uring_engine.hpp"
#include "lib/http/engines/uring/uring_ops.hpp"
#include "lib/os/os.hpp"

namespace http::serving {

using uring_ops::errno_code;

namespace {

// The rings' pages count in the resting size; completions beyond what the
// queue holds wait in the kernel, which loses none.
constexpr unsigned kEntries = 128;
constexpr unsigned kCompletions = 1024;
// The probes' operations; no completion of the serving code has this tag
// (or the one after it).
constexpr std::uint64_t kProbeTag = 0xfe;

// Multishot receive is a flag of the receive operation, which the kernel's
// list of operations does not show: it is tried once per process on a
// socket pair, a byte through and the close after it.
std::atomic<int> multishot_recv_works{0};  // 0: not tried, 1: works, -1: does not
// Multishot accept likewise, on a listening socket of its own; without it
// the engine starts a single accept every turn.
std::atomic<int> multishot_accept_works{0};
// Whether a send flagged MSG_DONTWAIT is made inline, within the submit,
// even on a blocking socket: tried once per process the same way.
std::atomic<int> inline_send_works{0};
// Whether a close linked to such a send runs when it sent everything and
// only then: tried once per process the same way.
std::atomic<int> linked_close_works{0};

// `fd` is still the socket whose inode is `inode` (not closed, nor its
// number taken by another).
bool same_socket(int fd, ino_t inode) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode;
}

ino_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// One bounded wait of the probes: what is queued goes to the kernel, at
// most `limit` passes for a completion, and each completion of the probes'
// operation is handed to `take`.
template <typename Take>
void probe_round(io_uring& ring, __kernel_timespec limit, Take&& take) {
  io_uring_cqe* cqe = nullptr;
  io_uring_submit_and_wait_timeout(&ring, &cqe, 1, &limit, nullptr);
  io_uring_cqe* batch[8];
  const unsigned n = io_uring_peek_batch_cqe(&ring, batch, 8);
  for (unsigned i = 0; i < n; ++i) {
    if (batch[i]->user_data == kProbeTag) take(*batch[i]);
  }
  io_uring_cq_advance(&ring, n);
}

}  // namespace

UringEngine::UringEngine(std::error_code& ec) {
  io_uring_params params{};
  std::error_code failed = open_ring(params);
  if (!failed) failed = set_up_buffers();
  if (!failed) failed = probe_features(params.flags);
  if (failed) ec = failed;
}

// The ring, with the flags that suit a ring only its own thread submits
// to, then fewer for kernels that do not know them; and the features and
// operations the engine uses, which the kernel must have. `params` is left
// as the kernel filled it in.
std::error_code UringEngine::open_ring(io_uring_params& params) {
  const unsigned tiers[] = {
      IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL,
      IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SUBMIT_ALL,
      IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SUBMIT_ALL,
      0,
  };
  int r = -EINVAL;
  for (unsigned flags : tiers) {
    params = io_uring_params{};
    params.flags = flags | IORING_SETUP_CQSIZE;
    params.cq_entries = kCompletions;
    r = io_uring_queue_init_params(kEntries, &ring_, &params);
    if (r != -EINVAL) break;
  }
  if (r < 0) return errno_code(-r);
  ring_ready_ = true;
  // Each wait then skips looking up the ring's descriptor; a kernel without
  // it looks it up as before.
  io_uring_register_ring_fd(&ring_);
  const unsigned needed = IORING_FEAT_EXT_ARG | IORING_FEAT_NODROP | IORING_FEAT_FAST_POLL;
  if ((params.features & needed) != needed) return errno_code(ENOSYS);
  io_uring_probe* probe = io_uring_get_probe_ring(&ring_);
  bool ops = probe != nullptr;
  for (int op : {IORING_OP_ACCEPT, IORING_OP_RECV, IORING_OP_SEND, IORING_OP_ASYNC_CANCEL,
                 IORING_OP_TIMEOUT, IORING_OP_TIMEOUT_REMOVE}) {
    ops = ops && io_uring_opcode_supported(probe, op);
  }
  if (probe) io_uring_free_probe(probe);
  if (!ops) return errno_code(ENOSYS);
  return {};
}

// The receive buffers and the ring of their addresses, registered with the
// kernel and all handed to it. They are pages of their own, so that trim()
// can give them back.
std::error_code UringEngine::set_up_buffers() {
  buf_ring_bytes_ = kBuffers * sizeof(io_uring_buf);
  void* ring_mem =
      ::mmap(nullptr, buf_ring_bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  void* buf_mem = ::mmap(nullptr, kBufferBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (ring_mem != MAP_FAILED) buf_ring_ = static_cast<io_uring_buf_ring*>(ring_mem);
  if (buf_mem != MAP_FAILED) buffers_ = static_cast<char*>(buf_mem);
  if (!buf_ring_ || !buffers_) return errno_code(ENOMEM);
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uint64_t>(buf_ring_);
  reg.ring_entries = kBuffers;
  reg.bgid = kGroup;
  const int r = io_uring_register_buf_ring(&ring_, &reg, 0);
  if (r < 0) return errno_code(-r);
  buffers_registered_ = true;
  io_uring_buf_ring_init(buf_ring_);
  const int mask = io_uring_buf_ring_mask(kBuffers);
  for (unsigned i = 0; i < kBuffers; ++i) {
    io_uring_buf_ring_add(buf_ring_, buffers_ + i * kReadBytes, kReadBytes,
                          static_cast<unsigned short>(i), mask, static_cast<int>(i));
  }
  io_uring_buf_ring_advance(buf_ring_, kBuffers);
  first_read_ = buffers_ + kBuffers * kReadBytes;
  forbid_memory(buffers_, kBufferBytes);
  return {};
}

// What the kernel's list of operations does not show, tried once per
// process: multishot receive, which the engine needs, and multishot accept
// and inline sends, which it uses where they work. `ring_flags` are those
// the ring was set up with.
std::error_code UringEngine::probe_features(unsigned ring_flags) {
  if (multishot_recv_works.load() == 0) {
    multishot_recv_works.store(probe_multishot_recv() ? 1 : -1);
  }
  if (multishot_recv_works.load() < 0) return errno_code(ENOSYS);
  if (multishot_accept_works.load() == 0) {
    multishot_accept_works.store(probe_multishot_accept() ? 1 : -1);
  }
  has_multishot_accept_ = multishot_accept_works.load() > 0;
  // Without it, or when a failing submission could leave later ones in the
  // queue, waits count on no send.
  if (inline_send_works.load() == 0) {
    inline_send_works.store(probe_inline_send() ? 1 : -1);
  }
  inline_sends_ = inline_send_works.load() > 0 && (ring_flags & IORING_SETUP_SUBMIT_ALL);
  if (inline_sends_ && linked_close_works.load() == 0) {
    linked_close_works.store(probe_linked_close() ? 1 : -1);
  }
  linked_close_ = inline_sends_ && linked_close_works.load() > 0;
  return {};
}

// An inline send, as the engine makes its copies' sends, on one end of a
// socket pair: true when its completion came with the submit, with its
// result in `res`. One that did not is cancelled and the pair shut, which ends it;
// every wait is bounded.
bool UringEngine::probe_one_send(int fd, int peer, const char* data, std::size_t size, int& res,
                                 int linked_close) {
  io_uring_sqe* s = sqe();
  io_uring_prep_send(s, fd, data, size, MSG_NOSIGNAL | MSG_WAITALL | MSG_DONTWAIT);
  s->flags |= IOSQE_CQE_SKIP_SUCCESS;
  io_uring_sqe_set_data64(s, kProbeTag);
  if (linked_close >= 0) {
    s->flags |= IOSQE_IO_LINK;
    io_uring_sqe* c = sqe();
    io_uring_prep_close(c, linked_close);
    c->flags |= IOSQE_CQE_SKIP_SUCCESS;
    io_uring_sqe_set_data64(c, kProbeTag + 1);
  }
  bool came = false, ended = false;
  for (int round = 0; round < 4 && !ended; ++round) {
    probe_round(ring_, {0, 200 * 1000 * 1000}, [&](const io_uring_cqe& cqe) {
      came = round == 0;
      res = cqe.res;
      ended = true;
    });
    if (!ended && round == 0) {
      io_uring_sqe* c = sqe();
      io_uring_prep_cancel64(c, kProbeTag, 0);
      io_uring_sqe_set_data64(c, kProbeTag + 1);
      ::shutdown(peer, SHUT_RDWR);
    }
  }
  return came;
}

// The engine's copies rely on two things an inline send must do on a
// blocking socket: fail with EAGAIN within the submit when there is no
// room, and report the bytes it did send when only some fit (a kernel that
// lost them would have the engine send them twice).
bool UringEngine::probe_inline_send() {
  int full[2], part[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, full) != 0) return false;
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, part) != 0) {
    ::close(full[0]);
    ::close(full[1]);
    return false;
  }
  const int small = 4096;
  ::setsockopt(full[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(part[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  static char block[64 * 1024];
  bool filled = false;
  for (int i = 0; i < 4096 && !filled; ++i) {
    filled = ::send(full[0], block, 4096, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EAGAIN;
  }
  int no_room = 0, some = 0;
  const bool works = filled && probe_one_send(full[0], full[1], block, 1, no_room) &&
                     no_room == -EAGAIN &&
                     probe_one_send(part[0], part[1], block, sizeof block, some) && some > 0 &&
                     static_cast<std::size_t>(some) < sizeof block;
  for (int fd : {full[0], full[1], part[0], part[1]}) ::close(fd);
  return works;
}

// A close linked to an inline send, as link_close() queues it, closing a
// second descriptor of the sending socket: it must run, within the call
// that submits it, when the send placed every byte, and not run when the send found no room
// or placed only some (the engine then still has bytes to send on it).
bool UringEngine::probe_linked_close() {
  int room[2], full[2], part[2];
  int made = 0;
  for (int* pair : {room, full, part}) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) break;
    ++made;
  }
  bool works = made == 3;
  const int small = 4096;
  if (works) {
    ::setsockopt(full[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(part[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  }
  static char block[64 * 1024];
  bool filled = false;
  for (int i = 0; works && i < 4096 && !filled; ++i) {
    filled = ::send(full[0], block, 4096, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno == EAGAIN;
  }
  works = works && filled;
  // The second descriptors, and which of them are known to be open still.
  int second[3] = {-1, -1, -1};
  ino_t inode[3] = {0, 0, 0};
  int* pairs[3] = {room, full, part};
  for (int i = 0; works && i < 3; ++i) {
    second[i] = ::fcntl(pairs[i][0], F_DUPFD_CLOEXEC, 0);
    inode[i] = inode_of(pairs[i][0]);
    works = second[i] >= 0 && inode[i] != 0;
  }
  if (works) {
    // Room for it: nothing completes, and the close has run by the time
    // the call that submitted them returns.
    io_uring_sqe* s = sqe();
    io_uring_prep_send(s, room[0], block, 1, MSG_NOSIGNAL | MSG_WAITALL | MSG_DONTWAIT);
    s->flags |= IOSQE_CQE_SKIP_SUCCESS | IOSQE_IO_LINK;
    io_uring_sqe_set_data64(s, kProbeTag);
    io_uring_sqe* c = sqe();
    io_uring_prep_close(c, second[0]);
    c->flags |= IOSQE_CQE_SKIP_SUCCESS;
    io_uring_sqe_set_data64(c, kProbeTag + 1);
    bool completed = false;
    probe_round(ring_, {0, 0}, [&](const io_uring_cqe&) { completed = true; });
    works = !same_socket(second[0], inode[0]) && !completed;
    if (works) second[0] = -1;  // closed by the ring
  }
  int no_room = 0, some = 0;
  works = works && probe_one_send(full[0], full[1], block, 1, no_room, second[1]) &&
          no_room == -EAGAIN && same_socket(second[1], inode[1]) &&
          probe_one_send(part[0], part[1], block, sizeof block, some, second[2]) && some > 0 &&
          static_cast<std::size_t>(some) < sizeof block && same_socket(second[2], inode[2]);
  // What is left of the probe's completions (the cancelled closes') goes.
  probe_round(ring_, {0, 0}, [](const io_uring_cqe&) {});
  for (int i = 0; i < 3; ++i) {
    if (second[i] >= 0 && same_socket(second[i], inode[i])) ::close(second[i]);
  }
  for (int i = 0; i < made; ++i) {
    ::close(pairs[i][0]);
    ::close(pairs[i][1]);
  }
  return works;
}

// One byte through a socket pair must come back with a buffer of the ring
// and the receive still armed; the close then ends it. Every wait is
// bounded.
bool UringEngine::probe_multishot_recv() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  io_uring_sqe* s = sqe();
  io_uring_prep_recv_multishot(s, pair[0], nullptr, 0, 0);
  s->flags |= IOSQE_BUFFER_SELECT;
  s->buf_group = kGroup;
  io_uring_sqe_set_data64(s, kProbeTag);
  bool data = false, more = false, ended = false;
  const char byte = 'x';
  bool wrote = ::write(pair[1], &byte, 1) == 1;
  for (int round = 0; wrote && round < 4 && !ended; ++round) {
    probe_round(ring_, {1, 0}, [&](const io_uring_cqe& cqe) {
      if (cqe.flags & IORING_CQE_F_BUFFER) {
        give_back(static_cast<std::uint16_t>(cqe.flags >> IORING_CQE_BUFFER_SHIFT));
      }
      if (cqe.res == 1 && (cqe.flags & IORING_CQE_F_BUFFER)) {
        data = true;
        more = (cqe.flags & IORING_CQE_F_MORE) != 0;
        // The writer's close ends the receive with the end of input.
        ::close(pair[1]);
        pair[1] = -1;
      } else if (!(cqe.flags & IORING_CQE_F_MORE)) {
        ended = true;
      }
    });
  }
  if (pair[1] >= 0) ::close(pair[1]);
  ::close(pair[0]);
  return data && more && ended;
}

// A connection to a listening socket of the probe's own, bound to the
// loopback address, must come back with the accept still armed; a cancel
// then ends it. Every wait is bounded.
bool UringEngine::probe_multishot_accept() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const auto* any = reinterpret_cast<sockaddr*>(&address);
  int client = -1;
  if (::bind(listener, any, length) == 0 && ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  bool accepted = false, more = false, ended = false;
  if (client >= 0 && ::connect(client, any, length) == 0) {
    io_uring_sqe* s = sqe();
    io_uring_prep_multishot_accept(s, listener, nullptr, nullptr, SOCK_CLOEXEC);
    io_uring_sqe_set_data64(s, kProbeTag);
    for (int round = 0; round < 4 && !ended; ++round) {
      probe_round(ring_, {1, 0}, [&](const io_uring_cqe& cqe) {
        if (cqe.res >= 0) {
          ::close(cqe.res);
          accepted = true;
          more = (cqe.flags & IORING_CQE_F_MORE) != 0;
        }
        if (!(cqe.flags & IORING_CQE_F_MORE)) ended = true;
      });
      if (accepted && !ended) {
        io_uring_sqe* c = sqe();
        io_uring_prep_cancel64(c, kProbeTag, 0);
        io_uring_sqe_set_data64(c, kProbeTag + 1);
      }
    }
  }
  if (client >= 0) ::close(client);
  ::close(listener);
  return accepted && more && ended;
}

UringEngine::~UringEngine() {
  for (Slot& s : slots_) {
    if (s.fd >= 0) os::close_socket(s.fd);
  }
  // Sockets whose slot closed while their last reply was being sent.
  for (auto& o : outgoing_) {
    if (o->close_after) os::close_socket(o->fd);
  }
  if (ring_ready_) {
    if (buffers_registered_) io_uring_unregister_buf_ring(&ring_, kGroup);
    io_uring_queue_exit(&ring_);
  }
  if (buffers_) allow_memory(buffers_, kBufferBytes);
  if (buffers_) ::munmap(buffers_, kBufferBytes);
  if (buf_ring_) ::munmap(buf_ring_, buf_ring_bytes_);
}

void UringEngine::trim() {
  if (open_ != 0) return;
  std::vector<Slot>().swap(slots_);
  std::vector<std::uint32_t>().swap(rearm_);
  std::vector<FirstReceive>().swap(read_first_);
  std::vector<BusyReceive>().swap(busy_running_);
  std::vector<std::uint32_t>().swap(resumed_);
  std::vector<std::uint32_t>().swap(carry_);
  resumed_pos_ = 0;
  std::string().swap(delivering_);
  // Unconfirmed inline sends name their copies by index: the copies stay
  // until every one of them is known done.
  if (spare_outgoing_.size() == outgoing_.size() && inline_unconfirmed_.empty()) {
    std::vector<std::unique_ptr<Outgoing>>().swap(outgoing_);
    std::vector<std::uint32_t>().swap(spare_outgoing_);
    std::vector<InlineSend>().swap(inline_unconfirmed_);
  }
  // The kernel fills a given-back page anew when it is next used.
  if (held_buffer_ < 0) ::madvise(buffers_, kBufferBytes, MADV_DONTNEED);
}

}  // namespace http::serving
