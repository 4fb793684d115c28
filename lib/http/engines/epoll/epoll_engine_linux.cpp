// The Linux serving engine over edge-triggered epoll (epoll_engine.hpp):
// the wait and its timer descriptor, accepts, reads, sends and closes.
#include "lib/http/engines/epoll/epoll_engine.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "lib/http/engines/checked_memory.hpp"
#include "lib/os/os.hpp"

namespace http::serving {

namespace {

// epoll data of the listener and the timer; connections carry their id,
// which is below.
constexpr std::uint64_t kListenerTag = 1ull << 40;
constexpr std::uint64_t kTimerTag = kListenerTag + 1;

}  // namespace

EpollEngine::EpollEngine(std::error_code& ec) {
  forbid_memory(buffer_, kReadBytes);
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    ec = std::error_code(errno, std::system_category());
    return;
  }
  // Without a timer of its own the engine gives each wait its limit.
  timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kTimerTag;
  if (timer_fd_ >= 0 && ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &ev) != 0) {
    ::close(timer_fd_);
    timer_fd_ = -1;
  }
}

EpollEngine::~EpollEngine() {
  allow_memory(buffer_, kReadBytes);
  if (timer_fd_ >= 0) ::close(timer_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

// A wait with a time limit of its own has the kernel arm a timer and
// cancel it again at every wait, and there is nearly always a deadline
// pending. The engine's timer instead stays armed across waits, at the
// earliest time the driver asked for, and is set again only when it must
// ring earlier, or after it rang; one that rings before the driver's next
// deadline (that deadline moved later since) only brings a turn with
// nothing to do. False when the timer cannot be set.
bool EpollEngine::arm_timer(std::chrono::steady_clock::time_point at) {
  if (timer_fd_ < 0) return false;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  itimerspec due{};
  due.it_value.tv_sec = static_cast<time_t>(since.count() / 1000000000);
  due.it_value.tv_nsec = static_cast<long>(since.count() % 1000000000);
  // Absolute, on the monotonic clock the driver's deadlines are kept in.
  if (::timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &due, nullptr) != 0) return false;
  timer_armed_ = true;
  timer_at_ = at;
  return true;
}

// Level-triggered, so that connections still queued after a turn's share
// are seen again; exclusive, so that one thread wakes for a new connection.
void EpollEngine::watch_listener(int fd) {
  listener_ = fd;
  set_accepting(true);
}

void EpollEngine::set_accepting(bool on) {
  accepting_ = on;
  if (listener_ < 0 || on == listener_watched_) return;
  if (on) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = kListenerTag;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listener_, &ev);
  } else {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listener_, nullptr);
    listener_ready_ = false;
  }
  listener_watched_ = on;
}

// Every readiness a connection can have is registered once, edge-triggered:
// the registration never changes, and EPOLLOUT only fires after a send has
// found the socket full. EPOLLRDHUP tells a close that came with the last
// bytes, so a short read proves the socket empty unless it is set.
//
// A new connection is read at once, in the turn that accepted it, and is
// registered only at the next wait(), if it is still open then: a client's
// request is mostly there by the time it is accepted, and a connection
// closed after one reply then costs no registration at all. The
// registration reports what came in between.
void EpollEngine::add(std::uint32_t id, std::uintptr_t handle) {
  const int fd = static_cast<int>(handle);
  if (id >= slots_.size()) slots_.resize(id + 1);
  slots_[id] = Slot{};
  slots_[id].fd = fd;
  slots_[id].readable = true;
  slots_[id].queued = true;
  ++open_;
  ready_.push_back(id);
  unregistered_.push_back(id);
}

// What add() left for the wait: a connection still open is registered.
void EpollEngine::register_new() {
  for (std::uint32_t id : unregistered_) {
    Slot& s = slots_[id];
    if (s.fd < 0 || s.registered) continue;
    s.registered = true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, s.fd, &ev) != 0) {
      // Cannot be watched (out of memory for the registration): read it
      // once, which ends it.
      s.readable = true;
      s.closing = true;
      queue_read(id);
    }
  }
  unregistered_.clear();
}

void EpollEngine::queue_read(std::uint32_t id) {
  Slot& s = slots_[id];
  if (s.queued || s.paused || s.fd < 0) return;
  s.queued = true;
  next_ready_.push_back(id);
}

void EpollEngine::wait(int timeout_ms) {
  register_new();
  // Connections added after the turn's last next() go first, then what was
  // left for this turn, then what came since.
  next_ready_.insert(next_ready_.begin(), ready_.begin() + static_cast<std::ptrdiff_t>(ready_pos_),
                     ready_.end());
  ready_.swap(next_ready_);
  next_ready_.clear();
  ready_pos_ = 0;
  pending_.clear();
  pending_pos_ = 0;
  bool work = !ready_.empty() || (listener_ready_ && accepting_);
  int limit = work ? 0 : timeout_ms;
  if (limit > 0) {
    const auto at = now() + std::chrono::milliseconds(limit);
    if ((timer_armed_ && at >= timer_at_) || arm_timer(at)) limit = -1;  // the timer rings
  }
  int n = ::epoll_wait(epoll_fd_, events_, static_cast<int>(std::size(events_)), limit);
  for (int i = 0; i < n; ++i) {
    const epoll_event& ev = events_[i];
    if (ev.data.u64 == kListenerTag) {
      listener_ready_ = true;
      continue;
    }
    if (ev.data.u64 == kTimerTag) {
      // It rang: read, so that it is not reported again until it next does
      // (nothing to read when it was set again since).
      std::uint64_t expirations = 0;
      [[maybe_unused]] ssize_t got = ::read(timer_fd_, &expirations, sizeof expirations);
      timer_armed_ = false;
      continue;
    }
    auto id = static_cast<std::uint32_t>(ev.data.u64);
    if (id >= slots_.size() || slots_[id].fd < 0) continue;
    Slot& s = slots_[id];
    if (s.out && (ev.events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) finish_send(id);
    if (ev.events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) {
      s.readable = true;
      if (ev.events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) s.closing = true;
      if (!s.queued && !s.paused) {
        s.queued = true;
        ready_.push_back(id);
      }
    }
  }
}

void EpollEngine::finish_send(std::uint32_t id) {
  Slot& s = slots_[id];
  while (s.out_left > 0) {
    ssize_t n = ::send(s.fd, s.out, s.out_left, MSG_NOSIGNAL);
    if (n > 0) {
      s.out += n;
      s.out_left -= static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    s.out = nullptr;
    s.out_left = 0;
    pending_.push_back(conn_event(EventKind::kSendFailed, id));
    return;
  }
  s.out = nullptr;
  pending_.push_back(conn_event(EventKind::kSent, id));
}

std::size_t EpollEngine::send(std::uint32_t id, const char* data, std::size_t size) {
  Slot& s = slots_[id];
  std::size_t sent = 0;
  if (!os::send_now(s.fd, data, size, sent)) return kSendFailed;
  if (sent < size) {
    s.out = data + sent;
    s.out_left = static_cast<std::uint32_t>(size - sent);
  }
  return sent;
}

void EpollEngine::pause(std::uint32_t id) { slots_[id].paused = true; }

void EpollEngine::resume(std::uint32_t id) {
  Slot& s = slots_[id];
  s.paused = false;
  if (s.readable) queue_read(id);
}

void EpollEngine::shutdown_send(std::uint32_t id) { ::shutdown(slots_[id].fd, SHUT_WR); }

// The descriptor is in no other process or table, so closing it also ends
// its registration.
void EpollEngine::close(std::uint32_t id) {
  Slot& s = slots_[id];
  if (s.fd >= 0) {
    ::close(s.fd);
    --open_;
  }
  s = Slot{};
}

void EpollEngine::trim() {
  if (open_ != 0) return;
  std::vector<Slot>().swap(slots_);
  std::vector<std::uint32_t>().swap(ready_);
  std::vector<std::uint32_t>().swap(next_ready_);
  std::vector<std::uint32_t>().swap(unregistered_);
  std::vector<Event>().swap(pending_);
  ready_pos_ = pending_pos_ = 0;
}

bool EpollEngine::read_one(Event& event) {
  while (ready_pos_ < ready_.size()) {
    std::uint32_t id = ready_[ready_pos_++];
    Slot& s = slots_[id];
    s.queued = false;
    if (s.fd < 0 || s.paused || !s.readable) continue;
    ssize_t n;
    allow_memory(buffer_, kReadBytes);
    do {
      n = ::recv(s.fd, buffer_, kReadBytes, 0);
    } while (n < 0 && errno == EINTR);
    forbid_memory(buffer_ + (n > 0 ? n : 0),
                  kReadBytes - (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n > 0) {
      // A full buffer may have more behind it, and a known close is still
      // to be read: both come back next turn. Otherwise the socket is empty.
      if (static_cast<std::size_t>(n) == kReadBytes || s.closing) {
        queue_read(id);
      } else {
        s.readable = false;
      }
      event = conn_event(EventKind::kData, id, buffer_, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      s.readable = false;
      s.closing = false;
      continue;
    }
    s.readable = false;
    event = conn_event(EventKind::kEnded, id);
    return true;
  }
  return false;
}

bool EpollEngine::next(Event& event) {
  forbid_memory(buffer_, kReadBytes);  // the last event's bytes are done with
  if (pending_pos_ < pending_.size()) {
    event = pending_[pending_pos_++];
    return true;
  }
  if (read_one(event)) return true;
  // One new connection a turn: the listener is level-triggered, so the
  // next wait reports it again while more are queued. Taking them until
  // "would block" cost a failed accept nearly every turn, and a flood of
  // connects takes turns with the connections already being served.
  if (listener_ready_ && accepting_) {
    listener_ready_ = false;
    std::error_code ec;
    int fd = os::accept_now(listener_, ec);
    if (fd >= 0) {
      event = conn_event(EventKind::kAccepted, 0);
      event.handle = static_cast<std::uintptr_t>(fd);
      return true;
    }
    if (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK) return false;
    event = conn_event(EventKind::kAcceptFailed, 0);
    event.error = ec;
    return true;
  }
  return false;
}

}  // namespace http::serving
