// Marks memory that no one may read or write, in AddressSanitizer builds
// (elsewhere these do nothing). The engines mark the bytes of an event
// once the driver is past it, so that a view the driver kept into an
// engine's buffer across events fails at once instead of reading another
// connection's bytes.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define SIDECAR_CHECKED_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIDECAR_CHECKED_MEMORY 1
#endif
#endif

#ifdef SIDECAR_CHECKED_MEMORY
#include <sanitizer/asan_interface.h>
#endif

namespace http::serving {

inline void forbid_memory(const void* data, std::size_t size) {
#ifdef SIDECAR_CHECKED_MEMORY
  ASAN_POISON_MEMORY_REGION(data, size);
#else
  (void)data;
  (void)size;
#endif
}

inline void allow_memory(const void* data, std::size_t size) {
#ifdef SIDECAR_CHECKED_MEMORY
  ASAN_UNPOISON_MEMORY_REGION(data, size);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace http::serving
