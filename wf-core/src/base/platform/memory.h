// Giving freed memory back to the system. The allocator of the C library
// keeps what a burst freed for its own reuse; after a large transient use
// (a long reply built and sent) the process hands it back, so that its
// resident memory returns to its usual size. Buffers that grow large
// while a peer decides (a frame put together from its pieces) are taken
// from the system directly (PageBuffer) and go back the moment they are
// freed. (Not those of every connection: mapping and unmapping costs each
// new connection far more than the allocator's reuse.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

namespace wf::platform {

// Whether this build runs under AddressSanitizer, whose allocator stands in
// for the C library's (g++ says so with __SANITIZE_ADDRESS__, clang with
// __has_feature).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

// Returns the allocator's free memory to the system: malloc_trim over every
// arena on Linux; nothing on macOS, whose allocator gives it back on its own,
// nor under AddressSanitizer, whose allocator holds the memory. Takes a few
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

// Keeps the allocator to kAllocatorArenas heaps shared by all threads. By
// default the C library on Linux gives threads up to eight heaps per core,
// and a program whose many threads free what others allocated (a runtime's
// workers, a pool of blocking jobs) keeps free memory in each of them that
// it cannot give back while any block in it is used: a service that sends
// many files grows by tens of MiB while its heap in use stays small.
// Nothing on macOS. Call once at the program's start, before any thread.
inline constexpr int kAllocatorArenas = 2;
void limit_allocator_arenas();

// What the C library's allocator takes for a request of `n` bytes, as this
// system counts what it holds: a block in steps of 16 bytes with 8 bytes of
// its own, at least 32; from 128 KiB on (blocks mapped apart, see
// keep_allocator_limits) whole pages. 0 for 0.
std::size_t allocation_size(std::size_t n);
// What a std::string whose room is `capacity` bytes holds outside itself:
// nothing up to kInlineText bytes (kept inside the string), else the block
// of its room and its closing zero.
inline constexpr std::size_t kInlineText = 15;
inline std::size_t text_allocation(std::size_t capacity) {
  return capacity > kInlineText ? allocation_size(capacity + 1) : 0;
}

// A buffer of whole pages mapped from the system, not from the allocator's
// arenas, and unmapped when destroyed: its memory never stays with the
// process after use. Its pages cost nothing until first touched. Movable,
// not copyable.
class PageBuffer {
 public:
  PageBuffer() = default;
  // At least `size` bytes (whole pages); empty() when the system has no
  // memory to give, and for size 0.
  explicit PageBuffer(std::size_t size);
  ~PageBuffer();
  PageBuffer(PageBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return data_ == nullptr; }

  // `size` rounded up to whole pages.
  static std::size_t whole_pages(std::size_t size);

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace wf::platform
