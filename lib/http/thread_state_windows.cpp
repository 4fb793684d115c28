// The state one serving thread keeps for all of its connections (see
// conn.hpp): connections waiting for their next request and their sweep,
// deadline timers and their spares, and giving memory back once a burst is
// over.
#include "lib/http/conn.hpp"
#include "lib/http/reactor.hpp"
#include "lib/os/os.hpp"

namespace http::serving {

namespace {

// See ThreadState::note_release.
constexpr std::chrono::seconds kQuietCheck{2};
constexpr std::uint64_t kQuietReleases = 16;

constexpr std::size_t kMaxSpareTimers = 256;

}  // namespace

thread_local ThreadState* this_thread_state = nullptr;

std::uint32_t ThreadState::add_waiting(Conn& c) {
  std::uint32_t slot;
  if (free_slots.empty()) {
    slot = static_cast<std::uint32_t>(slots.size());
    slots.emplace_back();
  } else {
    slot = free_slots.back();
    free_slots.pop_back();
  }
  slots[slot] = Slot{&c, false};
  if (!sweeping) {
    sweeping = true;
    sweep();
  }
  return slot;
}

void ThreadState::remove_waiting(std::uint32_t slot) {
  slots[slot] = Slot{};
  free_slots.push_back(slot);
}

void ThreadState::sweep() {
  sweep_timer.expires_after(kHotIdle);
  sweep_timer.async_wait([this](const std::error_code& ec) {
    if (ec) {
      sweeping = false;
      return;
    }
    for (Slot& slot : slots) {
      if (!slot.conn) continue;
      if (slot.seen) {
        std::error_code ignored;
        slot.conn->socket.cancel(ignored);
      } else {
        slot.seen = true;
      }
    }
    // A wait ended here frees its slot only when its coroutine resumes;
    // sweeping stops once no wait is pending.
    if (free_slots.size() < slots.size()) {
      sweep();
    } else {
      sweeping = false;
    }
  });
}

void ThreadState::note_release() {
  ++releases;
  if (trim_pending) return;
  trim_pending = true;
  releases_checked = releases;
  check_quiet();
}

void ThreadState::check_quiet() {
  trim_timer.expires_after(kQuietCheck);
  trim_timer.async_wait([this](const std::error_code& ec) {
    if (ec) {
      trim_pending = false;
      return;
    }
    std::uint64_t recent = releases - releases_checked;
    releases_checked = releases;
    if (recent >= kQuietReleases) {
      check_quiet();
      return;
    }
    trim_pending = false;
    if (free_slots.size() == slots.size()) {
      std::vector<Slot>().swap(slots);
      std::vector<std::uint32_t>().swap(free_slots);
    }
    release_reactor_memory(ctx);
    os::release_free_memory();
  });
}

// Gives an idle connection's deadline timer back for others to use.
void release_timer(Conn& c) {
  if (!c.timer) return;
  auto& spare = this_thread_state->spare_timers;
  if (spare.size() < kMaxSpareTimers) spare.push_back(std::move(c.timer));
  c.timer.reset();
}

void arm(const std::shared_ptr<Conn>& c, Clock::time_point at) {
  c->timed_out = false;
  unsigned generation = ++c->generation;
  if (!c->timer) {
    auto& spare = this_thread_state->spare_timers;
    if (spare.empty()) {
      c->timer = std::make_unique<Timer>(c->socket.get_executor());
    } else {
      // A spare timer's last wait was cancelled or has expired; its
      // handler, if still queued, sees a stale generation and does nothing.
      c->timer = std::move(spare.back());
      spare.pop_back();
    }
  }
  c->timer->expires_at(at);
  // The handler owns a reference, so the connection outlives a deadline that
  // fires just as the connection ends.
  c->timer->async_wait([c, generation](const std::error_code& ec) {
    if (ec || generation != c->generation) return;
    c->timed_out = true;
    std::error_code ignored;
    c->socket.cancel(ignored);
  });
}

void disarm(Conn& c) {
  ++c.generation;
  c.timed_out = false;
  if (c.timer) c.timer->cancel();
}

}  // namespace http::serving
