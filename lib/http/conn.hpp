// What the serving side of the HTTP layer shares between its files: the
// socket and timer types, one accepted connection's record, and the state
// one serving thread keeps for all of its connections (connections waiting
// for their next request and their sweep, spare deadline timers, giving
// memory back after a burst). Not part of the layer's interface.
#pragma once

#include <asio/basic_stream_socket.hpp>
#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace http::serving {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
// Sockets, timers and coroutines bound to the io_context's own executor
// rather than the type-erased default: smaller objects and pending
// operations (an idle connection is mostly those), and no indirection each
// time a handler runs or a coroutine resumes.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Executor>;
template <typename T>
using awaitable = asio::awaitable<T, Executor>;
inline constexpr asio::use_awaitable_t<Executor> use_awaitable;

// A connection in use waits for its next request with its coroutine kept
// (and, where the reactor is not known, in a read into a buffer of kHotBytes
// of its own). After kHotIdle without one it gives them back and parks (see
// start_hot_wait in server.cpp). Its reply buffer is kept between requests
// up to kKeptOutputBytes.
inline constexpr std::size_t kHotBytes = 1024;
inline constexpr std::chrono::seconds kHotIdle{2};
inline constexpr std::size_t kKeptOutputBytes = 4 * kHotBytes;

struct Conn {
  explicit Conn(Socket s) : socket(std::move(s)) {}
  Socket socket;
  // The header deadline; made when first needed and dropped while the
  // connection is parked, so an idle connection does not carry it.
  std::unique_ptr<Timer> timer;
  unsigned generation = 0;  // tells a current deadline from a disarmed one
  // Bytes read and sent since the connection last waited (see kTurnBytes);
  // beside the flags, it takes no room of its own in the record.
  std::uint32_t turn_bytes = 0;
  bool timed_out = false;
  bool drained = false;     // the last read found the socket empty ("would block")
  bool reused = false;      // a request came after the connection had been idle
  bool short_read = false;  // the last read returned less than it asked for
  std::string pending;      // received bytes that must outlive a suspension
};

// What the connections of one serving thread share beyond the scratch
// memory; it belongs to the server (so its timers end before the
// io_contexts do) and is reached through this_thread_state.
struct ThreadState {
  explicit ThreadState(asio::io_context& ctx) : ctx(ctx), sweep_timer(ctx), trim_timer(ctx) {}
  asio::io_context& ctx;

  // The connections waiting for their next request (see start_hot_wait in
  // server.cpp), and the sweep that ends the waits still pending one sweep
  // later.
  struct Slot {
    Conn* conn = nullptr;  // null: free
    bool seen = false;     // already waiting at the previous sweep
  };
  std::vector<Slot> slots;
  std::vector<std::uint32_t> free_slots;
  Timer sweep_timer;
  bool sweeping = false;

  std::uint32_t add_waiting(Conn& c);
  void remove_waiting(std::uint32_t slot);
  void sweep();

  // Deadline timers of connections that went idle, for the next ones to
  // use: connections that come and go then reuse a few timers instead of
  // leaving a freed timer in the heap between the records of every idle
  // connection.
  std::vector<std::unique_ptr<Timer>> spare_timers;

  // Memory that connections give back when they end or go idle stays with
  // the allocator, so after a burst the process would keep its peak size
  // for as long as it runs. Once something was given back, the thread looks
  // every kQuietCheck at how much more was; when fewer than kQuietReleases,
  // the burst is over and the free memory goes back to the system. A thread
  // that gives nothing back never wakes for this.
  Timer trim_timer;
  std::uint64_t releases = 0;
  std::uint64_t releases_checked = 0;
  bool trim_pending = false;

  void note_release();
  void check_quiet();
};

extern thread_local ThreadState* this_thread_state;

// The header deadline (or the linger time) of a connection: when it passes,
// timed_out is set and the connection's pending operations end.
void arm(const std::shared_ptr<Conn>& c, Clock::time_point at);
void disarm(Conn& c);
// Gives an idle connection's deadline timer back for others to use.
void release_timer(Conn& c);

}  // namespace http::serving
