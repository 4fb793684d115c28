// The serving side of the io_uring engine (uring_engine.hpp): the wait and
// its timer, accepts, receives and what they hold, pause, resume and close;
// sending is in uring_send_linux.cpp, the setup in uring_setup_linux.cpp.
#include "lib/http/engines/uring/uring_engine.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "lib/http/engines/checked_memory.hpp"
#include "lib/http/engines/uring/uring_ops.hpp"
#include "lib/os/os.hpp"

namespace http::serving {

using uring_ops::errno_code;
using uring_ops::gen_of;
using uring_ops::id_of;
using uring_ops::kAcceptOp;
using uring_ops::kCancelOp;
using uring_ops::kCopyOp;
using uring_ops::kGenMask;
using uring_ops::kPollOp;
using uring_ops::kRecvOp;
using uring_ops::kSendOp;
using uring_ops::kTimerOp;
using uring_ops::Op;
using uring_ops::op_of;
using uring_ops::tag;

// A full submission queue goes to the kernel at once, so a slot is always
// there.
io_uring_sqe* UringEngine::sqe() {
  io_uring_sqe* s = io_uring_get_sqe(&ring_);
  while (!s) {
    io_uring_submit(&ring_);
    ++submits_;
    s = io_uring_get_sqe(&ring_);
  }
  ++sqes_taken_;
  return s;
}

void UringEngine::give_back(std::uint16_t buffer) {
  forbid_memory(buffers_ + std::size_t{buffer} * kReadBytes, kReadBytes);
  io_uring_buf_ring_add(buf_ring_, buffers_ + std::size_t{buffer} * kReadBytes, kReadBytes, buffer,
                        io_uring_buf_ring_mask(kBuffers), 0);
  io_uring_buf_ring_advance(buf_ring_, 1);
}

void UringEngine::cancel(std::uint64_t user_data) {
  io_uring_sqe* s = sqe();
  io_uring_prep_cancel64(s, user_data, 0);
  io_uring_sqe_set_data64(s, tag(kCancelOp));
  s->flags |= IOSQE_CQE_SKIP_SUCCESS;
}

// The ring waits in the kernel for connections, so the listener need not
// be non-blocking; a blocking one is what every kernel's ring accepts
// from. All threads' engines are of one kind, so none depends on the flag.
//
// The kernel wakes one waiting accept per connection, the first in the
// listener's queue. A multishot accept keeps its place there, so with other
// threads' rings on the same listener it would take every connection; a
// single accept, started again each turn, goes to the back of the queue
// once it has one, so the threads take connections in turn.
void UringEngine::watch_listener(int fd, bool shared) {
  listener_ = fd;
  accept_multishot_ = has_multishot_accept_ && !shared;
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  accepting_ = true;
}

// The accept is (re)started at the next wait(), after the driver has seen
// the failure that ended it and could stop accepting.
void UringEngine::set_accepting(bool on) {
  accepting_ = on;
  if (!on && accept_armed_) cancel(tag(kAcceptOp));
}

void UringEngine::arm_accept() {
  io_uring_sqe* s = sqe();
  if (accept_multishot_) {
    io_uring_prep_multishot_accept(s, listener_, nullptr, nullptr, SOCK_CLOEXEC);
  } else {
    io_uring_prep_accept(s, listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  io_uring_sqe_set_data64(s, tag(kAcceptOp));
  accept_armed_ = true;
}

// A wait with a time limit of its own costs the kernel a timer armed and
// cancelled at every wait: once a request on a kept connection, since
// there is nearly always a deadline pending. The ring's timer instead
// stays armed across waits, at the earliest time the driver asked for,
// and is moved only when it must ring earlier; one that rings before the
// driver's next deadline (that deadline moved later since) only brings a
// turn with nothing to do, after which the driver asks again.
void UringEngine::arm_timer(std::chrono::steady_clock::time_point at) {
  if (timer_armed_) {
    io_uring_sqe* r = sqe();
    io_uring_prep_timeout_remove(r, tag(kTimerOp, 0, timer_gen_), 0);
    io_uring_sqe_set_data64(r, tag(kCancelOp));
    r->flags |= IOSQE_CQE_SKIP_SUCCESS;
  }
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  timer_spec_.tv_sec = since.count() / 1000000000;
  timer_spec_.tv_nsec = since.count() % 1000000000;
  ++timer_gen_;
  io_uring_sqe* t = sqe();
  // Absolute, on the monotonic clock the driver's deadlines are kept in.
  io_uring_prep_timeout(t, &timer_spec_, 0, IORING_TIMEOUT_ABS);
  io_uring_sqe_set_data64(t, tag(kTimerOp, 0, timer_gen_));
  timer_armed_ = true;
  timer_at_ = at;
}

// A multishot receive goes on taking buffers for as long as the peer sends,
// in one wait up to every buffer of the thread's ring, and what the
// connection cannot have yet is then copied and held. So a connection
// receives one buffer at a time (one_read) until a few receives in a row
// (16) have found less than a buffer (a client sending a request at a time),
// and again from when it sends past its share of a turn.
void UringEngine::arm_recv(std::uint32_t id) {
  Slot& s = slots_[id];
  io_uring_sqe* e = sqe();
  if (s.one_read) {
    io_uring_prep_recv(e, s.fd, nullptr, kReadBytes, 0);
  } else {
    io_uring_prep_recv_multishot(e, s.fd, nullptr, 0, 0);
  }
  e->flags |= IOSQE_BUFFER_SELECT;
  e->buf_group = kGroup;
  io_uring_sqe_set_data64(e, tag(kRecvOp, id, s.gen));
  s.recv_armed = true;
  s.queued_at = submits_;
}

void UringEngine::add(std::uint32_t id, std::uintptr_t handle) {
  if (id >= slots_.size()) slots_.resize(id + 1);
  Slot& s = slots_[id];
  s = Slot{};
  s.fd = static_cast<int>(handle);
  s.gen = ++next_gen_ & kGenMask;  // as much of it as a tag carries
  s.turn = turn_;
  ++open_;
  // The ring holds the socket for as long as its receive is pending, which
  // after the process's end lasts until the ring's teardown is done.
  os::shut_at_stop(s.fd);
  // A new connection's request has mostly come by the time the connection
  // is accepted: read at once, it is handed out in this turn, not after
  // the next wait has started a receive for it. The receive for what comes
  // after starts with the next wait, if the connection is still open then:
  // one answered and closed in this turn (a request and Connection: close)
  // never has one, so no cancel of it wakes the next wait. A connection
  // with nothing to read yet waits in a poll instead, which takes no
  // buffer: when a crowd that has kept quiet sends all at once, its first
  // bytes do not take the buffers the connections beside it need
  // (rearm_receives()).
  if (read_first(id) == FirstRead::kNone) {
    arm_poll(id);
    return;
  }
  try {
    read_first_.push_back({id, s.gen});
  } catch (const std::bad_alloc&) {
    arm_recv(id);  // at once, as nothing else would start it
  }
}

// Reads what the connection has into the engine's own buffer. Its bytes
// are then handed out by the next call to next(); without bytes, whether
// there were none yet or the read found an end or a failure (which the
// receive then reports), or another's first bytes are still to go.
UringEngine::FirstRead UringEngine::read_first(std::uint32_t id) {
  if (first_pending_) return FirstRead::kOther;
  const FirstRead got = read_own(slots_[id]);
  if (got == FirstRead::kBytes) {
    first_pending_ = true;
    first_id_ = id;
    first_gen_ = slots_[id].gen;
  }
  return got;
}

// One read into the engine's own buffer (first_read_, first_size_): bytes,
// none yet, or an end or a failure.
UringEngine::FirstRead UringEngine::read_own(Slot& s) {
  allow_memory(first_read_, kReadBytes);
  ssize_t n;
  do {
    n = ::recv(s.fd, first_read_, kReadBytes, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    forbid_memory(first_read_, kReadBytes);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? FirstRead::kNone
                                                              : FirstRead::kOther;
  }
  first_size_ = static_cast<std::size_t>(n);
  forbid_memory(first_read_ + first_size_, kReadBytes - first_size_);
  note_read(s, first_size_, false);
  ++s.turn_reads;
  return FirstRead::kBytes;
}

void UringEngine::arm_poll(std::uint32_t id) {
  Slot& s = slots_[id];
  io_uring_sqe* e = sqe();
  io_uring_prep_poll_add(e, s.fd, POLLIN);
  io_uring_sqe_set_data64(e, tag(kPollOp, id, s.gen));
  s.recv_armed = true;
  s.polling = true;
  s.queued_at = submits_;
}

// The tag of what waits for the connection's bytes, to cancel it by.
std::uint64_t UringEngine::receive_tag(std::uint32_t id) const {
  const Slot& s = slots_[id];
  return tag(s.polling ? kPollOp : kRecvOp, id, s.gen);
}

// The poll of a connection that had nothing to read when it was added: now
// readable, it is read at once into the engine's own buffer and a receive
// starts for what comes after. A poll cancelled for a pause leaves that to
// the resume; one that failed, or whose bytes were gone, is followed by a
// receive, which reports what there is.
bool UringEngine::take_poll(std::uint32_t id, const Completion& c, Event& event) {
  Slot& s = slots_[id];
  s.recv_armed = false;
  s.polling = false;
  if (s.paused || s.throttled) return false;
  if (c.res <= 0 || first_pending_) {
    queue_rearm(id);
    return false;
  }
  switch (read_own(s)) {
    case FirstRead::kNone:
      arm_poll(id);
      return false;
    case FirstRead::kOther:
      // The end of input, or a failed read.
      s.ended = true;
      event = conn_event(EventKind::kEnded, id);
      return true;
    case FirstRead::kBytes:
      break;
  }
  queue_rearm(id);
  first_out_ = true;
  event = conn_event(EventKind::kData, id, first_read_, first_size_);
  return true;
}

// The first bytes read by read_first(), unless their connection has closed
// since; a connection paused since holds them.
bool UringEngine::take_first(Event& event) {
  first_pending_ = false;
  Slot& s = slots_[first_id_];
  if (s.fd < 0 || s.gen != first_gen_) {
    forbid_memory(first_read_, kReadBytes);
    return false;
  }
  if (s.paused) {
    try {
      hold(first_id_, first_read_, first_size_);
    } catch (const std::bad_alloc&) {
      ::shutdown(s.fd, SHUT_RDWR);  // as for a receive's bytes (take_recv())
    }
    forbid_memory(first_read_, kReadBytes);
    return false;
  }
  first_out_ = true;
  event = conn_event(EventKind::kData, first_id_, first_read_, first_size_);
  return true;
}

// A receive that ended while the connection still wants bytes (out of
// buffers, or a cancel that overtook a resume) starts again next turn.
void UringEngine::queue_rearm(std::uint32_t id) {
  Slot& s = slots_[id];
  if (s.rearm) return;
  s.rearm = true;
  rearm_.push_back(id);
}

// An open connection that may be read and has no receive running.
bool UringEngine::wants_receive(const Slot& s) {
  return s.fd >= 0 && !s.paused && !s.throttled && !s.ended && !s.recv_armed;
}

// A connection's receives by what it has sent of late: for the order they
// start again in (rearm_receives()) and are handed out in
// (collect_completions()).
UringEngine::Kind UringEngine::kind(const Slot& s) {
  if (!s.read_any) return Kind::kFirst;
  return !s.full_read && s.short_reads >= 2 ? Kind::kRequestAtATime : Kind::kBusy;
}

// Buffers go first to the receives that find bytes at the submit, in the
// order they were queued, then to those whose bytes come while the thread
// waits; a receive that finds none left ends and starts again next turn.
// Beside a crowd that sends as fast as it can, a connection that sends a
// request at a time would lose that race turn after turn. So its receive
// starts first, then first receives; the crowd's start in the order they
// came while fewer than kBusyReceives of them count (those started this
// turn, and those started the turn before that have not ended, whose bytes
// may yet come during this wait), and the other buffers are left for the
// bytes that come while the thread waits. Counting every busy receive still
// running would not do: one that waits for bytes that never come would
// keep its place for good.
void UringEngine::rearm_receives() {
  for (Kind k : {Kind::kRequestAtATime, Kind::kFirst}) {
    for (std::uint32_t id : rearm_) {
      Slot& s = slots_[id];
      if (!s.rearm) continue;
      if (!wants_receive(s)) {
        s.rearm = false;
      } else if (kind(s) == k) {
        s.rearm = false;
        arm_recv(id);
      }
    }
  }
  // Those started in this turn or the last that have not ended count.
  unsigned busy = 0;
  std::size_t kept = 0;
  for (const BusyReceive& b : busy_running_) {
    const Slot* s = b.id < slots_.size() ? &slots_[b.id] : nullptr;
    if (turn_ - b.turn <= 1 && s && s->fd >= 0 && s->gen == b.gen && s->recv_armed && !s->polling) {
      busy_running_[kept++] = b;
      ++busy;
    }
  }
  busy_running_.resize(kept);
  std::size_t left = 0;
  for (std::uint32_t id : rearm_) {
    Slot& s = slots_[id];
    if (!s.rearm) continue;
    if (busy >= kBusyReceives) {
      rearm_[left++] = id;
      continue;
    }
    s.rearm = false;
    ++busy;
    arm_recv(id);
    busy_running_.push_back({id, s.gen, turn_});
  }
  rearm_.resize(left);
  busy_started_ = busy != 0;
}

void UringEngine::wait(int timeout_ms) {
  start_turn();
  __kernel_timespec ts{};
  __kernel_timespec* limit = wait_limit(timeout_ms, ts);
  io_uring_cqe* first = nullptr;
  io_uring_submit_and_wait_timeout(&ring_, &first, 1, limit, nullptr);
  ++submits_;
  // A wait runs a share of the ring's pending work (the kernel's, some 20
  // items), in the order it came. Beside busy connections that would leave
  // the bytes of the others behind theirs, turn after turn: the wait then
  // runs the rest too, as long as there is more, up to a batch. Without
  // them the kernel's share keeps turns short, which serves many keep-alive
  // connections with less delay.
  const bool crowd = busy_started_ || busy_completions();
  for (int i = 0; crowd && i < 16 && io_uring_cq_ready(&ring_) < kBatch; ++i) {
    const unsigned before = io_uring_cq_ready(&ring_);
    io_uring_get_events(&ring_);
    if (io_uring_cq_ready(&ring_) == before) break;
  }
  collect_completions();
}

// Queues what the last turn asked for (the accept, receives to start
// again) and puts first the connections whose held bytes go this turn.
void UringEngine::start_turn() {
  if (held_buffer_ >= 0) {
    give_back(static_cast<std::uint16_t>(held_buffer_));
    held_buffer_ = -1;
  }
  if (listener_ >= 0 && accepting_ && !accept_armed_) arm_accept();
  // Receives after a first read go first, as they would have at add().
  for (const FirstReceive& f : read_first_) {
    if (slots_[f.id].gen == f.gen && wants_receive(slots_[f.id])) arm_recv(f.id);
  }
  read_first_.clear();
  rearm_receives();
  resumed_.erase(resumed_.begin(), resumed_.begin() + static_cast<std::ptrdiff_t>(resumed_pos_));
  resumed_pos_ = 0;
  // Bytes held past a connection's share go first this turn.
  for (std::uint32_t id : carry_) {
    Slot& s = slots_[id];
    s.carried = false;
    if (s.fd >= 0 && !s.paused && !s.resumed && (s.holds() || s.ended)) {
      s.resumed = true;
      resumed_.push_back(id);
    }
  }
  carry_.clear();
  ++turn_;
}

// The time limit of this turn's wait: `ts`, filled in (zero when the wait
// must not sleep), or null when there is none or the ring's timer keeps it.
__kernel_timespec* UringEngine::wait_limit(int timeout_ms, __kernel_timespec& ts) {
  if (!resumed_.empty()) timeout_ms = 0;
  // Inline sends made before the last wait and not yet known done, or
  // that something waits on (the driver's bytes behind one, a close, a
  // half-close): this wait must not sleep, as only the wait's return lets
  // them be known done.
  if (inline_left_unconfirmed_ || inline_send_waited_on()) timeout_ms = 0;
  if (timeout_ms == 0) return &ts;  // no wait at all
  if (timeout_ms > 0 && !timer_refused_) {
    const auto at = now() + std::chrono::milliseconds(timeout_ms);
    if (!timer_armed_ || at < timer_at_) arm_timer(at);
    return nullptr;
  }
  if (timeout_ms > 0) {
    ts.tv_sec = timeout_ms / 1000;
    ts.tv_nsec = static_cast<long long>(timeout_ms % 1000) * 1000000;
    return &ts;
  }
  return nullptr;
}

// Whether the wait brought the bytes of a crowd: receives that filled a
// buffer, or first bytes of connections that were quiet until now, in
// numbers.
bool UringEngine::busy_completions() {
  io_uring_cqe* cqes[kBatch];
  const unsigned got = io_uring_peek_batch_cqe(&ring_, cqes, kBatch);
  unsigned busy = 0;
  for (unsigned i = 0; i < got; ++i) {
    const Op op = op_of(cqes[i]->user_data);
    busy += op == kPollOp || (op == kRecvOp && cqes[i]->res == static_cast<int>(kReadBytes));
  }
  return busy >= kBuffers / 4;
}

// Copies the completions the wait brought into the batch that next() hands
// out, behind those of the inline sends now confirmed.
void UringEngine::collect_completions() {
  io_uring_cqe* cqes[kBatch];
  const unsigned got = io_uring_peek_batch_cqe(&ring_, cqes, kBatch);
  Completion* kernel = batch_ + kConfirmed;  // moved down behind the confirmed ones
  for (unsigned i = 0; i < got; ++i) {
    kernel[i] = Completion{cqes[i]->user_data, cqes[i]->res, cqes[i]->flags};
  }
  io_uring_cq_advance(&ring_, got);
  // Copies confirmed sent go first: they finished before anything the wait
  // brought, and the connection's next reply must not queue behind them.
  const unsigned confirmed = confirm_inline_sends(kernel, got);
  // Then, each in the order it came: first the new connections and the
  // bytes of connections that send a request at a time or have just
  // connected; then the rest. A connection's receives are all on one side,
  // so they keep their order. What the first part makes is sent before the
  // rest is handed out (next()), so that a crowd's work in a long turn does
  // not delay the replies of the connections beside it.
  auto first_part = [this](const Completion& c) {
    const Op op = op_of(c.user_data);
    if (op == kAcceptOp) return true;
    if (op != kRecvOp && op != kPollOp) return false;
    const std::uint32_t id = id_of(c.user_data);
    if (id >= slots_.size() || slots_[id].fd < 0 || slots_[id].gen != gen_of(c.user_data)) {
      return false;
    }
    const Slot& s = slots_[id];
    if (op == kPollOp) return turn_ - s.turn <= kNewTurns;
    return kind(s) == Kind::kRequestAtATime;
  };
  Completion ordered[kBatch];
  unsigned n = 0;
  for (bool first : {true, false}) {
    for (unsigned i = 0; i < got; ++i) {
      if (first_part(kernel[i]) == first) ordered[n++] = kernel[i];
    }
    if (first) first_part_end_ = confirmed + n;
  }
  std::copy(ordered, ordered + got, batch_ + confirmed);
  batch_size_ = confirmed + got;
  batch_pos_ = 0;
  sent_early_ = false;
}

bool UringEngine::next(Event& event) {
  if (held_buffer_ >= 0) {
    give_back(static_cast<std::uint16_t>(held_buffer_));
    held_buffer_ = -1;
  }
  if (!delivering_.empty()) delivering_ = std::string();
  if (first_out_) {
    first_out_ = false;
    forbid_memory(first_read_, kReadBytes);
  }
  if (first_pending_ && take_first(event)) return true;
  // The first part of the batch goes before what connections held, which
  // are busy ones.
  while (batch_pos_ < first_part_end_) {
    if (take(batch_[batch_pos_++], event)) return true;
  }
  // What the first part made goes to the kernel now, if more is to come.
  if (!sent_early_) {
    sent_early_ = true;
    if ((batch_pos_ < batch_size_ || !resumed_.empty()) && io_uring_sq_ready(&ring_) != 0) {
      io_uring_submit(&ring_);
      ++submits_;
    }
  }
  if (take_resumed(event)) return true;
  while (batch_pos_ < batch_size_) {
    if (take(batch_[batch_pos_++], event)) return true;
  }
  return false;
}

bool UringEngine::take(const Completion& c, Event& event) {
  const Op op = op_of(c.user_data);
  if (op == kAcceptOp) {
    if (!(c.flags & IORING_CQE_F_MORE)) accept_armed_ = false;
    if (c.res >= 0) {
      event = conn_event(EventKind::kAccepted, 0);
      event.handle = static_cast<std::uintptr_t>(c.res);
      return true;
    }
    if (c.res == -EAGAIN || c.res == -ECANCELED || c.res == -EINTR) return false;
    event = conn_event(EventKind::kAcceptFailed, 0);
    event.error = errno_code(-c.res);
    return true;
  }
  if (op == kCopyOp) return take_copy(id_of(c.user_data), c, event);
  if (op == kTimerOp) {
    // The armed timer rang: the driver's turn finds what expired. A kernel
    // that refuses the timer leaves each wait its own limit from then on.
    if (gen_of(c.user_data) == (timer_gen_ & kGenMask)) timer_armed_ = false;
    if (c.res != -ETIME && c.res != -ECANCELED) timer_refused_ = true;
    return false;
  }
  if (op != kRecvOp && op != kSendOp && op != kPollOp) return false;
  const std::uint32_t id = id_of(c.user_data);
  const bool current =
      id < slots_.size() && slots_[id].fd >= 0 && slots_[id].gen == gen_of(c.user_data);
  if (op == kSendOp) return current && take_send(id, c, event);
  if (op == kPollOp) return current && take_poll(id, c, event);
  if (!current) {
    // A closed connection's last bytes: only its buffer matters.
    if (c.flags & IORING_CQE_F_BUFFER) {
      give_back(static_cast<std::uint16_t>(c.flags >> IORING_CQE_BUFFER_SHIFT));
    }
    return false;
  }
  return take_recv(id, c, event);
}

// Bytes a connection cannot have now: while it is paused, past its share
// of the turn, or behind bytes held before. They are copied, the buffer goes
// back, and past kHoldBytes the receive stops until they are handed out.
void UringEngine::hold(std::uint32_t id, const char* data, std::size_t size) {
  Slot& s = slots_[id];
  s.short_reads = 0;
  if (!s.one_read) {
    // The multishot receive would go on taking buffers: it is ended, and
    // started again next turn as a receive of one buffer.
    s.one_read = true;
    if (s.recv_armed && !s.paused && !s.throttled) cancel(receive_tag(id));
  }
  if (!s.held) s.held = std::make_unique<std::string>();
  s.held->append(data, size);
  if (!s.paused && !s.carried) {
    s.carried = true;
    carry_.push_back(id);
  }
  if (s.held->size() >= kHoldBytes && s.recv_armed && !s.throttled) {
    s.throttled = true;
    cancel(receive_tag(id));
  }
}

// What a read of `size` bytes tells of the connection, and the count of
// its reads this turn started anew if this is its first.
void UringEngine::note_read(Slot& s, std::size_t size, bool more) {
  s.read_any = true;
  s.full_read = size == kReadBytes;
  // A connection whose receives keep finding less than a buffer sends a
  // request at a time: a multishot receive serves it for less.
  if (s.full_read) {
    s.short_reads = 0;
  } else if (s.one_read && !more && ++s.short_reads >= kShortReadsForMultishot) {
    s.one_read = false;
  }
  if (s.turn != turn_) {
    s.turn = turn_;
    s.turn_reads = 0;
  }
}

bool UringEngine::take_recv(std::uint32_t id, const Completion& c, Event& event) {
  Slot& s = slots_[id];
  const bool more = (c.flags & IORING_CQE_F_MORE) != 0;
  if (!more) s.recv_armed = false;
  // Out of buffers, cancelled for a pause or a throttle, or ended with
  // bytes: a connection that still wants bytes is started again.
  const bool wants = !s.paused && !s.throttled;
  if (c.res > 0 && (c.flags & IORING_CQE_F_BUFFER)) {
    const auto buffer = static_cast<std::uint16_t>(c.flags >> IORING_CQE_BUFFER_SHIFT);
    const char* data = buffers_ + std::size_t{buffer} * kReadBytes;
    const auto size = static_cast<std::size_t>(c.res);
    note_read(s, size, more);
    if (!more && wants) queue_rearm(id);
    allow_memory(data, size);
    if (s.paused || s.holds() || s.turn_reads >= kReadsPerTurn) {
      try {
        hold(id, data, size);
      } catch (const std::bad_alloc&) {
        // Without memory to keep them the bytes are lost, and the stream
        // must not go on without them: the connection is shut, and its
        // receive reports the end.
        ::shutdown(s.fd, SHUT_RDWR);
      }
      give_back(buffer);
      return false;
    }
    ++s.turn_reads;
    held_buffer_ = buffer;
    event = conn_event(EventKind::kData, id, data, size);
    return true;
  }
  if (c.res == -ENOBUFS || c.res == -ECANCELED) {
    if (!more && wants) queue_rearm(id);
    return false;
  }
  // The end of input, or a failed read.
  if (more) return false;
  s.ended = true;
  if (s.paused || s.holds()) return false;  // told after the held bytes
  event = conn_event(EventKind::kEnded, id);
  return true;
}

// A resumed connection first gets what it held, then its end of input.
bool UringEngine::take_resumed(Event& event) {
  while (resumed_pos_ < resumed_.size()) {
    const std::uint32_t id = resumed_[resumed_pos_];
    Slot& s = slots_[id];
    if (s.fd < 0 || s.paused || !s.resumed) {
      s.resumed = false;
      ++resumed_pos_;
      continue;
    }
    if (s.holds()) {
      // At most a turn's share; the rest goes first next turn.
      std::string& held = *s.held;
      if (held.size() <= kTurnBytes) {
        delivering_ = std::move(held);
        s.held.reset();
      } else {
        // The rest first, in a new buffer of its size: if either allocation
        // fails, nothing has been handed out or lost.
        std::string rest = held.substr(kTurnBytes);
        delivering_.assign(held, 0, kTurnBytes);
        held.swap(rest);
        s.resumed = false;
        ++resumed_pos_;
        if (!s.carried) {
          s.carried = true;
          carry_.push_back(id);
        }
      }
      // It counts as the turn's share: what comes after it waits.
      s.turn = turn_;
      s.turn_reads = kReadsPerTurn;
      if (s.throttled && !(s.held && s.held->size() >= kHoldBytes)) {
        s.throttled = false;
        if (!s.recv_armed && !s.ended) queue_rearm(id);
      }
      event = conn_event(EventKind::kData, id, delivering_.data(), delivering_.size());
      return true;
    }
    s.resumed = false;
    ++resumed_pos_;
    if (s.ended) {
      event = conn_event(EventKind::kEnded, id);
      return true;
    }
  }
  return false;
}

// The receive is cancelled rather than left running, so that a client that
// does not read its replies is held back by its own window.
void UringEngine::pause(std::uint32_t id) {
  Slot& s = slots_[id];
  if (s.paused) return;
  s.paused = true;
  if (s.recv_armed) cancel(receive_tag(id));
}

void UringEngine::resume(std::uint32_t id) {
  Slot& s = slots_[id];
  if (!s.paused) return;
  s.paused = false;
  if ((s.holds() || s.ended) && !s.resumed) {
    s.resumed = true;
    resumed_.push_back(id);
  }
  if (!s.ended && !s.recv_armed) queue_rearm(id);
}

void UringEngine::shutdown_send(std::uint32_t id) {
  Slot& s = slots_[id];
  if (s.copy) {
    outgoing_[s.copy - 1]->shut_after = true;
  } else {
    ::shutdown(s.fd, SHUT_WR);
  }
}

// Bytes with the peer's reset right behind them: the multishot receive can
// hand out the bytes and then nothing more, still waiting on a socket that
// was reset and will not wake it again (a request body cut short by a
// client that resets). A connection the driver
// leaves waiting with nothing sent is looked at once; if its peer is gone,
// the receive is cancelled and started again, and the new one finds the
// end at once. Replies need no look: a send to a reset socket fails, and
// that ends the receive too (take_copy()).
void UringEngine::check_peer(std::uint32_t id) {
  Slot& s = slots_[id];
  if (s.fd < 0 || s.ended || s.paused || !s.recv_armed || s.polling || s.holds()) return;
  char byte;
  const ssize_t n = ::recv(s.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
  cancel(receive_tag(id));
}

// What the ring still does for the connection is cancelled (by its tag, as
// the descriptor's number may be reused at once); the socket itself closes
// once the ring has let go of it.
void UringEngine::close(std::uint32_t id) {
  Slot& s = slots_[id];
  if (s.fd < 0) return;
  // An operation still in the submission queue names the descriptor by its
  // number, which another thread's accept may take as soon as it is
  // closed: it goes to the kernel now, which then holds the socket itself.
  if (s.queued_at == submits_ && !s.copy) {
    io_uring_submit(&ring_);
    ++submits_;
  }
  // A reply whose inline send still waits in the submission queue takes
  // the close with it, so that the next wait need not return at once to
  // close the socket after it.
  if (s.copy) link_close(*outgoing_[s.copy - 1]);
  if (s.recv_armed) cancel(receive_tag(id));
  if (s.copy) {
    outgoing_[s.copy - 1]->close_after = true;  // and the driver's bytes behind it are dropped
  } else if (s.out) {
    // The send may run once more before its cancel is seen, from bytes the
    // driver is about to free: a socket shut for sending takes none.
    ::shutdown(s.fd, SHUT_WR);
    cancel(tag(kSendOp, id, s.gen));
  }
  if (!s.copy) os::close_socket(s.fd);
  --open_;
  const std::uint32_t gen = s.gen;
  s = Slot{};  // and what it held goes
  s.gen = gen;
}

}  // namespace http::serving
