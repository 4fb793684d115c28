// What a serving engine reports to the driver (driver.hpp), one event at a
// time, and the calls every engine offers (epoll_engine.hpp,
// uring_engine.hpp, asio_engine.hpp), with the same meaning in each:
//   wait(timeout_ms)   waits until something is ready, at most timeout_ms
//                      (-1: no limit), or not at all when events are pending;
//   next(event)        the next event of this turn; false when it is over.
//                      A kData event's bytes stay valid only until then;
//   set_accepting(on)  stops and restarts accepting (the driver's back-off);
//   add(id, handle)    starts receiving on a kAccepted connection under the
//                      driver's id;
//   refuse(handle)     closes a kAccepted connection the driver cannot take
//                      (no memory for its record);
//   send(id, data, n)  sends what the socket takes now and returns how much,
//                      or kSendFailed; when less than n, the engine sends the
//                      rest and then reports kSent or kSendFailed, and the
//                      bytes stay unchanged until then;
//   send_lean(id, data, n)  the same, while memory is short (the memory
//                      budget is spent): an engine that copies a reply only
//                      to send it later (io_uring) sends from the caller's
//                      bytes instead, so that what the socket has not taken
//                      is held once;
//   pause(id), resume(id)  no kData for a paused connection;
//   shutdown_send(id), close(id);
//   check_peer(id)     the last bytes left the connection waiting for more
//                      and sent nothing (a send would fail if the peer had
//                      gone): an engine that may have missed the peer's
//                      close makes sure it is reported (kEnded);
//   held_bytes(id)     the memory the engine holds for the connection beyond
//                      what it holds for every one (bytes received while it
//                      was paused, a copy of a reply still being sent), for
//                      the driver to charge to the memory budget;
//   now()              the time the driver's deadlines are measured in;
//   trim()             gives back bookkeeping once every connection closed;
//   kBatchBytes        how many bytes of pipelined replies the driver sends
//                      together (at most http::kMaxBatchBytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

namespace http::serving {

enum class EventKind : std::uint8_t {
  kAccepted,      // handle: a new connection, not yet added
  kAcceptFailed,  // error: why the listener's accept failed
  kData,          // id: data, size received
  kEnded,         // id: the peer closed, reset, or the read failed
  kSent,          // id: a send that did not finish at once has finished
  kSendFailed,    // id: the socket failed while such a send waited
};

// What send() returns when the socket has failed; kSendFailed, the event,
// says the same of a send that had to wait.
inline constexpr std::size_t kSendFailed = static_cast<std::size_t>(-1);

struct Event {
  EventKind kind = EventKind::kEnded;
  std::uint32_t id = 0;
  // kAccepted: the new connection, as the engine names it (a descriptor
  // for the Linux engines), to be given back to its add().
  std::uintptr_t handle = 0;
  const char* data = nullptr;
  std::size_t size = 0;
  std::error_code error;
};

// An event of one connection (or of the listener, id 0).
inline Event conn_event(EventKind kind, std::uint32_t id, const char* data = nullptr,
                        std::size_t size = 0) {
  Event e;
  e.kind = kind;
  e.id = id;
  e.data = data;
  e.size = size;
  return e;
}

}  // namespace http::serving
