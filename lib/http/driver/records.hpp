// The records the driver (driver.hpp) keeps: its settings, one
// connection's state, the lists in expiry order that its deadlines live in,
// and the spare records and machines it hands to new connections.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/protocol/connection.hpp"

namespace http::serving {

using Clock = std::chrono::steady_clock;

struct DriverSettings {
  std::int64_t header_timeout_ms = 5000;
  std::int64_t close_linger_ms = 500;  // after a half-close
  // An idle connection keeps its machine and buffers this long, for a
  // client that comes back soon; then it holds only its record.
  std::int64_t idle_release_ms = 2000;
  // Memory given back once a second passes with fewer than this many
  // connections closed or released.
  std::uint64_t quiet_releases = 16;
};

// Called with a one-line description: a failed accept that ends serving,
// and the layer's rare diagnostics (accept back-off).
using LineSink = std::function<void(std::string_view)>;

enum class TimerList : std::uint8_t { kNone, kHeader, kLinger, kIdle, kParked };

inline constexpr std::uint32_t kNoConn = 0xffffffffu;

// What a connection does once the replies it waits to send are out, when
// the step that made them ended it: close, or half-close and linger.
enum class AfterSend : std::uint8_t { kNothing, kClose, kLinger };

struct DriverConn {
  std::unique_ptr<Connection> machine;  // null while idle past idle_release_ms
  std::string input;                    // received, not yet consumed
  std::size_t input_pos = 0;
  Clock::time_point expires;  // of the list it is in
  std::uint32_t prev = kNoConn, next = kNoConn;
  TimerList list = TimerList::kNone;
  bool first = true;     // no request has been answered yet
  bool reused = false;   // bytes came after the connection had been idle
  bool sending = false;  // replies wait for room in the socket
  AfterSend after_send = AfterSend::kNothing;
  bool lingering = false;
  bool peer_ended = false;    // the end of input came while replies waited
  bool parked = false;        // waits for the memory budget (budget.hpp)
  bool deferred = false;      // made its batch this turn; the rest waits for the next
  bool step_pending = false;  // and has input or a sent reply to step on then
  std::size_t seen = 0;       // of its unread input, what the machine has stepped on
  std::size_t charged = 0;    // what it holds beyond its allowance, charged to the budget
};

using Records = std::vector<std::unique_ptr<DriverConn>>;

// The header deadline, the linger, the idle release and the longest wait of
// a parked connection whose header deadline does not run: one intrusive list
// of connections each, in expiry order. Every entry of a list has the same
// length from a start no earlier than the entries before it, so appending
// keeps the list in order and the head is always the next to expire.
class ExpiryLists {
 public:
  explicit ExpiryLists(Records& conns) : conns_(conns) {}

  // Takes connection `id` out of its list (if any) and puts it last in
  // `which`.
  void enlist(std::uint32_t id, TimerList which, Clock::time_point expires) {
    DriverConn& c = *conns_[id];
    unlist(c);
    List& l = list(which);
    c.list = which;
    c.expires = expires;
    c.prev = l.tail;
    c.next = kNoConn;
    if (l.tail != kNoConn)
      conns_[l.tail]->next = id;
    else
      l.head = id;
    l.tail = id;
  }

  void unlist(DriverConn& c) {
    if (c.list == TimerList::kNone) return;
    List& l = list(c.list);
    if (c.prev != kNoConn)
      conns_[c.prev]->next = c.next;
    else
      l.head = c.next;
    if (c.next != kNoConn)
      conns_[c.next]->prev = c.prev;
    else
      l.tail = c.prev;
    c.prev = c.next = kNoConn;
    c.list = TimerList::kNone;
  }

  // Takes every connection of `which` that has expired by `now` out of the
  // list, and calls action(id) for each, in expiry order.
  template <typename Action>
  void expire(TimerList which, Clock::time_point now, Action action) {
    List& l = list(which);
    while (l.head != kNoConn && conns_[l.head]->expires <= now) {
      std::uint32_t id = l.head;
      unlist(*conns_[id]);
      action(id);
    }
  }

  // The earliest expiry of any list; time_point::max() when all are empty.
  Clock::time_point next_expiry() const {
    Clock::time_point next = Clock::time_point::max();
    for (const List* l : {&header_, &linger_, &idle_, &parked_}) {
      if (l->head != kNoConn) next = std::min(next, conns_[l->head]->expires);
    }
    return next;
  }

 private:
  struct List {
    std::uint32_t head = kNoConn, tail = kNoConn;
  };
  List& list(TimerList which) {
    switch (which) {
      case TimerList::kHeader:
        return header_;
      case TimerList::kLinger:
        return linger_;
      case TimerList::kIdle:
        return idle_;
      default:
        return parked_;
    }
  }

  Records& conns_;
  List header_, linger_, idle_, parked_;
};

// Records and machines of connections that ended, kept for the next ones so
// that a new connection costs no allocation; a few only, and a machine only
// while its buffers are small, so what they keep stays small.
template <typename T>
class Spares {
 public:
  static constexpr std::size_t kMax = 32;
  // Room for all of them from the start, so that putting one back never
  // allocates (it runs where a connection is being closed).
  Spares() { items_.reserve(kMax); }
  void put(std::unique_ptr<T> item) {
    if (item && items_.size() < kMax) items_.push_back(std::move(item));
  }
  // A spare, or null when there is none.
  std::unique_ptr<T> take() {
    if (items_.empty()) return nullptr;
    std::unique_ptr<T> item = std::move(items_.back());
    items_.pop_back();
    return item;
  }
  void clear() {
    items_.clear();
    items_.shrink_to_fit();
    items_.reserve(kMax);
  }
  std::size_t size() const { return items_.size(); }
  template <typename F>
  void each(F f) const {
    for (const auto& item : items_) f(*item);
  }

 private:
  std::vector<std::unique_ptr<T>> items_;
};

}  // namespace http::serving
