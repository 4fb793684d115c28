// Returning free heap memory to the system (see os.hpp).
#include "lib/os/os.hpp"

#ifdef _WIN32
#include <malloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace os {

void release_free_memory() {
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
