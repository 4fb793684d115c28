// The Windows serving engine over Asio (asio_engine.hpp): the accepts shared
// out to every engine, readiness waits and reads, sends, and the turn.
#include "lib/http/engines/asio/asio_engine.hpp"

#include <asio/post.hpp>
#include <chrono>
#include <cstring>

#include "lib/os/os.hpp"

namespace http::serving {

namespace {

// New connections taken in one turn at most: a flood of connects takes
// turns with the connections already being served.
constexpr int kAcceptsPerTurn = 16;

// Completions handled in one turn at most, past the first: a stream of them
// (sends finishing, connections arriving) cannot keep a turn from ending.
constexpr int kCompletionsPerTurn = 256;

bool would_block(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

// The rest of a send that the socket did not take at once. The engine keeps
// its own copy, so that the driver may drop its bytes whenever it closes
// the connection: the overlapped send may go on reading them until its
// completion is reported, which can come after the close.
struct AsioEngine::Unsent {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
  std::size_t done = 0;
};

AsioEngine::AsioEngine(std::error_code& ec) {
  try {
    // Locking stays on: the first engine ties sockets to the others'
    // io_contexts and posts to them from its own thread.
    io_ = std::make_unique<asio::io_context>(1);
    // No pending operation must not mean "nothing to run": a thread with no
    // connections waits in its io_context until one is posted to it.
    keep_running_.emplace(io_->get_executor());
  } catch (const std::system_error& e) {
    ec = e.code();
  }
}

AsioEngine::~AsioEngine() {
  // The sockets first, then the listener, then the io_context they use.
  slots_.clear();
  listener_.reset();
  keep_running_.reset();
}

void AsioEngine::watch_listener(std::unique_ptr<asio::ip::tcp::acceptor> listener,
                                std::vector<AsioEngine*> share, int keepalive_idle_seconds) {
  listener_ = std::move(listener);
  share_ = std::move(share);
  if (share_.empty()) share_.push_back(this);
  keepalive_idle_seconds_ = keepalive_idle_seconds;
}

void AsioEngine::set_accepting(bool on) {
  accepting_ = on;
  if (!on && accept_pending_ && !accept_cancelled_) {
    // Its completion (aborted, or a connection that made it in time)
    // still comes; the next accept starts only after it.
    accept_cancelled_ = true;
    std::error_code ignored;
    listener_->cancel(ignored);
  }
}

// One accept is pending at a time, for the engine whose turn it is; it is
// started again from its completion while the turn's share lasts, and
// otherwise by the next wait(), after the driver has seen what the turn
// brought (an accept failure may make it stop accepting).
void AsioEngine::start_accept() {
  if (!listener_ || !accepting_ || accept_pending_) return;
  AsioEngine* target = share_[next_share_ % share_.size()];
  accept_pending_ = true;
  listener_->async_accept(*target->io_, [this, target](const std::error_code& ec, Socket peer) {
    accept_pending_ = false;
    if (accept_cancelled_) {
      accept_cancelled_ = false;
      if (ec == asio::error::operation_aborted) return;
    }
    if (ec) {
      Event e;
      e.kind = EventKind::kAcceptFailed;
      e.error = ec;
      events_.push_back(e);
      return;
    }
    ++next_share_;
    os::prepare_accepted(peer.native_handle(), keepalive_idle_seconds_);
    if (target == this) {
      deliver(std::move(peer));
    } else {
      asio::post(*target->io_,
                 [target, peer = std::move(peer)]() mutable { target->deliver(std::move(peer)); });
    }
    if (++accepts_this_turn_ < kAcceptsPerTurn) start_accept();
  });
}

// On the engine's own thread: the new connection becomes a kAccepted event,
// its handle the socket object, which add() takes over.
void AsioEngine::deliver(Socket socket) {
  Event e;
  e.kind = EventKind::kAccepted;
  e.handle = reinterpret_cast<std::uintptr_t>(new Socket(std::move(socket)));
  events_.push_back(e);
}

// Reads are non-blocking; the overlapped operations (the readiness wait,
// the rest of a send) ignore the mode. The first read comes in the same
// turn: a client nearly always sends its request right after connecting.
void AsioEngine::refuse(std::uintptr_t handle) { delete reinterpret_cast<Socket*>(handle); }

void AsioEngine::add(std::uint32_t id, std::uintptr_t handle) {
  if (id >= slots_.size()) slots_.resize(id + 1);
  Slot& s = slots_[id];
  s = Slot{};
  s.socket.reset(reinterpret_cast<Socket*>(handle));
  s.generation = ++generations_;
  ++open_;
  std::error_code ec;
  s.socket->non_blocking(true, ec);
  if (ec) s.broken = true;  // reads would wait: end it at the first one
  s.readable = true;
  queue_now(id);
}

bool AsioEngine::current(std::uint32_t id, std::uint64_t generation) const {
  return id < slots_.size() && slots_[id].socket && slots_[id].generation == generation;
}

void AsioEngine::queue_now(std::uint32_t id) {
  Slot& s = slots_[id];
  if (s.queued || s.paused || !s.socket) return;
  s.queued = true;
  ready_.push_back(id);
}

void AsioEngine::queue_next_turn(std::uint32_t id) {
  Slot& s = slots_[id];
  if (s.queued || s.paused || !s.socket) return;
  s.queued = true;
  next_ready_.push_back(id);
}

// The wait completes when bytes, the peer's close or an error are there,
// at once if they already are; the read that follows tells which.
void AsioEngine::wait_readable(std::uint32_t id) {
  Slot& s = slots_[id];
  if (s.waiting) return;
  s.waiting = true;
  s.socket->async_wait(Socket::wait_read,
                       [this, id, generation = s.generation](const std::error_code& ec) {
                         if (!current(id, generation)) return;
                         Slot& s = slots_[id];
                         s.waiting = false;
                         if (ec) s.broken = true;
                         s.readable = true;
                         queue_now(id);
                       });
}

void AsioEngine::wait(int timeout_ms) {
  accepts_this_turn_ = 0;
  // What was left for this turn goes first, then what completes now.
  ready_.swap(next_ready_);
  next_ready_.clear();
  ready_pos_ = 0;
  events_.clear();
  events_pos_ = 0;
  start_accept();
  if (ready_.empty() && timeout_ms != 0) {
    if (timeout_ms < 0) {
      io_->run_one();
    } else {
      io_->run_one_for(std::chrono::milliseconds(timeout_ms));
    }
  }
  for (int i = 0; i < kCompletionsPerTurn && io_->poll_one() != 0; ++i) {
  }
}

void AsioEngine::push(EventKind kind, std::uint32_t id) {
  Event e;
  e.kind = kind;
  e.id = id;
  events_.push_back(e);
}

std::size_t AsioEngine::send(std::uint32_t id, const char* data, std::size_t size) {
  Slot& s = slots_[id];
  std::size_t sent = 0;
  while (sent < size) {
    std::error_code ec;
    std::size_t n = s.socket->write_some(asio::buffer(data + sent, size - sent), ec);
    if (would_block(ec)) break;
    if (ec) return kSendFailed;
    if (n == 0) break;
    sent += n;
  }
  if (sent < size) {
    auto rest = std::make_unique<Unsent>();
    rest->size = size - sent;
    rest->bytes = std::make_unique_for_overwrite<char[]>(rest->size);
    std::memcpy(rest->bytes.get(), data + sent, rest->size);
    s.unsent = rest->size;
    send_rest(id, std::move(rest));
  }
  return sent;
}

void AsioEngine::send_rest(std::uint32_t id, std::unique_ptr<Unsent> rest) {
  Slot& s = slots_[id];
  Unsent& r = *rest;
  s.socket->async_write_some(asio::buffer(r.bytes.get() + r.done, r.size - r.done),
                             [this, id, generation = s.generation, rest = std::move(rest)](
                                 const std::error_code& ec, std::size_t n) mutable {
                               if (!current(id, generation)) return;
                               if (ec) {
                                 slots_[id].unsent = 0;
                                 push(EventKind::kSendFailed, id);
                                 return;
                               }
                               rest->done += n;
                               if (rest->done < rest->size) {
                                 send_rest(id, std::move(rest));
                                 return;
                               }
                               slots_[id].unsent = 0;
                               push(EventKind::kSent, id);
                             });
}

void AsioEngine::pause(std::uint32_t id) { slots_[id].paused = true; }

void AsioEngine::resume(std::uint32_t id) {
  Slot& s = slots_[id];
  s.paused = false;
  if (s.readable) queue_next_turn(id);
}

void AsioEngine::shutdown_send(std::uint32_t id) {
  std::error_code ignored;
  slots_[id].socket->shutdown(asio::socket_base::shutdown_send, ignored);
}

// Pending operations complete as aborted later; their handlers see that the
// slot's generation has changed and do nothing.
void AsioEngine::close(std::uint32_t id) {
  Slot& s = slots_[id];
  if (s.socket) {
    std::error_code ignored;
    s.socket->close(ignored);
    --open_;
  }
  s = Slot{};
}

void AsioEngine::trim() {
  if (open_ != 0) return;
  std::vector<Slot>().swap(slots_);
  std::vector<std::uint32_t>().swap(ready_);
  std::vector<std::uint32_t>().swap(next_ready_);
  std::vector<Event>().swap(events_);
  ready_pos_ = events_pos_ = 0;
}

bool AsioEngine::read_one(Event& event) {
  while (ready_pos_ < ready_.size()) {
    std::uint32_t id = ready_[ready_pos_++];
    Slot& s = slots_[id];
    s.queued = false;
    if (!s.socket || s.paused || !s.readable) continue;
    std::error_code ec;
    std::size_t n = 0;
    if (s.broken) {
      ec = asio::error::broken_pipe;
    } else {
      n = s.socket->read_some(asio::buffer(buffer_, kReadBytes), ec);
    }
    if (!ec && n > 0) {
      // A full buffer may have more behind it: read again next turn.
      // Otherwise wait; the wait completes at once if more bytes, or the
      // peer's close, came behind these.
      if (n == kReadBytes) {
        queue_next_turn(id);
      } else {
        s.readable = false;
        wait_readable(id);
      }
      event = Event{};
      event.kind = EventKind::kData;
      event.id = id;
      event.data = buffer_;
      event.size = n;
      return true;
    }
    s.readable = false;
    if (would_block(ec)) {
      wait_readable(id);
      continue;
    }
    event = Event{};
    event.kind = EventKind::kEnded;
    event.id = id;
    return true;
  }
  return false;
}

bool AsioEngine::next(Event& event) {
  if (events_pos_ < events_.size()) {
    event = events_[events_pos_++];
    return true;
  }
  return read_one(event);
}

}  // namespace http::serving
