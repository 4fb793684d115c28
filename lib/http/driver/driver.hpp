// The driver of one serving thread: it runs the connection machine
// (connection.hpp) of every connection the thread's engine hands it, and
// owns everything that is not moving bytes:
//   - the header deadline and the linger after a half-close, and the
//     release of an idle connection's machine, each a list in expiry order
//     (their lengths are fixed, so a new entry always goes last);
//   - reply batches: a connection whose replies do not fit the socket stops
//     receiving until they are sent;
//   - the records and machines of connections that ended, a few of them
//     kept for the next connections so that a new one costs no allocation;
//   - giving memory back to the system once a burst of connections is over
//     (the spares go then too);
//   - the memory budget (budget.hpp): what a connection holds beyond its
//     allowance is charged after each step, and a connection that the
//     budget cannot carry is parked until it can;
//   - an allocation that fails ends the connection it was for, not the
//     process.
// Turns are the engine's: one read per connection and turn.
//
// Bytes a connection still needs after the machine's step are copied into
// its own buffer before the driver asks the engine for anything else: an
// event's bytes live in the engine's memory only until the next event.
//
// Engine is one of the engines (epoll_engine.hpp, ...); all they share is
// the shape of their calls.
#pragma once

#include <algorithm>
#include <new>
#include <vector>

#include "lib/http/driver/budget.hpp"
#include "lib/http/driver/records.hpp"  // settings, connection records, expiry lists
#include "lib/http/engines/event.hpp"
#include "lib/http/protocol/connection.hpp"
#include "lib/http/protocol/head.hpp"
#include "lib/http/protocol/router.hpp"
#include "lib/os/os.hpp"

namespace http::serving {

template <typename Engine>
class Driver {
 public:
  Driver(Engine& engine, const Router& router, const ConnectionSettings& machine_settings,
         const DriverSettings& settings, const LineSink& on_failure, const LineSink& on_diagnostic,
         std::string endpoint_text)
      : engine_(engine),
        router_(router),
        machine_settings_(machine_settings),
        settings_(settings),
        on_failure_(on_failure),
        on_diagnostic_(on_diagnostic),
        endpoint_text_(std::move(endpoint_text)) {}

  // Serves until accepting fails for good (on_failure has then been called)
  // or `stop` returns true between turns.
  //
  // An allocation that fails where no connection owns the work (the
  // expiry lists' closes, memory return) ends the turn early; the next
  // turn finds what is left.
  void run(const std::function<bool()>& stop) {
    while (!failed_ && !stop()) {
      try {
        turn();
      } catch (const std::bad_alloc&) {
      }
    }
  }

  // One turn: wait for the engine, handle what it reports, then whatever
  // expired. Public for the tests, which drive a fake engine turn by turn.
  //
  // The clock is read once when the wait returns, and that is the time of
  // everything the turn does: a deadline or linger it starts counts from
  // it (a turn lasts microseconds, at most a few milliseconds, against
  // lengths of seconds), and what expires while the turn runs is found by
  // the next wait, which reads the clock again and so does not sleep.
  void turn() {
    // The engine's own bookkeeping may fail to grow too: the turn then ends
    // early, and what it did not hand out comes next turn.
    guarded(kNoConn, [&] { engine_.wait(wait_ms()); });
    now_ = engine_.now();
    // Connections that made their batch last turn go on after this turn's
    // events; those that make theirs now wait for the next.
    due_.swap(deferred_);
    turn_output_ = 0;
    Event event;
    for (;;) {
      bool more = false;
      guarded(kNoConn, [&] { more = !failed_ && engine_.next(event); });
      if (!more) break;
      const bool of_listener =
          event.kind == EventKind::kAccepted || event.kind == EventKind::kAcceptFailed;
      guarded(of_listener ? kNoConn : event.id, [&] { handle(event); });
    }
    lists_.expire(TimerList::kHeader, now_, [this](std::uint32_t id) {
      guarded(id, [&] {
        header_deadline_passed(id);
        account(id);
      });
    });
    lists_.expire(TimerList::kLinger, now_, [this](std::uint32_t id) { close(id); });
    lists_.expire(TimerList::kIdle, now_, [this](std::uint32_t id) {
      release_idle(id);
      account(id);
    });
    // Memory did not come back in time: the connection goes, and what it
    // held with it.
    lists_.expire(TimerList::kParked, now_, [this](std::uint32_t id) { close(id); });
    if (!parked_.empty()) guarded(kNoConn, [&] { wake_parked(); });
    if (!due_.empty()) run_deferred();
    if (accept_paused_ && now_ >= accept_resume_at_) {
      accept_paused_ = false;
      engine_.set_accepting(true);
    }
    if (trim_pending_ && now_ >= trim_check_at_) check_quiet();
  }

  // Replies a turn makes in batches before connections make one a turn.
  static constexpr std::size_t kTurnOutputBytes = 256 * 1024;
  // The batch of a connection stepped while the memory budget is spent.
  static constexpr std::size_t kLeanBatchBytes = 4 * 1024;
  // Input a connection may still step on once the turn has made its share:
  // a request or a few, whose replies add little to the turn.
  static constexpr std::size_t kLightStepBytes = 1024;

  std::size_t live_connections() const { return live_; }
  // Records and machines kept for new connections.
  std::size_t spares() const { return spare_records_.size() + spare_machines_.size(); }
  // What the kept records hold in their input buffers.
  std::size_t spare_input_bytes() const {
    std::size_t bytes = 0;
    spare_records_.each([&](const DriverConn& c) { bytes += c.input.capacity(); });
    return bytes;
  }
  const DriverConn* conn(std::uint32_t id) const {
    return id < conns_.size() ? conns_[id].get() : nullptr;
  }

  // Gives free memory back to the system (os::release_free_memory, or a
  // stand-in in tests).
  std::function<void()> release_memory = [] {};
  // The budget shared with the other threads' drivers; none: no limit.
  MemoryBudget* budget = nullptr;
  std::size_t parked_connections() const { return parked_.size(); }

 private:
  using Us = std::chrono::milliseconds;

  int wait_ms() {
    now_ = engine_.now();
    Clock::time_point next = lists_.next_expiry();
    if (accept_paused_) next = std::min(next, accept_resume_at_);
    if (trim_pending_) next = std::min(next, trim_check_at_);
    // Memory that other threads give back wakes nothing here: parked
    // connections look at the budget again after a short while.
    if (!parked_.empty()) next = std::min(next, now_ + Us(kParkedLookMs));
    if (!deferred_.empty()) return 0;
    if (next == Clock::time_point::max()) return -1;
    if (next <= now_) return 0;
    auto ms = std::chrono::ceil<Us>(next - now_).count();
    return static_cast<int>(std::min<std::int64_t>(ms, 60 * 1000));
  }

  // ---------------------------------------------------------------- events

  void handle(const Event& e) {
    switch (e.kind) {
      case EventKind::kAccepted:
        accepted(e.handle);
        return;
      case EventKind::kAcceptFailed:
        accept_failed(e.error);
        return;
      case EventKind::kData:
        received(e.id, std::string_view(e.data, e.size));
        break;
      case EventKind::kEnded:
        ended(e.id);
        break;
      case EventKind::kSent:
        sent(e.id);
        break;
      case EventKind::kSendFailed:
        close(e.id);
        return;
    }
    account(e.id);
  }

  // Runs `action` for connection `id` (kNoConn: for none in particular); an
  // allocation that fails in it ends that connection, or for none, leaves
  // the work to the next turn. Nothing is reported: the other connections
  // go on as before.
  template <typename Action>
  void guarded(std::uint32_t id, Action action) {
    try {
      action();
    } catch (const std::bad_alloc&) {
      if (id != kNoConn && id < conns_.size() && conns_[id]) close(id);
    }
  }

  void accepted(std::uintptr_t handle) {
    backoff_ = Us(0);
    std::unique_ptr<DriverConn> record = spare_records_.take();
    try {
      if (!record) record = std::make_unique<DriverConn>();
      if (free_ids_.empty() && conns_.size() == conns_.capacity()) {
        conns_.reserve(2 * conns_.capacity() + 16);
      }
      // Its id goes back to free_ids_ when it closes, which must not
      // allocate then.
      if (free_ids_.capacity() < conns_.capacity()) free_ids_.reserve(conns_.capacity());
    } catch (const std::bad_alloc&) {
      engine_.refuse(handle);  // no memory for its record: it goes at once
      return;
    }
    std::uint32_t id;
    if (free_ids_.empty()) {
      id = static_cast<std::uint32_t>(conns_.size());
      conns_.emplace_back();
    } else {
      id = free_ids_.back();
      free_ids_.pop_back();
    }
    conns_[id] = std::move(record);
    ++live_;
    // The first request's deadline runs from the accept, bytes or not (its
    // machine, made `first`, starts none of its own).
    lists_.enlist(id, TimerList::kHeader, now_ + Us(settings_.header_timeout_ms));
    engine_.add(id, handle);
  }

  void accept_failed(const std::error_code& ec) {
    if (os_aborted_accept(ec)) return;
    if (os_resource_exhaustion(ec)) {
      // Out of descriptors or memory: wait for clients to leave, then retry.
      backoff_ = backoff_.count() == 0 ? Us(5) : std::min(backoff_ * 2, Us(1000));
      on_diagnostic_("http: cannot accept on " + endpoint_text_ + " (" + os::message_in_line(ec) +
                     "); trying again in " + std::to_string(backoff_.count()) + " ms");
      accept_paused_ = true;
      accept_resume_at_ = now_ + backoff_;
      engine_.set_accepting(false);
      return;
    }
    failed_ = true;
    on_failure_("accept tcp " + endpoint_text_ + ": accept: " + os::message_in_line(ec));
  }

  Connection& machine(std::uint32_t id) {
    DriverConn& c = *conns_[id];
    if (!c.machine) {
      c.machine = spare_machines_.take();
      if (c.machine) {
        c.machine->reuse(c.first);
      } else {
        c.machine = std::make_unique<Connection>(router_, machine_settings_, c.first);
      }
    }
    return *c.machine;
  }

  void received(std::uint32_t id, std::string_view data) {
    DriverConn& c = *conns_[id];
    if (c.lingering) return;  // read and dropped until the linger ends
    if (c.list == TimerList::kIdle) lists_.unlist(c);
    if (!c.first) c.reused = true;
    machine(id);
    sent_in_event_ = false;
    const std::size_t unread = c.input.size() - c.input_pos + data.size();
    const bool over_budget = unread > MemoryBudget::kFreeBytes && !room_to_step(c, 2 * unread);
    if (c.parked || c.sending || c.deferred || over_budget) {
      // Kept for later: bytes that came in flight to a paused connection
      // (its replies wait for room, memory or its turn, and these come
      // after them), or more than the budget lets it step on now.
      hold_step(c, c.input.size() - c.input_pos);
      c.input.erase(0, c.input_pos);
      c.input_pos = 0;
      append_input(c, data);
      if (!c.sending && (!c.deferred || over_budget)) park(id);
      return;
    }
    if (c.input_pos == c.input.size()) {
      // Nothing left from before: the machine steps on the engine's bytes,
      // and what it leaves of them is copied afterwards.
      c.input.clear();
      c.input_pos = 0;
      step(id, data);
    } else {
      // What is left is a piece of one request: drop what was consumed
      // before it, so that a long pipeline cut anywhere stays small.
      c.input.erase(0, c.input_pos);
      c.input_pos = 0;
      append_input(c, data);
      step(id, {});
    }
    if (!sent_in_event_) check_waiting(id);
  }

  // A connection these bytes left waiting for more, with nothing sent: a
  // send to a peer that has gone would fail and end the connection, a wait
  // does not, so the engine makes sure a peer that has gone is heard of.
  void check_waiting(std::uint32_t id) {
    if (!conns_[id]) return;
    const DriverConn& c = *conns_[id];
    if (c.lingering || c.sending || c.deferred) return;
    engine_.check_peer(id);
  }

  void ended(std::uint32_t id) {
    DriverConn& c = *conns_[id];
    if (c.lingering) {
      close(id);  // the linger ends with the peer's close
      return;
    }
    if (c.sending || c.parked || c.deferred) {
      c.peer_ended = true;  // told to the machine once its replies are out
      return;
    }
    if (c.list == TimerList::kIdle) lists_.unlist(c);
    machine(id).end_of_input();
    step(id, {});
  }

  void sent(std::uint32_t id) {
    DriverConn& c = *conns_[id];
    c.sending = false;
    c.machine->output_sent();
    if (c.after_send == AfterSend::kClose) {
      close(id);
      return;
    }
    if (c.after_send == AfterSend::kLinger) {
      start_linger(id);
      return;
    }
    if (c.parked) {
      hold_step(c, 0);  // no more replies until the budget has room
      return;
    }
    go_on(id);
  }

  // The connection has input to step on, or a sent reply to go on from,
  // once it may: `seen` of its unread bytes are ones the machine has
  // stepped on already (the rest it has not, and a deadline does not judge).
  static void hold_step(DriverConn& c, std::size_t seen) {
    if (c.step_pending) return;
    c.step_pending = true;
    c.seen = seen;
  }

  // A connection that may make replies again: the end of input that came
  // while its replies waited, then what it holds; it is read again once
  // that has not left it waiting (for room, a turn or memory), so that
  // what it receives cannot outrun what it answers.
  void go_on(std::uint32_t id) {
    DriverConn& c = *conns_[id];
    c.step_pending = false;
    if (c.peer_ended) {
      c.peer_ended = false;
      c.machine->end_of_input();
    }
    step(id, {});
    if (!conns_[id]) return;
    if (!c.sending && !c.deferred && !c.parked && !c.lingering) engine_.resume(id);
  }

  void header_deadline_passed(std::uint32_t id) {
    DriverConn& c = *conns_[id];
    if (c.sending) {
      // Replies that do not leave while a head is late: the connection
      // goes, as the peer reads nothing.
      close(id);
      return;
    }
    if (c.step_pending) {
      // Parked with bytes the machine has not seen: the deadline judges
      // the head as far as the machine had it, as if the rest had not come.
      c.input.resize(c.input_pos + std::min(c.seen, c.input.size() - c.input_pos));
      c.step_pending = false;
    }
    machine(id).deadline_passed();
    step(id, {}, false);
  }

  // ------------------------------------------------------------------ step

  // Runs the machine on `fresh` (the engine's bytes, when the connection had
  // none left over) or on its own buffer, and acts on what it answers.
  void step(std::uint32_t id, std::string_view fresh, bool may_wait = true) {
    DriverConn& c = *conns_[id];
    Connection& m = *c.machine;
    const bool on_fresh = !fresh.empty();
    std::string_view view = on_fresh ? fresh : std::string_view(c.input).substr(c.input_pos);
    // Batches of the engine's size; once the budget is spent, small ones,
    // so that the replies of a connection that does not read them hold
    // little more than its allowance.
    static_assert(Engine::kBatchBytes <= http::kMaxBatchBytes);
    m.set_batch_limit(budget_spent() ? kLeanBatchBytes : Engine::kBatchBytes);
    // Once the turn has made its share, more than a light step waits for
    // the next turn, where the connections that waited have a share of
    // their own.
    if (may_wait && turn_output_ >= kTurnOutputBytes && view.size() > kLightStepBytes) {
      keep(c, view, on_fresh);
      defer(id);
      return;
    }
    for (;;) {
      Step s = m.advance(view);
      view.remove_prefix(s.consumed);
      if (!on_fresh) c.input_pos += s.consumed;
      track_deadline(id, m, s);
      switch (s.want) {
        case Want::kSend: {
          // Once the thread's turn has made its share of replies, the rest
          // waits for the next turn, so that a crowd of pipelining clients
          // cannot make one turn long for the connections beside them.
          if (!send_output(id, view, on_fresh)) return;
          if (turn_output_ < kTurnOutputBytes) continue;
          keep(c, view, on_fresh);
          defer(id);
          return;
        }
        case Want::kInput:
        case Want::kIdle:
          keep(c, view, on_fresh);
          if (!send_output(id, {}, false)) return;
          if (s.want == Want::kIdle && c.input_pos == c.input.size()) go_idle(id);
          return;
        case Want::kLinger:
          keep(c, {}, false);
          if (send_output(id, {}, false)) {
            start_linger(id);
          } else if (conns_[id]) {
            c.after_send = AfterSend::kLinger;
          }
          return;
        case Want::kClose:
          keep(c, {}, false);
          if (send_output(id, {}, false)) {
            close(id);
          } else if (conns_[id]) {
            c.after_send = AfterSend::kClose;
          }
          return;
      }
    }
  }

  // A head arriving in pieces grows the connection's buffer; growth stops
  // doubling near the largest head the machine takes, so a client that
  // trickles one costs about its size, not twice that.
  // Past the allowance it grows by a quarter at a time, as what it holds
  // there is charged to the budget.
  static void append_input(DriverConn& c, std::string_view data) {
    std::size_t needed = c.input.size() + data.size();
    if (needed > c.input.capacity()) {
      constexpr std::size_t kRoom = kMaxHeadBytes + 64 * 1024;
      const std::size_t cap = c.input.capacity();
      const std::size_t grown = cap < MemoryBudget::kFreeBytes ? 2 * cap : cap + cap / 4;
      c.input.reserve(std::max(needed, std::min(grown, kRoom)));
    }
    c.input.append(data);
  }

  // Copies what is left of the engine's bytes into the connection's own
  // buffer (it must not outlive the event), and drops what was consumed.
  // A buffer grown past the allowance goes once it is done with, so that a
  // connection holds what it needs now, not its largest head.
  void keep(DriverConn& c, std::string_view rest, bool on_fresh) {
    if (on_fresh) {
      if (c.input.capacity() > MemoryBudget::kFreeBytes && rest.size() < c.input.capacity() / 2)
        std::string().swap(c.input);
      c.input.assign(rest.data(), rest.size());
      c.input_pos = 0;
    } else if (c.input_pos == c.input.size()) {
      if (c.input.capacity() > MemoryBudget::kFreeBytes) {
        std::string().swap(c.input);
      } else {
        c.input.clear();
      }
      c.input_pos = 0;
    }
  }

  // The header deadline ends with the head it ran for, and a new one starts
  // when the machine's step says so.
  void track_deadline(std::uint32_t id, const Connection& m, const Step& s) {
    DriverConn& c = *conns_[id];
    if (!m.deadline_running()) {
      if (c.list == TimerList::kHeader) lists_.unlist(c);
      return;
    }
    if (!s.deadline_started) return;
    lists_.enlist(id, TimerList::kHeader, now_ + Us(settings_.header_timeout_ms));
  }

  // Sends the replies made so far; true when they all went. Otherwise the
  // connection stops receiving until they have (kSent), and what is left of
  // the engine's bytes is kept first; false also when the connection failed
  // and is gone.
  bool send_output(std::uint32_t id, std::string_view rest, bool on_fresh) {
    DriverConn& c = *conns_[id];
    const std::string& out = c.machine->output();
    if (out.empty()) return true;
    sent_in_event_ = true;
    turn_output_ += out.size();
    // While the budget is spent, what the socket does not take waits in the
    // machine's output alone: an engine's copy of it would let the machine
    // make the next batch beside it, and a connection that does not read
    // would hold two.
    std::size_t n = budget_spent() ? engine_.send_lean(id, out.data(), out.size())
                                   : engine_.send(id, out.data(), out.size());
    if (n == kSendFailed) {
      close(id);
      return false;
    }
    if (n == out.size()) {
      c.machine->output_sent();
      return true;
    }
    keep(c, rest, on_fresh);
    c.sending = true;
    engine_.pause(id);
    return false;
  }

  void start_linger(std::uint32_t id) {
    DriverConn& c = *conns_[id];
    c.lingering = true;
    c.parked = false;  // what it reads now is dropped: it holds nothing
    c.input.clear();
    c.input_pos = 0;
    engine_.shutdown_send(id);
    engine_.resume(id);
    lists_.enlist(id, TimerList::kLinger, now_ + Us(settings_.close_linger_ms));
  }

  // A connection that has come back once is likely to come back soon (a
  // client polling or running requests over it): it keeps its machine for
  // idle_release_ms. One that has not gives it back at once, as most never
  // send a second request.
  void go_idle(std::uint32_t id) {
    DriverConn& c = *conns_[id];
    c.first = false;
    if (c.reused) {
      lists_.enlist(id, TimerList::kIdle, now_ + Us(settings_.idle_release_ms));
    } else {
      release_idle(id);
    }
  }

  // An idle connection gives back its machine and buffers; a new machine
  // comes with its next bytes.
  void release_idle(std::uint32_t id) {
    DriverConn& c = *conns_[id];
    spare_machine(std::move(c.machine));
    std::string().swap(c.input);
    c.input_pos = 0;
    note_release();
  }

  void close(std::uint32_t id) {
    DriverConn& c = *conns_[id];
    lists_.unlist(c);
    if (budget && c.charged) budget->give_back(c.charged);
    engine_.close(id);
    spare_machine(std::move(c.machine));
    // A string assigned an empty one keeps its buffer: one grown past the
    // allowance goes now, or the kept record would hold it with nothing
    // charging it to the budget.
    if (c.input.capacity() > MemoryBudget::kFreeBytes) std::string().swap(c.input);
    c = DriverConn{};
    spare_records_.put(std::move(conns_[id]));  // leaves conns_[id] null
    free_ids_.push_back(id);
    --live_;
    note_release();
  }

  // A machine whose buffers stayed small is kept for another connection.
  void spare_machine(std::unique_ptr<Connection> m) {
    if (m && m->retained_bytes() <= kSpareMachineBytes) spare_machines_.put(std::move(m));
  }

  // A connection that made its batch this turn is not read until it has
  // gone on with what it holds, next turn, after the events of that turn.
  void defer(std::uint32_t id) {
    DriverConn& c = *conns_[id];
    if (c.deferred) return;
    c.deferred = true;
    deferred_.push_back(id);
    if (!c.parked) engine_.pause(id);
  }

  // The connections that waited for this turn, with a share of their own
  // so that this turn's events cannot starve them; those that must wait
  // again keep their places, ahead of the ones this turn's events sent to
  // wait.
  void run_deferred() {
    turn_output_ = 0;
    const std::size_t arrived = deferred_.size();
    for (std::uint32_t id : due_) {
      if (!conns_[id] || !conns_[id]->deferred) continue;  // closed, or a new one under its id
      DriverConn& c = *conns_[id];
      c.deferred = false;
      // A late head's reply ended it meanwhile: its send's end, or its
      // linger, goes on from there.
      if (c.sending || c.lingering) continue;
      if (c.parked) {
        hold_step(c, 0);  // the budget's wake goes on with it
        continue;
      }
      guarded(id, [&] {
        go_on(id);
        account(id);
      });
    }
    due_.clear();
    std::rotate(deferred_.begin(), deferred_.begin() + static_cast<std::ptrdiff_t>(arrived),
                deferred_.end());
  }

  // ---------------------------------------------------------------- memory

  // Charges what the connection now holds beyond its allowance (its unread
  // input, its machine's buffers, what the engine holds for it) or gives
  // back what it no longer does; one whose charge did not fit is parked.
  void account(std::uint32_t id) {
    if (!budget || id >= conns_.size() || !conns_[id]) return;
    DriverConn& c = *conns_[id];
    std::size_t holding =
        c.input.capacity() + (c.machine ? c.machine->retained_bytes() : 0) + engine_.held_bytes(id);
    const std::size_t need =
        holding > MemoryBudget::kFreeBytes ? holding - MemoryBudget::kFreeBytes : 0;
    if (need > c.charged) {
      const bool fits = budget->charge(need - c.charged);
      c.charged = need;
      if (!fits && !c.lingering) park(id);
    } else if (need < c.charged) {
      budget->give_back(c.charged - need);
      c.charged = need;
    }
  }

  // Less than a full batch left in the budget: connections make small ones,
  // and send them without an engine's copy.
  bool budget_spent() const { return budget && !budget->has_room(Engine::kBatchBytes); }

  // Input beyond the allowance is stepped on only while the budget has room
  // for what a reply to it may take (a redirect echoes its path twice); what
  // the connection is charged already counts as its own.
  bool room_to_step(const DriverConn& c, std::size_t bytes) const {
    return !budget || bytes <= c.charged || budget->has_room(bytes - c.charged);
  }

  // Not read, and no reply made, until wake_parked() finds room; the header
  // deadline and the linger run on.
  void park(std::uint32_t id) {
    DriverConn& c = *conns_[id];
    if (!budget || c.parked) return;
    c.parked = true;
    parked_.push_back(id);
    if (!c.sending) engine_.pause(id);
    // A parked connection does not hear of its peer leaving, and holds
    // what it was charged: its header deadline, or this one, ends the wait.
    if (c.list != TimerList::kHeader) {
      lists_.enlist(id, TimerList::kParked, now_ + Us(settings_.header_timeout_ms));
    }
  }

  // Parked connections go on while the budget has room, those holding the
  // least first. Each is charged a read's worth ahead, given back at its
  // next step, so that a crowd of them cannot all go at once and overdraw.
  void wake_parked() {
    std::sort(parked_.begin(), parked_.end(), [this](std::uint32_t a, std::uint32_t b) {
      const std::size_t ca = conns_[a] ? conns_[a]->charged : 0;
      const std::size_t cb = conns_[b] ? conns_[b]->charged : 0;
      return ca < cb;
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < parked_.size(); ++i) {
      const std::uint32_t id = parked_[i];
      if (!conns_[id] || !conns_[id]->parked) continue;  // closed, or a new one under its id
      DriverConn& c = *conns_[id];
      const std::size_t unread = c.input.size() - c.input_pos;
      if (!room_to_step(c, 2 * unread + kWakeRoom)) {
        parked_[kept++] = id;
        continue;
      }
      budget->charge(kWakeRoom);
      c.charged += kWakeRoom;
      c.parked = false;
      if (c.list == TimerList::kParked) lists_.unlist(c);
      if (c.sending || c.deferred) continue;  // its send's end, or its turn, goes on
      // An allocation that fails here ends this connection only: unparked
      // and not stepped, nothing would wake it again.
      guarded(id, [&] {
        if (c.step_pending) {
          go_on(id);
        } else {
          engine_.resume(id);
        }
        account(id);
      });
    }
    parked_.resize(kept);
  }

  // Memory that connections give back stays with the allocator, so after a
  // burst the process would keep its peak size. Once something was given
  // back, the thread looks every second at how much more was; when fewer
  // than quiet_releases, the burst is over and the free memory goes back.
  void note_release() {
    ++releases_;
    if (trim_pending_) return;
    trim_pending_ = true;
    releases_checked_ = releases_;
    trim_check_at_ = now_ + std::chrono::seconds(1);
  }

  void check_quiet() {
    std::uint64_t recent = releases_ - releases_checked_;
    releases_checked_ = releases_;
    if (recent >= settings_.quiet_releases) {
      trim_check_at_ = now_ + std::chrono::seconds(1);
      return;
    }
    trim_pending_ = false;
    spare_records_.clear();
    spare_machines_.clear();
    if (live_ == 0) {
      std::vector<std::unique_ptr<DriverConn>>().swap(conns_);
      std::vector<std::uint32_t>().swap(free_ids_);
      engine_.trim();
    }
    release_memory();
  }

 public:
  // Which accept errors concern only the connection, and which mean the
  // process is out of resources (os::is_aborted_accept and
  // os::is_resource_exhaustion; stand-ins in tests).
  std::function<bool(const std::error_code&)> os_aborted_accept;
  std::function<bool(const std::error_code&)> os_resource_exhaustion;

 private:
  Engine& engine_;
  const Router& router_;
  const ConnectionSettings& machine_settings_;
  DriverSettings settings_;
  const LineSink& on_failure_;
  const LineSink& on_diagnostic_;
  std::string endpoint_text_;

  std::vector<std::unique_ptr<DriverConn>> conns_;
  std::vector<std::uint32_t> free_ids_;
  std::vector<std::uint32_t> parked_;          // may name connections that went since
  std::vector<std::uint32_t> deferred_, due_;  // likewise; due_: last turn's
  static constexpr std::int64_t kParkedLookMs = 10;
  static constexpr std::size_t kWakeRoom = 16 * 1024;
  std::size_t turn_output_ = 0;
  std::size_t live_ = 0;
  ExpiryLists lists_{conns_};
  Spares<DriverConn> spare_records_;
  Spares<Connection> spare_machines_;
  static constexpr std::size_t kSpareMachineBytes = 8 * 1024;
  Clock::time_point now_;
  bool failed_ = false;
  bool sent_in_event_ = false;  // the event being handled sent something

  Us backoff_{0};
  bool accept_paused_ = false;
  Clock::time_point accept_resume_at_;

  std::uint64_t releases_ = 0, releases_checked_ = 0;
  bool trim_pending_ = false;
  Clock::time_point trim_check_at_;
};

}  // namespace http::serving
