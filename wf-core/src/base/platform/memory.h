// Giving freed memory back to the system. The allocator of the C library
// keeps what a burst freed for its own reuse; after a large transient use
// (a long reply built and sent) the process hands it back, so that its
// resident memory returns to its usual size.
#pragma once

namespace wf::platform {

// Returns the allocator's free memory to the system: malloc_trim over every
// arena on Linux; nothing on macOS, whose allocator gives it back on its own. Takes a few
// milliseconds on a large heap: call it after a large transient use, not
// on every request.
void release_free_memory();

}  // namespace wf::platform
