// The sending side of the io_uring engine (uring_engine.hpp): replies
// copied and sent inline by the ring, the rest of a send that did not
// finish, and their completions.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/http/engines/uring/uring_engine.hpp"
#include "lib/http/engines/uring/uring_ops.hpp"
#include "lib/os/os.hpp"

namespace http::serving {

using uring_ops::gen_of;
using uring_ops::id_of;
using uring_ops::kCancelOp;
using uring_ops::kCopyOp;
using uring_ops::kGenMask;
using uring_ops::kSendOp;
using uring_ops::op_of;
using uring_ops::tag;

namespace {

// Replies up to this size are copied and sent by the ring; larger batches
// are sent by send() itself, as copying them would cost more than the call.
constexpr std::size_t kCopyBytes = 16 * 1024;

}  // namespace

void UringEngine::submit_send(std::uint32_t id) {
  Slot& s = slots_[id];
  io_uring_sqe* e = sqe();
  io_uring_prep_send(e, s.fd, s.out, s.out_left, MSG_NOSIGNAL | MSG_WAITALL);
  io_uring_sqe_set_data64(e, tag(kSendOp, id, s.gen));
  s.queued_at = submits_;
}

void UringEngine::submit_copy(std::uint32_t index, bool inline_send) {
  Outgoing& o = *outgoing_[index];
  io_uring_sqe* e = sqe();
  io_uring_prep_send(e, o.fd, o.bytes.data() + o.done, o.bytes.size() - o.done,
                     MSG_NOSIGNAL | MSG_WAITALL | (inline_send ? MSG_DONTWAIT : 0));
  ++o.seq;
  io_uring_sqe_set_data64(e, tag(kCopyOp, index, o.seq));
  o.sqe = e;
  o.sqe_number = sqes_taken_;
  o.queued_in = submits_;
  o.inline_send = inline_send;
  if (inline_send) {
    e->flags |= IOSQE_CQE_SKIP_SUCCESS;
    inline_unconfirmed_.push_back({index, o.seq & kGenMask});
  }
}

// Inline sends that did not fail are done: they ran during a submit that
// has returned, and a failure completes. That is known once the wait has
// taken every completion there was (none left in the queue or beyond it).
// Their completions go into the front of the batch; how many is returned.
unsigned UringEngine::confirm_inline_sends(const Completion* kernel, unsigned got) {
  inline_left_unconfirmed_ = !inline_unconfirmed_.empty();
  if (inline_unconfirmed_.empty()) return 0;
  if (io_uring_cq_ready(&ring_) != 0 || io_uring_cq_has_overflow(&ring_)) return 0;
  auto record_current = [this](std::uint32_t index, std::uint32_t seq) {
    return index < outgoing_.size() && outgoing_[index]->inline_send &&
           (outgoing_[index]->seq & kGenMask) == seq;
  };
  for (unsigned i = 0; i < got; ++i) {
    const std::uint64_t data = kernel[i].user_data;
    if (op_of(data) == kCopyOp && record_current(id_of(data), gen_of(data))) {
      outgoing_[id_of(data)]->inline_failed = true;
    }
  }
  unsigned confirmed = 0;
  std::size_t kept = 0;
  for (const InlineSend& sent : inline_unconfirmed_) {
    if (!record_current(sent.index, sent.seq)) continue;  // failed and taken earlier
    Outgoing& o = *outgoing_[sent.index];
    if (o.inline_failed) {
      o.inline_failed = false;
      continue;
    }
    if (confirmed < kConfirmed) {
      batch_[confirmed++] = Completion{tag(kCopyOp, sent.index, sent.seq),
                                       static_cast<std::int32_t>(o.bytes.size() - o.done), 0};
    } else {
      inline_unconfirmed_[kept++] = sent;
    }
  }
  inline_unconfirmed_.resize(kept);
  inline_left_unconfirmed_ = kept != 0;
  return confirmed;
}

// The close goes into the submission queue right behind the copy's inline
// send, linked to it: the kernel runs it only once the send has placed
// every byte, and a send that placed less completes as a failure or a short
// count, which take_copy() goes on from. So only a send whose entry is the
// last one queued and not yet submitted takes it, on a kernel that showed
// it runs links so (probe_linked_close()).
//
// The socket keeps its stop mark (os::shut_at_stop): a stop before the ring
// has closed it shuts it, and one after finds its number free, or taken by
// another connection that the stop ends too.
bool UringEngine::link_close(Outgoing& o) {
  if (!linked_close_ || !o.inline_send || o.close_linked || o.queued_in != submits_ ||
      o.sqe_number != sqes_taken_ || io_uring_sq_space_left(&ring_) == 0) {
    return false;
  }
  o.sqe->flags |= IOSQE_IO_LINK;
  io_uring_sqe* c = sqe();  // there is room: no submit comes in between
  io_uring_prep_close(c, o.fd);
  io_uring_sqe_set_data64(c, tag(kCancelOp));
  c->flags |= IOSQE_CQE_SKIP_SUCCESS;
  o.close_linked = true;
  return true;
}

bool UringEngine::inline_send_waited_on() const {
  for (const InlineSend& sent : inline_unconfirmed_) {
    const Outgoing& o = *outgoing_[sent.index];
    if (!o.inline_send) continue;
    if ((o.close_after && !o.close_linked) || o.shut_after) return true;
    if (o.id < slots_.size() && slots_[o.id].gen == o.gen && slots_[o.id].out) return true;
  }
  return false;
}

bool UringEngine::take_send(std::uint32_t id, const Completion& c, Event& event) {
  Slot& s = slots_[id];
  if (c.res < 0) {
    s.out = nullptr;
    s.out_left = 0;
    event = conn_event(EventKind::kSendFailed, id);
    return true;
  }
  const auto n = static_cast<std::uint32_t>(c.res);
  if (n < s.out_left) {
    s.out += n;
    s.out_left -= n;
    submit_send(id);
    return false;
  }
  s.out = nullptr;
  s.out_left = 0;
  event = conn_event(EventKind::kSent, id);
  return true;
}

// A copy sent in full lets the socket close or shut if that was asked
// meanwhile, and the driver's bytes that waited behind it go next. A copy
// that failed shuts the socket, so that its receive ends and the driver
// hears of it.
bool UringEngine::take_copy(std::uint32_t index, const Completion& c, Event& event) {
  Outgoing& o = *outgoing_[index];
  // An inline send completes once, as its failure or confirmed; what it
  // could not place goes as an ordinary send, which waits for room.
  const bool no_room = o.inline_send && c.res == -EAGAIN;
  o.inline_send = false;
  if (no_room || (c.res > 0 && o.done + static_cast<std::size_t>(c.res) < o.bytes.size())) {
    o.close_linked = false;  // it did not run: the socket closes after the rest
    if (!no_room) o.done += static_cast<std::size_t>(c.res);
    submit_copy(index, false);
    return false;
  }
  const bool failed = c.res < 0;
  // A failed send took its linked close with it; a whole one ran it, and
  // the descriptor's number may be another connection's by now.
  if (o.close_after) {
    if (failed || !o.close_linked) os::close_socket(o.fd);
  } else if (failed) {
    ::shutdown(o.fd, SHUT_RDWR);
  } else if (o.shut_after) {
    ::shutdown(o.fd, SHUT_WR);
  }
  const std::uint32_t id = o.id, gen = o.gen;
  const bool current = !o.close_after && id < slots_.size() && slots_[id].gen == gen;
  o.fd = -1;
  o.done = 0;
  o.shut_after = o.close_after = o.inline_send = o.close_linked = false;
  o.sqe = nullptr;
  // A reply's copy is small but there may be many of them: a copy kept for
  // reuse keeps at most a few pages.
  if (o.bytes.capacity() > 4096) {
    std::string().swap(o.bytes);
  } else {
    o.bytes.clear();
  }
  spare_outgoing_.push_back(index);
  if (!current) return false;
  Slot& s = slots_[id];
  s.copy = 0;
  if (!s.out) return false;
  if (failed) {
    s.out = nullptr;
    s.out_left = 0;
    event = conn_event(EventKind::kSendFailed, id);
    return true;
  }
  submit_send(id);
  return false;
}

std::size_t UringEngine::send(std::uint32_t id, const char* data, std::size_t size) {
  return send_from(id, data, size, size <= kCopyBytes);
}

std::size_t UringEngine::send_lean(std::uint32_t id, const char* data, std::size_t size) {
  return send_from(id, data, size, false);
}

std::size_t UringEngine::send_from(std::uint32_t id, const char* data, std::size_t size,
                                   bool copy) {
  Slot& s = slots_[id];
  if (s.copy) {
    // Behind a copy still being sent: these go once it has.
    s.out = data;
    s.out_left = static_cast<std::uint32_t>(size);
    return 0;
  }
  if (copy) {
    std::uint32_t index;
    if (spare_outgoing_.empty()) {
      index = static_cast<std::uint32_t>(outgoing_.size());
      outgoing_.push_back(std::make_unique<Outgoing>());
    } else {
      index = spare_outgoing_.back();
      spare_outgoing_.pop_back();
    }
    Outgoing& o = *outgoing_[index];
    o.fd = s.fd;
    o.id = id;
    o.gen = s.gen;
    o.bytes.assign(data, size);
    s.copy = index + 1;
    submit_copy(index, inline_sends_);
    return size;
  }
  std::size_t sent = 0;
  if (!os::send_now(s.fd, data, size, sent)) return kSendFailed;
  if (sent < size) {
    s.out = data + sent;
    s.out_left = static_cast<std::uint32_t>(size - sent);
    submit_send(id);
  }
  return sent;
}

}  // namespace http::serving
