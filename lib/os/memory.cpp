// Returning free heap memory to the system (see os.hpp).
#include "lib/os/os.hpp"

#include <mutex>

#ifdef _WIN32
#include <malloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace os {

namespace {

// Every serving thread calls this once its own burst is over, and bursts
// end together, so calls come at the same moment. One at a time: a walk
// already covers every arena (two at once only contend for the same
// locks), and the C library's heap sets itself up on the first walk where
// nothing has used it yet (under AddressSanitizer, which brings its own
// allocator), a set-up that two threads at once break.
std::mutex walk;

}  // namespace

void release_free_memory() {
  const std::lock_guard<std::mutex> one_at_a_time(walk);
#ifdef _WIN32
  // Gives the C runtime heap's unused pages back.
  _heapmin();
#elif defined(__GLIBC__)
  // Releases every whole free page of every arena, not only the top of the
  // main heap that the allocator trims by itself: after a burst the free
  // space sits between blocks still in use and in the serving threads'
  // own arenas.
  malloc_trim(0);
#endif
}

}  // namespace os
