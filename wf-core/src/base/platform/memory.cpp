#include "platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#if !defined(__APPLE__)
#include <malloc.h>
#endif

namespace wf::platform {

void release_free_memory() {
#if defined(__APPLE__)
  // The system's allocator returns free pages on its own.
#else
  // Under AddressSanitizer the C library's heaps are unused, and may not
  // even be set up yet, which malloc_trim would do then, not safely from
  // two threads at once.
  if (!kUnderAddressSanitizer) ::malloc_trim(0);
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

void limit_allocator_arenas() {
#if !defined(__APPLE__)
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

std::size_t allocation_size(std::size_t n) {
  if (n == 0) return 0;
  constexpr std::size_t kMappedFrom = 128 * 1024;
  constexpr std::size_t kPage = 4096;
  if (n >= kMappedFrom) return (n + 16 + kPage - 1) / kPage * kPage;
  return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16);
}

std::size_t PageBuffer::whole_pages(std::size_t size) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (size + page - 1) / page * page;
}

PageBuffer::PageBuffer(std::size_t size) {
  if (size == 0) return;
  const std::size_t rounded = whole_pages(size);
  void* p = ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  data_ = static_cast<std::uint8_t*>(p);
  size_ = rounded;
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace wf::platform
