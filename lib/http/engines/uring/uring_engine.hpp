// The Linux serving engine over io_uring: it accepts, receives, sends and
// closes for one serving thread, with the same calls and events as the
// epoll engine (epoll_engine.hpp), which serves when this one cannot be set
// up (the constructor then sets its error code).
//
// The kernel does the waiting: an accept on the shared listener (multishot
// when the kernel has it and no other thread's ring watches it), one
// multishot receive per connection into a ring of buffers the engine
// provides (a new connection is also read once when it is added, as its
// request has mostly come by then), and sends that did not finish at once.
// A turn is one submit-and-wait (wait()), then next() hands out the
// completions that were there, in the order they came, at most kBatch of
// them. The wait's time limit is a timeout operation kept in the ring
// across waits and moved only when it must ring earlier, not a timer armed
// and cancelled at each wait.
// A connection gets kReadsPerTurn data events a turn; what else came for it
// waits for the next turn in memory of its own, and past kHoldBytes its
// receive stops until that is handed out, so no connection holds the
// thread.
//
// A small reply is copied and handed to the ring, which sends it with the
// next wait's submit, so that it costs no system call of its own; the
// driver sees it as sent in full. The send is an inline one: the kernel
// makes it within the submit or not at all (MSG_DONTWAIT: it reports what
// did not fit rather than wait for room), and it completes only if it
// fails, so that the wait sleeps on until something else comes and a
// keep-alive request costs one wait in all. The send is over when the
// submit returns; once the wait has seen every completion that came, an
// inline send without a failure is confirmed done. What did not fit goes
// as an ordinary send. A close or half-close that comes while a copy is
// being sent waits for it.
//
// A kData event's bytes are in a ring buffer, which goes back to the ring at
// the next call to next(), or in held memory the engine frees then: the
// driver takes what it needs before then.
// A paused connection's receive is cancelled; what it had received by then
// waits in memory of its own until it is resumed.
#pragma once

#include <liburing.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/http/engines/event.hpp"

namespace http::serving {

class UringEngine {
 public:
  // The calls of every engine, as engines/event.hpp describes them; the
  // comments here say only what is particular to this engine.
  static constexpr std::size_t kReadBytes = 8 * 1024;
  // A batch as large as a socket's send buffer takes at once: a pipelining
  // client that reads gets its replies in a few large sends.
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  // What one connection is handed in one turn at most, held bytes included.
  static constexpr unsigned kReadsPerTurn = 2;
  static constexpr std::size_t kTurnBytes = kReadsPerTurn * kReadBytes;

  // Sets up the ring and its buffers and checks that the kernel has every
  // operation the engine uses; on failure `ec` is set.
  explicit UringEngine(std::error_code& ec);
  ~UringEngine();
  UringEngine(const UringEngine&) = delete;
  UringEngine& operator=(const UringEngine&) = delete;

  // The listening socket; `shared` when other threads' engines watch it
  // too.
  void watch_listener(int fd, bool shared = false);
  void set_accepting(bool on);

  // Submits what the last turn asked for and waits until something has
  // completed, at most timeout_ms (-1: no limit), or not at all when events
  // are already pending. It may return before timeout_ms with nothing to
  // hand out (see arm_timer() in the .cpp file).
  void wait(int timeout_ms);
  bool next(Event& event);

  void add(std::uint32_t id, std::uintptr_t handle);
  static void refuse(std::uintptr_t handle) { ::close(static_cast<int>(handle)); }
  // The rest of a send that did not finish at once goes through the ring.
  // A small one is copied and sent by the ring with the next wait, and
  // counts as sent at once; send_lean() sends it as a large one goes, from
  // the caller's bytes.
  std::size_t send(std::uint32_t id, const char* data, std::size_t size);
  std::size_t send_lean(std::uint32_t id, const char* data, std::size_t size);
  void pause(std::uint32_t id);
  void resume(std::uint32_t id);
  void shutdown_send(std::uint32_t id);
  void close(std::uint32_t id);
  // The kernel's multishot receive can miss a reset that came right behind
  // bytes (see check_peer() in the .cpp file).
  void check_peer(std::uint32_t id);
  // What it received while paused or past its share, and the copy of a
  // reply the ring is still sending.
  std::size_t held_bytes(std::uint32_t id) const {
    const Slot& s = slots_[id];
    return (s.held ? s.held->capacity() : 0) +
           (s.copy ? outgoing_[s.copy - 1]->bytes.capacity() : 0);
  }
  static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
  // Gives back the bookkeeping and the buffers' pages once every connection
  // has closed.
  void trim();

 private:
  struct Slot {
    int fd = -1;
    std::uint32_t gen = 0;    // of the connection now in the slot
    bool recv_armed = false;  // a receive (or the poll before the first) has not ended yet
    bool polling = false;     // and it is that poll (see add())
    bool ended = false;       // the peer's close or a failed read was seen
    bool paused = false;
    bool rearm = false;            // in rearm_
    bool resumed = false;          // in resumed_
    bool carried = false;          // in carry_
    bool throttled = false;        // receive cancelled until its held bytes are out
    bool one_read = true;          // receives one buffer at a time (see arm_recv())
    bool read_any = false;         // a receive has found bytes
    bool full_read = false;        // the last one filled a buffer
    std::uint8_t short_reads = 0;  // receives in a row that found less than a buffer
    std::uint8_t turn_reads = 0;   // data events in turn `turn`
    std::uint32_t turn = 0;        // of its last data event, or the one it was added in
    std::uint32_t queued_at = 0;   // submits_ when it last queued an operation
    std::uint32_t copy = 0;        // 1 + index in outgoing_ of a copy being sent
    std::uint32_t out_left = 0;
    const char* out = nullptr;  // the rest of a send the ring is doing
    // Received while paused, not yet handed out. Made when first needed:
    // most connections never hold any, and an idle one costs its slot only.
    std::unique_ptr<std::string> held;
    bool holds() const { return held && !held->empty(); }
  };
  // A reply the ring sends from the engine's own copy. It outlives the
  // connection's slot when the driver closes first: the socket is closed
  // (or shut for sending) once the copy has gone.
  struct Outgoing {
    int fd = -1;
    std::uint32_t id = 0, gen = 0;
    std::string bytes;
    std::size_t done = 0;
    bool shut_after = false;
    bool close_after = false;
    bool inline_send = false;    // the send in flight is made within the submit or not at all
    bool inline_failed = false;  // and its failure is among the turn's completions
    // The ring closes the socket once the inline send has placed every
    // byte: a close linked to it, which does not run when it placed less.
    bool close_linked = false;
    std::uint32_t seq = 0;  // counts its sends, so that a stale record is known
    // Its send's entry while it waits in the submission queue: taken as
    // number `sqe_number` of the engine's, in submission `queued_in`.
    io_uring_sqe* sqe = nullptr;
    std::uint64_t sqe_number = 0;
    std::uint32_t queued_in = 0;
  };
  struct Completion {
    std::uint64_t user_data;
    std::int32_t res;
    std::uint32_t flags;
  };

  static constexpr unsigned kBatch = 256;
  // A connection added this many turns ago or fewer has just connected.
  static constexpr std::uint32_t kNewTurns = 4;

  static constexpr std::size_t kHoldBytes = 8 * 1024;
  static constexpr std::uint8_t kShortReadsForMultishot = 16;
  // Buffers are taken in turn, so each one used is a page kept: few of them
  // keep the resting size small. A connection that finds none left is
  // started again next turn, when the driver has given them back. A power
  // of two, as the ring wants.
  static constexpr unsigned kBuffers = 32;
  // Those, and one more of the engine's own behind them (first_read_).
  static constexpr std::size_t kBufferBytes = (kBuffers + 1) * kReadBytes;
  static constexpr std::uint16_t kGroup = 0;
  // Receives running at a time, lately started, for connections that send
  // as fast as they can; the other buffers are left for the rest
  // (rearm_receives()).
  static constexpr unsigned kBusyReceives = kBuffers * 3 / 4;

  std::error_code open_ring(io_uring_params& params);
  std::error_code set_up_buffers();
  std::error_code probe_features(unsigned ring_flags);
  bool probe_multishot_recv();
  bool probe_multishot_accept();
  bool probe_inline_send();
  bool probe_one_send(int fd, int peer, const char* data, std::size_t size, int& res,
                      int linked_close = -1);
  bool probe_linked_close();
  bool link_close(Outgoing& o);
  void start_turn();
  __kernel_timespec* wait_limit(int timeout_ms, __kernel_timespec& ts);
  bool busy_completions();
  void collect_completions();
  io_uring_sqe* sqe();
  void arm_accept();
  void arm_timer(std::chrono::steady_clock::time_point at);
  void arm_recv(std::uint32_t id);
  // send() and send_lean(): `copy`, whether a small reply is copied.
  std::size_t send_from(std::uint32_t id, const char* data, std::size_t size, bool copy);
  void submit_send(std::uint32_t id);
  void submit_copy(std::uint32_t index, bool inline_send);
  bool take_copy(std::uint32_t index, const Completion& c, Event& event);
  void cancel(std::uint64_t user_data);
  void give_back(std::uint16_t buffer);
  void queue_rearm(std::uint32_t id);
  void note_read(Slot& s, std::size_t size, bool more);
  enum class FirstRead { kBytes, kNone, kOther };
  FirstRead read_first(std::uint32_t id);
  FirstRead read_own(Slot& s);
  bool take_first(Event& event);
  void arm_poll(std::uint32_t id);
  std::uint64_t receive_tag(std::uint32_t id) const;
  bool take_poll(std::uint32_t id, const Completion& c, Event& event);
  void rearm_receives();
  // What a connection's receives are, for the order they start again in
  // (rearm_receives()) and are handed out in (collect_completions()).
  enum class Kind { kRequestAtATime, kFirst, kBusy };
  static Kind kind(const Slot& s);
  static bool wants_receive(const Slot& s);
  void hold(std::uint32_t id, const char* data, std::size_t size);
  bool take(const Completion& c, Event& event);
  bool take_recv(std::uint32_t id, const Completion& c, Event& event);
  bool take_send(std::uint32_t id, const Completion& c, Event& event);
  bool take_resumed(Event& event);

  io_uring ring_{};
  bool ring_ready_ = false;
  io_uring_buf_ring* buf_ring_ = nullptr;  // the ring of buffer addresses
  std::size_t buf_ring_bytes_ = 0;
  char* buffers_ = nullptr;  // kBuffers buffers of kReadBytes each
  // A new connection's first bytes, read when it is added or when its poll
  // finds it readable; handed out by the next call to next()
  // (first_pending_) or at once, then done with at the call after it
  // (first_out_).
  char* first_read_ = nullptr;
  std::uint32_t first_id_ = 0, first_gen_ = 0;
  std::size_t first_size_ = 0;
  bool first_pending_ = false;
  bool first_out_ = false;
  bool buffers_registered_ = false;
  int held_buffer_ = -1;  // under the last kData event, back to the ring at next()

  int listener_ = -1;
  bool accepting_ = false;
  bool accept_armed_ = false;
  bool has_multishot_accept_ = false;  // the kernel has it (probed)
  bool accept_multishot_ = false;      // and this engine uses it

  // The ring's timer: one timeout operation that stays in the ring from one
  // wait to the next, so that a wait needs no timer of its own.
  bool timer_armed_ = false;
  bool timer_refused_ = false;  // the kernel failed it: waits have limits of their own
  std::chrono::steady_clock::time_point timer_at_;
  std::uint32_t timer_gen_ = 0;     // tells the armed one's completion from removed ones'
  __kernel_timespec timer_spec_{};  // read by the kernel when the timeout is submitted

  std::vector<Slot> slots_;
  std::uint32_t submits_ = 1;                        // counts the submissions to the kernel
  std::vector<std::unique_ptr<Outgoing>> outgoing_;  // stable: the ring reads them
  std::vector<std::uint32_t> spare_outgoing_;
  bool inline_sends_ = false;     // the kernel makes a MSG_DONTWAIT send within the submit
  bool linked_close_ = false;     // and runs a close linked to it only when it sent all
  std::uint64_t sqes_taken_ = 0;  // counts sqe()
  // A copy's inline send, by its index in outgoing_ and its send count.
  struct InlineSend {
    std::uint32_t index, seq;
  };
  std::vector<InlineSend> inline_unconfirmed_;  // inline sends not yet known done
  bool inline_left_unconfirmed_ = false;        // the last wait left some of them so
  std::size_t open_ = 0;
  std::uint32_t next_gen_ = 0;
  std::vector<std::uint32_t> rearm_;  // receives to start again next turn
  // Connections read when added, whose receive starts next turn.
  struct FirstReceive {
    std::uint32_t id, gen;
  };
  std::vector<FirstReceive> read_first_;
  // Busy receives started lately, with the turn they started in.
  struct BusyReceive {
    std::uint32_t id, gen, turn;
  };
  std::vector<BusyReceive> busy_running_;
  bool busy_started_ = false;           // of late (see wait())
  std::vector<std::uint32_t> resumed_;  // to hand out what they held
  std::vector<std::uint32_t> carry_;    // past their share: held until next turn
  std::uint32_t turn_ = 0;
  std::size_t resumed_pos_ = 0;
  std::string delivering_;  // the held bytes of the last kData event

  unsigned confirm_inline_sends(const Completion* kernel, unsigned got);
  bool inline_send_waited_on() const;

  // Room for the completions of confirmed inline sends beside the kernel's.
  static constexpr unsigned kConfirmed = 256;
  Completion batch_[kBatch + kConfirmed];
  unsigned batch_size_ = 0;
  unsigned batch_pos_ = 0;
  // Where the first part of the batch ends, and whether what it made has
  // gone to the kernel (see collect_completions()).
  unsigned first_part_end_ = 0;
  bool sent_early_ = true;
};

}  // namespace http::serving
