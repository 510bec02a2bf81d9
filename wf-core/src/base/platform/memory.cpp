#include "platform/memory.h"

#if !defined(__APPLE__)
#include <malloc.h>
#endif

namespace wf::platform {

void release_free_memory() {
#if defined(__APPLE__)
  // The system's allocator returns free pages on its own.
#else
  ::malloc_trim(0);
#endif
}

void keep_allocator_limits() {
#if !defined(__APPLE__)
  // The default values, set explicitly: that alone stops their adjustment.
  constexpr int kLimit = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kLimit);
  ::mallopt(M_TRIM_THRESHOLD, kLimit);
#endif
}

}  // namespace wf::platform
