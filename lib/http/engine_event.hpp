// What a serving engine reports to the driver (driver.hpp), one event at a
// time; every engine reports the same kinds.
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

}  // namespace http::serving
