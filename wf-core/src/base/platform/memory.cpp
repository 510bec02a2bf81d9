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

}  // namespace wf::platform
