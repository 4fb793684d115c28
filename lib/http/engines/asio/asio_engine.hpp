// The Windows serving engine over Asio's public interface (I/O completion
// ports underneath): it accepts, receives, sends and closes for one serving
// thread, and nothing else; the driver (driver.hpp) owns every rule about
// what the bytes mean and when to wait. Its calls and events are those of
// the epoll engine (epoll_engine.hpp).
//
// Each engine runs an io_context of its own. A socket belongs to the
// completion port it was first tied to, so several engines cannot take
// connections from one listener each: the first engine's listener accepts
// for all of them in turn, each new socket tied to its own engine's
// io_context from the start, and posts it there.
//
// An idle connection waits for readability with a zero-byte overlapped
// receive (Asio's readiness wait), so it holds its socket and that one
// pending operation, no buffer. Reads are non-blocking and go into the
// engine's buffer, one of at most kReadBytes per connection and turn.
//
// A kData event's bytes are in the engine's own buffer and stay there only
// until the next call to next(): the driver takes what it needs before then.
#pragma once

#include <asio/basic_stream_socket.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "lib/http/engines/event.hpp"

namespace http::serving {

class AsioEngine {
 public:
  // The calls of every engine, as engines/event.hpp describes them; the
  // comments here say only what is particular to this engine.
  static constexpr std::size_t kReadBytes = 16 * 1024;
  // Smaller batches than on Linux: beside 200 pipelining clients that
  // never read, pollers under Wine waited about 75 ms with 16 KiB batches
  // and about 200 ms with 64 KiB ones.
  static constexpr std::size_t kBatchBytes = 16 * 1024;

  // A connection's socket, bound to its engine's io_context.
  using Socket = asio::basic_stream_socket<asio::ip::tcp, asio::io_context::executor_type>;

  // Opens the io_context; on failure `ec` is set.
  explicit AsioEngine(std::error_code& ec);
  ~AsioEngine();
  AsioEngine(const AsioEngine&) = delete;
  AsioEngine& operator=(const AsioEngine&) = delete;

  // The io_context the listener must be opened on (see watch_listener).
  asio::io_context& context() { return *io_; }

  // Accepts on `listener` (opened on context()) for the engines in `share`,
  // this one included, in turn; each connection gets os::prepare_accepted
  // with `keepalive_idle_seconds` and reaches its engine as kAccepted.
  void watch_listener(std::unique_ptr<asio::ip::tcp::acceptor> listener,
                      std::vector<AsioEngine*> share, int keepalive_idle_seconds);
  void set_accepting(bool on);

  // Waits until at least one operation has completed, at most timeout_ms
  // (-1: no limit), or not at all when reads are already due.
  void wait(int timeout_ms);
  bool next(Event& event);

  // `handle` is a kAccepted event's: the engine now owns that socket.
  void add(std::uint32_t id, std::uintptr_t handle);
  static void refuse(std::uintptr_t handle);
  // The rest of a send that did not finish at once goes from a copy of the
  // engine's own, so the caller's bytes need not stay; send_lean() sends
  // the same way.
  std::size_t send(std::uint32_t id, const char* data, std::size_t size);
  std::size_t send_lean(std::uint32_t id, const char* data, std::size_t size) {
    return send(id, data, size);
  }
  void pause(std::uint32_t id);
  void resume(std::uint32_t id);
  void shutdown_send(std::uint32_t id);
  void close(std::uint32_t id);
  // Nothing to do: the receive that waits for the next bytes ends with the
  // peer's close.
  void check_peer(std::uint32_t) {}
  // The copy of the rest of a send still going (see send()).
  std::size_t held_bytes(std::uint32_t id) const { return slots_[id].unsent; }
  static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
  void trim();

 private:
  struct Slot {
    std::unique_ptr<Socket> socket;  // null: free
    std::uint64_t generation = 0;    // tells this connection's completions from older ones'
    bool readable = false;           // to be read: readiness seen, or the last read was full
    bool waiting = false;            // a readiness wait is pending
    bool broken = false;             // the wait failed: the next read ends the connection
    bool paused = false;
    bool queued = false;     // in ready_ or next_ready_
    std::size_t unsent = 0;  // the size of the copy a send that did not finish goes from
  };
  struct Unsent;

  bool current(std::uint32_t id, std::uint64_t generation) const;
  void queue_now(std::uint32_t id);
  void queue_next_turn(std::uint32_t id);
  void wait_readable(std::uint32_t id);
  void send_rest(std::uint32_t id, std::unique_ptr<Unsent> rest);
  void push(EventKind kind, std::uint32_t id);
  bool read_one(Event& event);
  void start_accept();
  void deliver(Socket socket);

  // Declared first, so that it is destroyed last: the sockets and the
  // listener below belong to it.
  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_running_;

  std::unique_ptr<asio::ip::tcp::acceptor> listener_;
  std::vector<AsioEngine*> share_;
  std::size_t next_share_ = 0;
  int keepalive_idle_seconds_ = 0;
  bool accepting_ = true;
  bool accept_pending_ = false;
  bool accept_cancelled_ = false;
  int accepts_this_turn_ = 0;

  std::vector<Slot> slots_;
  std::uint64_t generations_ = 0;
  std::size_t open_ = 0;              // connections added and not closed
  std::vector<std::uint32_t> ready_;  // to read this turn
  std::size_t ready_pos_ = 0;
  std::vector<std::uint32_t> next_ready_;  // to read next turn
  std::vector<Event> events_;              // completions of this turn
  std::size_t events_pos_ = 0;
  char buffer_[kReadBytes];
};

}  // namespace http::serving
