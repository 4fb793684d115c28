// The Linux serving engine over edge-triggered epoll: it accepts, receives,
// sends and closes for one serving thread, and nothing else; the driver
// (driver.hpp) owns every rule about what the bytes mean and when to wait.
//
// The driver asks for one turn at a time: wait() blocks at most once in the
// kernel (not at all when work is already known), then next() hands out the
// turn's events one by one. The wait's time limit is a timer descriptor
// watched with the connections, set again only when it must ring earlier.
// A connection gets one read of at most kReadBytes a turn; one with more to
// give, or whose peer's close is known to be queued behind the bytes read
// (EPOLLRDHUP), is read again next turn, so no connection keeps the thread
// from the others.
//
// A kData event's bytes are in the engine's own buffer and stay there only
// until the next call to next(): the driver takes what it needs before then.
#pragma once

#include <sys/epoll.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/http/engines/event.hpp"

namespace http::serving {

class EpollEngine {
 public:
  // The calls of every engine, as engines/event.hpp describes them; the
  // comments here say only what is particular to this engine.
  static constexpr std::size_t kReadBytes = 16 * 1024;
  // A batch as large as a socket's send buffer takes at once: a pipelining
  // client that reads gets its replies in a few large sends.
  static constexpr std::size_t kBatchBytes = 64 * 1024;
  // What one connection is handed in one turn at most: one read.
  static constexpr std::size_t kTurnBytes = kReadBytes;

  // Opens the epoll instance; on failure `ec` is set.
  explicit EpollEngine(std::error_code& ec);
  ~EpollEngine();
  EpollEngine(const EpollEngine&) = delete;
  EpollEngine& operator=(const EpollEngine&) = delete;

  // The listening socket (non-blocking), shared with the other threads'
  // engines: the kernel wakes one of them for each new connection.
  void watch_listener(int fd);
  void set_accepting(bool on);

  void wait(int timeout_ms);
  bool next(Event& event);

  void add(std::uint32_t id, std::uintptr_t handle);
  static void refuse(std::uintptr_t handle) { ::close(static_cast<int>(handle)); }
  std::size_t send(std::uint32_t id, const char* data, std::size_t size);
  // send() keeps no copy of its own.
  std::size_t send_lean(std::uint32_t id, const char* data, std::size_t size) {
    return send(id, data, size);
  }
  void pause(std::uint32_t id);
  void resume(std::uint32_t id);
  void shutdown_send(std::uint32_t id);
  void close(std::uint32_t id);
  // Nothing to do: a close that came with the last bytes is flagged
  // (EPOLLRDHUP), and the connection is read until it is seen.
  void check_peer(std::uint32_t) {}
  // The driver's bytes are sent from where they are: nothing of its own.
  static std::size_t held_bytes(std::uint32_t) { return 0; }
  static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
  void trim();

 private:
  struct Slot {
    int fd = -1;
    bool readable = false;  // readiness seen and not yet read to "would block"
    bool closing = false;   // the peer's close (or an error) is known to be queued
    bool paused = false;
    bool queued = false;      // in ready_ or next_ready_
    bool registered = false;  // with epoll; added connections wait for wait()
    std::uint32_t out_left = 0;
    const char* out = nullptr;  // the rest of a send waiting for room
  };

  void queue_read(std::uint32_t id);
  void register_new();
  void finish_send(std::uint32_t id);
  bool arm_timer(std::chrono::steady_clock::time_point at);
  bool read_one(Event& event);

  int epoll_fd_ = -1;
  int listener_ = -1;
  bool accepting_ = true;
  bool listener_ready_ = false;
  bool listener_watched_ = false;
  // The engine's timer (see arm_timer() in the .cpp file); -1 where it
  // could not be made.
  int timer_fd_ = -1;
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point timer_at_;
  std::vector<Slot> slots_;
  std::size_t open_ = 0;              // connections added and not closed
  std::vector<std::uint32_t> ready_;  // to read this turn
  std::size_t ready_pos_ = 0;
  std::vector<std::uint32_t> next_ready_;    // to read next turn
  std::vector<std::uint32_t> unregistered_;  // added this turn, registered at wait()
  std::vector<Event> pending_;               // sends finished or failed
  std::size_t pending_pos_ = 0;
  epoll_event events_[256];
  char buffer_[kReadBytes];
};

}  // namespace http::serving
