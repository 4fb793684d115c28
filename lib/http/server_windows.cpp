#include "lib/http/server.hpp"

#include <algorithm>
#include <asio/bind_allocator.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

// AddressSanitizer builds check the thread's read buffer (see Scratch).
#if defined(__SANITIZE_ADDRESS__)
#define SIDECAR_CHECK_SCRATCH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIDECAR_CHECK_SCRATCH 1
#endif
#endif
#ifdef SIDECAR_CHECK_SCRATCH
#include <sanitizer/asan_interface.h>
#endif

#include "lib/http/conn.hpp"
#include "lib/http/connection.hpp"
#include "lib/http/head.hpp"
#include "lib/http/listener.hpp"
#include "lib/http/path.hpp"
#include "lib/http/reactor.hpp"
#include "lib/os/os.hpp"

// When GCC inlines the coroutine frame's own operator new down to the global
// one (frames too large for Asio's per-thread recycling take that path), it
// then reports the frame's own operator delete as a mismatch. The pair is
// Asio's and matches.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace http {

using namespace serving;

namespace {

constexpr std::size_t kScratchBytes = 64 * 1024;

// Per-thread read buffer, shared by the connections of one thread. It holds
// bytes only from a read until the protocol machine has taken what it can
// of them: whatever is left then moves into the connection's own buffer
// (Input::settle) before the driver does anything else, and the driver
// never waits between a read and the machine's step. So no connection can
// still need these bytes when another one reads.
//
// In AddressSanitizer builds the buffer is poisoned whenever no connection
// is between a read and its step, and a read checks that no connection
// still views it: a view kept across a wait fails at once instead of
// parsing another connection's bytes.
struct Scratch {
  alignas(64) char read[kScratchBytes];
  const void* viewer = nullptr;  // the Input viewing it (checked builds only)
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

#ifdef SIDECAR_CHECK_SCRATCH
void scratch_poison(std::size_t from) {
  ASAN_POISON_MEMORY_REGION(scratch().read + from, kScratchBytes - from);
}
void scratch_unpoison() { ASAN_UNPOISON_MEMORY_REGION(scratch().read, kScratchBytes); }
// A connection is about to read into the buffer: nobody may still view it.
void scratch_claim(const void* viewer) {
  if (scratch().viewer != nullptr && scratch().viewer != viewer) {
    std::fputs("http: read buffer taken while another connection still views it\n", stderr);
    std::abort();
  }
  scratch().viewer = viewer;
}
void scratch_release(const void* viewer) {
  if (scratch().viewer == viewer) scratch().viewer = nullptr;
}
#else
void scratch_poison(std::size_t) {}
void scratch_unpoison() {}
void scratch_claim(const void*) {}
void scratch_release(const void*) {}
#endif

// A connection whose peer keeps the socket full never has to wait, and so
// would keep its thread for as long as the peer goes on sending. After this
// many bytes read and sent without a wait it steps back behind every
// connection (and the accept loop) that became ready meanwhile: a turn costs
// well under a millisecond, and a flood of pipelined requests still moves in
// large batches.
constexpr std::size_t kTurnBytes = 64 * 1024;

bool turn_over(const Conn& c) { return c.turn_bytes >= kTurnBytes; }

// Called after every wait: the wait ends the connection's turn, and what
// the last read said of the socket is stale (readiness may have come and
// been taken by the poll meanwhile).
void after_wait(Conn& c) {
  c.turn_bytes = 0;
  c.short_read = false;
}

// A read has just found the socket empty: it answered "would block", so
// nothing is queued, not even the end of the stream or an error. Where the
// reactor is known the read is always one of ours, so the thread's
// readiness poll has not run since and the reactor may forget the readiness
// it has seen (found_empty). A short read is no such proof: the peer's
// close or reset may be queued behind the bytes it returned, and its
// readiness may already have been taken by the poll that woke us.
void read_found_empty(Conn& c) {
  c.drained = true;
  found_empty(c.socket);
}

// The bytes received and not yet consumed. Just after a read they are a view
// into the thread's scratch buffer; settle() moves what the machine left of
// them into the connection's own buffer, and the driver calls it after every
// step of the machine, before anything else. The connection's own buffer is
// consumed from the front by an offset, so a long pipeline costs one copy.
class Input {
 public:
  explicit Input(std::string& owned) : owned_(owned) {}
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;
  ~Input() { settle(); }

  std::string_view view() const {
    return ext_ ? std::string_view(ext_, ext_size_) : std::string_view(owned_).substr(pos_);
  }
  std::size_t size() const { return ext_ ? ext_size_ : owned_.size() - pos_; }
  void consume(std::size_t n) {
    if (ext_) {
      ext_ += n;
      ext_size_ -= n;
      if (ext_size_ == 0) drop_view();
    } else {
      pos_ += n;
      if (pos_ == owned_.size()) {
        owned_.clear();
        pos_ = 0;
      }
    }
  }
  // Moves what is left of a read out of the scratch buffer.
  void settle() {
    if (!ext_) return;
    compact();
    owned_.append(ext_, ext_size_);
    drop_view();
  }
  // Takes `n` bytes just read into the scratch buffer at `data`: as a view
  // when nothing else is waiting to be consumed, else appended to the
  // connection's own buffer.
  void add(const char* data, std::size_t n) {
    if (!ext_ && size() == 0) {
      ext_ = data;
      ext_size_ = n;
      return;
    }
    settle();
    compact();
    owned_.append(data, n);
    drop_view();
  }
  // Takes `n` bytes that are not in the scratch buffer.
  void append(const char* data, std::size_t n) {
    compact();
    owned_.append(data, n);
  }
  // Where a read into the scratch buffer may go (see scratch_claim).
  const void* reader() const { return this; }
  // An idle connection keeps no buffer.
  void release_if_empty() {
    if (!ext_ && size() == 0 && owned_.capacity() > 0) std::string().swap(owned_);
  }

 private:
  void compact() {
    if (pos_ > 0) {
      owned_.erase(0, pos_);
      pos_ = 0;
    }
  }
  void drop_view() {
    ext_ = nullptr;
    ext_size_ = 0;
    scratch_release(this);
    scratch_poison(0);
  }

  std::string& owned_;
  std::size_t pos_ = 0;
  const char* ext_ = nullptr;
  std::size_t ext_size_ = 0;
};

// Allocates with operator new at the requested size. Asio treats
// std::allocator as "no preference" and then recycles blocks of any size.
template <typename T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <typename U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <typename U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

// Steps back behind the thread's other ready work (see kTurnBytes). Callers
// send the replies made so far first, so that the peer has them while the
// other connections take their turns.
awaitable<void> take_turn_break(Conn& c) {
  co_await asio::post(c.socket.get_executor(), use_awaitable);
  after_wait(c);
}

enum class ReadNow { kData, kEmpty, kEnded };

// Appends what the socket holds to `in` without waiting. kEmpty: nothing
// there yet (the socket is drained); kEnded: the peer closed or the read
// failed. After kData the caller hands the input to the machine before it
// waits for anything (see Scratch).
ReadNow read_now(Conn& c, Input& in, std::size_t& n) {
  std::error_code ec;
  char* buffer = scratch().read;
  scratch_claim(in.reader());
  scratch_unpoison();
  n = c.socket.read_some(asio::buffer(buffer, kScratchBytes), ec);
  if (!ec && n > 0) {
    scratch_poison(n);
    c.drained = false;
    c.short_read = n < kScratchBytes;
    c.turn_bytes += static_cast<std::uint32_t>(n);
    in.add(buffer, n);
    return ReadNow::kData;
  }
  scratch_release(in.reader());
  scratch_poison(0);
  if (ec != asio::error::would_block && ec != asio::error::try_again) return ReadNow::kEnded;
  read_found_empty(c);
  return ReadNow::kEmpty;
}

// A read without waiting, for the machine: true when it has something new
// to step on (bytes, or the end of input, already told), false when the
// socket was empty.
bool read_for_machine(Conn& c, Connection& m, Input& in) {
  std::size_t n = 0;
  ReadNow got = read_now(c, in, n);
  if (got == ReadNow::kEnded) m.end_of_input();
  return got != ReadNow::kEmpty;
}

// Appends what the socket holds to `in`, waiting until it is readable when
// it is empty. Returns the number of bytes read: 0 when the peer closed, the
// read failed or the deadline cancelled the wait.
//
// After a read that found the socket empty the wait comes first, saving a
// read that would only say "empty" again. The wait ends at once if
// readiness came since that read (see wait_readable), so bytes that came in
// since are still seen. After a read that returned bytes, more (or the
// peer's close) may be queued: read again first.
awaitable<std::size_t> receive(Conn& c, Input& in) {
  for (;;) {
    std::size_t n = 0;
    if (!c.drained) {
      if (turn_over(c)) co_await take_turn_break(c);
      ReadNow got = read_now(c, in, n);
      if (got == ReadNow::kData) co_return n;
      if (got == ReadNow::kEnded) co_return 0;
    }
    if (c.timed_out) co_return 0;
    std::error_code ec;
    co_await wait_readable(c.socket, asio::redirect_error(use_awaitable, ec));
    after_wait(c);
    if (ec) co_return 0;
    c.drained = false;
  }
}

// Sends the replies the connection has made as far as the socket takes
// them at once; true when that was all of them (the usual case), which
// leaves the output empty. Otherwise `sent` bytes went and `ec` tells
// whether the socket failed; send_rest finishes.
bool send_now(Conn& c, Connection& m, std::size_t& sent, std::error_code& ec) {
  const std::string& out = m.output();
  sent = 0;
  if (out.empty()) return true;
  c.turn_bytes += static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), kTurnBytes));
  sent = c.socket.write_some(asio::buffer(out), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    sent = 0;
  }
  if (ec || sent < out.size()) return false;
  m.output_sent();
  return true;
}

// After send_now: waits until the socket has taken the rest. The replies
// stay in the connection's own output meanwhile.
awaitable<bool> send_rest(Conn& c, Connection& m, std::size_t sent, std::error_code ec) {
  const std::string& out = m.output();
  if (!ec) {
    co_await asio::async_write(c.socket, asio::buffer(out.data() + sent, out.size() - sent),
                               asio::redirect_error(use_awaitable, ec));
    after_wait(c);
  }
  m.output_sent();
  co_return !ec;
}

// Sends the replies the connection has made, waiting when the socket does
// not take them all at once. False when the socket failed.
awaitable<bool> flush(Conn& c, Connection& m) {
  std::size_t sent = 0;
  std::error_code ec;
  if (send_now(c, m, sent, ec)) co_return true;
  co_return co_await send_rest(c, m, sent, ec);
}

// Half-closes, then reads and drops whatever still comes for a short while
// before closing, so that the peer reads the reply instead of a reset.
awaitable<void> linger_close(const std::shared_ptr<Conn>& c, Input& in, std::int64_t linger_ms) {
  std::error_code ec;
  c->socket.shutdown(Socket::shutdown_send, ec);
  arm(c, Clock::now() + std::chrono::milliseconds(linger_ms));
  while (!c->timed_out) {
    std::size_t n = co_await receive(*c, in);
    in.consume(in.size());
    if (n == 0) break;
  }
  disarm(*c);
  c->socket.close(ec);
}

}  // namespace

struct Server::Impl {
  std::string address;
  Router router;
  Limits limits;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::string endpoint_text;
  std::function<void(std::string_view)> on_failure;
  std::function<void(std::string_view)> on_diagnostic;

  std::vector<std::unique_ptr<ThreadState>> thread_states;  // one per context
  ConnectionSettings settings;

  awaitable<void> accept_loop();
  // Serves requests on a connection: from its accept (first), or resumed
  // after park() when an idle connection becomes readable.
  awaitable<void> serve_connection(std::shared_ptr<Conn> c, bool first);
  void park(std::shared_ptr<Conn> c, bool rearm);
};

Server::Server(std::string address, Router router, Limits limits) : impl_(new Impl) {
  impl_->address = std::move(address);
  impl_->router = std::move(router);
  impl_->limits = limits;
  if (impl_->limits.threads == 0) impl_->limits.threads = 1;
  impl_->settings.max_discarded_body = impl_->limits.max_discarded_body;
  impl_->settings.close_linger_ms = impl_->limits.close_linger_ms;
  impl_->settings.http_date = current_http_date;
  // A single io_context is only ever touched by the serving thread (signals
  // never enter it), so it can skip all internal locking. With several, the
  // accept loop hands sockets to the other contexts and locking stays on.
  int hint = impl_->limits.threads == 1 ? ASIO_CONCURRENCY_HINT_UNSAFE : 1;
  for (unsigned i = 0; i < impl_->limits.threads; ++i) {
    impl_->contexts.push_back(std::make_unique<asio::io_context>(hint));
    impl_->thread_states.push_back(std::make_unique<ThreadState>(*impl_->contexts.back()));
  }
}

Server::~Server() = default;

namespace {

std::string lower_first(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

}  // namespace

bool Server::listen(std::string& error) {
  Listener listener =
      open_listener(*impl_->contexts[0], impl_->address, impl_->limits.keepalive_idle_seconds);
  if (!listener.acceptor) {
    error = std::move(listener.error);
    return false;
  }
  impl_->acceptor = std::move(listener.acceptor);
  impl_->endpoint_text = std::move(listener.endpoint_text);
  return true;
}

void Server::serve(const std::function<void(std::string_view)>& on_failure,
                   const std::function<void(std::string_view)>& on_diagnostic) {
  Impl& s = *impl_;
  s.on_failure = on_failure;
  s.on_diagnostic = on_diagnostic;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& ctx : s.contexts) guards.emplace_back(ctx->get_executor());
  asio::co_spawn(*s.contexts[0], s.accept_loop(), asio::detached);
  std::vector<std::thread> workers;
  for (std::size_t i = 1; i < s.contexts.size(); ++i) {
    workers.push_back(
        os::start_thread([ctx = s.contexts[i].get(), state = s.thread_states[i].get()] {
          this_thread_state = state;
          ctx->run();
        }));
  }
  this_thread_state = s.thread_states[0].get();
  s.contexts[0]->run();
  this_thread_state = nullptr;
  for (auto& ctx : s.contexts) ctx->stop();
  for (auto& worker : workers) worker.join();
}

namespace {

// Takes the next connection into `socket`; `waited` tells whether it had to
// wait for one. Where the server may take waiting connections itself
// (os::kAcceptNow), it does so while there are any, and waits for the
// listener to be readable only once none is left; each socket is then
// non-blocking from the accept on, and closing it needs no system call
// beyond the close.
//
// `unread` (only where `socket` belongs to this thread): the socket is
// registered with the reactor as empty, so that its first read waits for
// readiness instead of first trying and, as a rule, finding nothing yet.
// Bytes that came with the connection raised readiness at the
// registration, and it is still on its way.
awaitable<void> accept_next(tcp::acceptor& acceptor, const tcp& protocol, Socket& socket,
                            bool unread, bool& waited, std::error_code& ec) {
  if constexpr (!os::kAcceptNow) {
    co_await acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
    waited = true;
    if (!ec) adopt_accepted(socket);
  } else {
    waited = false;
    for (;;) {
      auto fd = os::accept_now(acceptor.native_handle(), ec);
      if (!ec) {
        socket.assign(protocol, fd, ec);
        if (ec) {
          os::close_accepted(fd);
        } else {
          adopt_accepted(socket);
          if (unread) found_empty(socket);
        }
        co_return;
      }
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return;
      found_empty(acceptor);
      co_await wait_readable(acceptor, asio::redirect_error(use_awaitable, ec));
      waited = true;
      if (ec) co_return;
    }
  }
}

}  // namespace

awaitable<void> Server::Impl::accept_loop() {
  std::size_t next = 0;
  std::chrono::milliseconds backoff{0};
  Timer pause(*contexts[0]);
  std::error_code ec;
  const tcp protocol = acceptor->local_endpoint(ec).protocol();
  if constexpr (os::kAcceptNow) acceptor->non_blocking(true, ec);
  for (;;) {
    asio::io_context& ctx = *contexts[next];
    next = (next + 1) % contexts.size();
    Socket socket(ctx);
    const bool unread = kKnownReactor && &ctx == contexts[0].get();
    bool waited = false;
    co_await accept_next(*acceptor, protocol, socket, unread, waited, ec);
    if (!ec) {
      backoff = std::chrono::milliseconds(0);
      auto conn = std::make_shared<Conn>(std::move(socket));
      conn->drained = unread;
      asio::co_spawn(ctx, serve_connection(std::move(conn), true), asio::detached);
      // The connections already being served go first: a flood of new ones
      // takes one turn per connection, like any other ready work. After a
      // wait the next accept comes at once: it nearly always finds none and
      // waits again, which ends the turn anyway.
      if (!waited) co_await asio::post(contexts[0]->get_executor(), use_awaitable);
      continue;
    }
    if (os::is_aborted_accept(ec)) continue;
    if (os::is_resource_exhaustion(ec)) {
      // Out of descriptors or memory: wait for clients to leave, then retry.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                     : std::min(backoff * 2, std::chrono::milliseconds(1000));
      on_diagnostic("http: cannot accept on " + endpoint_text + " (" + lower_first(ec.message()) +
                    "); trying again in " + std::to_string(backoff.count()) + " ms");
      pause.expires_after(backoff);
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    on_failure("accept tcp " + endpoint_text + ": accept: " + lower_first(ec.message()));
    for (auto& c : contexts) c->stop();
    co_return;
  }
}

// An idle connection with nothing received keeps no coroutine: only the
// connection record and one readiness wait, whose handler resumes serving.
// `rearm`: the socket was not proven empty (see kIdle in serve_connection),
// so the wait asks the kernel afresh, which sees a close already queued.
//
// The wait is allocated at its own size (ExactAllocator): Asio's default
// reuses a block the thread freed a moment ago, often one made for a larger
// operation such as the accept, which the idle connection would then hold.
void Server::Impl::park(std::shared_ptr<Conn> c, bool rearm) {
  Conn& conn = *c;
  release_timer(conn);
  auto resume = asio::bind_allocator(
      ExactAllocator<void>(), [this, c = std::move(c)](const std::error_code& ec) mutable {
        if (ec) return;
        c->drained = false;
        c->reused = true;
        after_wait(*c);
        auto executor = c->socket.get_executor();
        asio::co_spawn(executor, serve_connection(std::move(c), false), asio::detached);
      });
  if (rearm) {
    conn.socket.async_wait(Socket::wait_read, std::move(resume));
  } else {
    wait_readable(conn.socket, std::move(resume));
  }
}

namespace {

// A connection that came back after being idle once is likely to be used
// again soon (a client that keeps it for polling or for a run of requests).
// Such a connection waits for its next request with its coroutine kept,
// rather than in park(), so the coroutine need not be started again. Where
// the reactor is known it waits for readiness (wait_readable, no system
// call); elsewhere it waits in a read into a small buffer of its own, which
// there is cheaper than a readiness wait and saves the read after it. A
// sweep every kHotIdle ends the waits that were already pending at the
// previous sweep; those connections go to park() and free the coroutine
// (and the buffer), so an idle connection holds them for at most twice
// kHotIdle.
//
// The wait itself is awaited in serve_connection; these two come before and
// after it. start_hot_wait returns the connection's slot among the waiting.
std::uint32_t start_hot_wait(Conn& c) {
  std::uint32_t slot = this_thread_state->add_waiting(c);
  release_timer(c);
  return slot;
}

// True when the sweep ended the wait.
bool end_hot_wait(Conn& c, std::uint32_t slot, const std::error_code& ec) {
  after_wait(c);
  this_thread_state->remove_waiting(slot);
  return ec == asio::error::operation_aborted;
}

}  // namespace

// Moves bytes between the socket and the connection's protocol machine,
// runs its header deadline, and waits the way that costs least: a new
// connection that has nothing more to say parks (park), a reused one waits
// with its coroutine kept (start_hot_wait).
awaitable<void> Server::Impl::serve_connection(std::shared_ptr<Conn> c, bool first) {
  std::error_code ec;
  const Clock::time_point started = Clock::now();
  if (first) os::prepare_accepted(c->socket.native_handle(), limits.keepalive_idle_seconds);
  Connection m(router, settings, first);
  Input in(c->pending);
  std::unique_ptr<char[]> hot_buffer;  // see start_hot_wait (unknown reactors only)
  // However this coroutine ends (parked, closed, the peer gone), the memory
  // it held counts towards the thread's next trim.
  struct EndGuard {
    ~EndGuard() { this_thread_state->note_release(); }
  } end_guard;

  std::uint32_t deadline_id = 0;
  Clock::time_point deadline;
  bool armed = false;  // the deadline has a timer (only once a head needs a wait)

  for (;;) {
    Step step = m.advance(in.view());
    in.consume(step.consumed);
    in.settle();  // nothing of a read stays in the thread's buffer past here
    if (!m.deadline_running()) {
      if (armed) disarm(*c);
      armed = false;
    } else if (m.deadline_id() != deadline_id) {
      deadline_id = m.deadline_id();
      deadline = (m.deadline_from_accept() ? started : Clock::now()) +
                 std::chrono::milliseconds(limits.header_timeout_ms);
    }

    switch (step.want) {
      case Want::kSend:
        if (!co_await flush(*c, m)) co_return;
        if (turn_over(*c)) co_await take_turn_break(*c);
        continue;

      case Want::kClose:
        co_await flush(*c, m);
        c->socket.close(ec);
        co_return;

      case Want::kLinger:
        if (co_await flush(*c, m)) {
          co_await linger_close(c, in, m.linger_ms());
        } else {
          c->socket.close(ec);
        }
        co_return;

      case Want::kIdle: {
        // The reply of a request that came alone: sent here without a
        // coroutine of its own, as it nearly always fits the socket.
        std::size_t sent = 0;
        if (!send_now(*c, m, sent, ec) && !co_await send_rest(*c, m, sent, ec)) co_return;
        // Bytes from the last read do not prove the socket empty: the
        // peer's close may be queued behind them, its readiness already
        // taken by the poll that woke us. A new connection looks once more
        // before it parks. A reused one, which comes back often, saves that
        // read when the last one was short: it waits on the readiness seen
        // since then, and a close queued behind its last request is seen
        // at the latest when the sweep parks it with the wait re-armed
        // (within 2 * kHotIdle), no longer than a client may keep an idle
        // connection anyway.
        if (!c->drained) {
          if (kKnownReactor && c->reused && c->short_read) {
            found_empty(c->socket);
          } else {
            if (turn_over(*c)) co_await take_turn_break(*c);
            if (read_for_machine(*c, m, in)) continue;
          }
        }
        in.release_if_empty();
        if (!c->reused) {
          park(std::move(c), false);
          co_return;
        }
        if (m.output().capacity() > kKeptOutputBytes) m.release_output();
        std::uint32_t slot = start_hot_wait(*c);
        std::size_t n = 0;
        if constexpr (kKnownReactor) {
          co_await wait_readable(c->socket, asio::redirect_error(use_awaitable, ec));
        } else {
          if (!hot_buffer) hot_buffer = std::make_unique_for_overwrite<char[]>(kHotBytes);
          n = co_await c->socket.async_receive(asio::buffer(hot_buffer.get(), kHotBytes),
                                               asio::redirect_error(use_awaitable, ec));
        }
        if (end_hot_wait(*c, slot, ec)) {
          park(std::move(c), true);
          co_return;
        }
        if (ec) co_return;
        if constexpr (kKnownReactor) {
          if (read_now(*c, in, n) == ReadNow::kEnded) co_return;
        } else {
          if (n == 0) co_return;
          in.append(hot_buffer.get(), n);
          // Asio's own receive tries the socket again before it waits, so
          // a close queued behind these bytes is still seen.
          c->drained = n < kHotBytes;
        }
        continue;
      }

      case Want::kInput:
        if (m.deadline_running()) {
          if (armed && c->timed_out) {
            m.deadline_passed();
            continue;
          }
          if (!armed) {
            // Most heads are complete at the first read; the deadline gets
            // a timer only once this one turns out to need a wait.
            if (!c->drained) {
              if (turn_over(*c)) {
                if (!co_await flush(*c, m)) co_return;
                co_await take_turn_break(*c);
              }
              if (read_for_machine(*c, m, in)) continue;
            }
            arm(c, deadline);
            armed = true;
          }
        }
        break;
    }

    // Wait for more input; the replies made so far go out first.
    if (!co_await flush(*c, m)) co_return;
    if (co_await receive(*c, in) == 0) {
      if (armed && c->timed_out) {
        m.deadline_passed();
      } else {
        m.end_of_input();
      }
    }
  }
}

}  // namespace http
