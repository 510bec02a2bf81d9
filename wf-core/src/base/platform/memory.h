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

// Keeps the allocator's limits where they start, so that freed memory goes
// back to the system by itself: blocks of 128 KiB and more are mapped apart
// and unmapped when freed, and the free end of a heap is returned once it
// passes 128 KiB. (The C library on Linux raises both limits, up to 32 MiB,
// whenever it frees a larger mapped block, such as a transfer's 1 MiB
// buffers; every thread's heap then keeps megabytes that release_free_memory
// cannot reach, and a service that sends many files grows for good.)
// Nothing on macOS. Call once at the program's start.
void keep_allocator_limits();

}  // namespace wf::platform
