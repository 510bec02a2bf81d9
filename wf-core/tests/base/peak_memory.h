// The peak of resident memory that a piece of work lifts, measured in a
// forked child, for tests that bound what a reader or writer holds; and
// the heap a process holds, for tests that weigh what a record costs.
#pragma once

#include <sys/wait.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "platform/process_status.h"
#include "platform/unique_fd.h"

namespace wf::testing {

// The peak of this process's resident memory (VmHWM), in KiB.
inline long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string field;
  while (status >> field) {
    if (field == "VmHWM:") {
      long kib = -1;
      status >> kib;
      return kib;
    }
  }
  return -1;
}

// How far `work` lifts the peak of resident memory, in KiB, measured in a
// child process whose peak starts from its resident memory at the start
// (reset through /proc/self/clear_refs); with `second_run`, of a second run
// after a first and after its freed memory went back to the system.
// Nothing when it cannot be measured: the peak cannot be reset, or the
// build uses AddressSanitizer, whose shadow memory and quarantine of freed
// blocks swamp what the work holds.
inline std::optional<long> peak_growth_kib(const std::function<void()>& work,
                                           bool second_run = false) {
  if (!kMemoryBoundsHold) return std::nullopt;
  int ends[2];
  if (::pipe(ends) != 0) return std::nullopt;
  platform::UniqueFd out[2] = {platform::UniqueFd(ends[0]), platform::UniqueFd(ends[1])};
  const pid_t child = ::fork();
  if (child == 0) {
    out[0].reset();
    long growth = -1;
    if (second_run) {
      work();
#if defined(__GLIBC__)
      ::malloc_trim(0);
#endif
    }
    if (std::ofstream("/proc/self/clear_refs") << "5" << std::flush) {
      const long before = peak_kib();
      work();
      growth = peak_kib() - before;
    }
    (void)!::write(out[1].get(), &growth, sizeof growth);
    ::_exit(0);
  }
  out[1].reset();
  long growth = -1;
  const bool got = ::read(out[0].get(), &growth, sizeof growth) == sizeof growth;
  out[0].reset();
  ::waitpid(child, nullptr, 0);
  if (!got || growth < 0) return std::nullopt;
  return growth;
}

// What `work` holds at its peak, in KiB: how far it lifts the peak of
// resident memory when it runs a second time in a child process, after the
// first run brought the code it runs into memory and its freed memory went
// back to the system, less what the measuring itself lifts (the same
// measure around nothing, some 100 KiB: the system counts resident pages
// in batches). Nothing where it cannot be measured.
inline std::optional<long> held_at_peak_kib(const std::function<void()>& work) {
  const std::optional<long> growth = peak_growth_kib(work, true);
  const std::optional<long> measuring = peak_growth_kib([] {}, true);
  if (!growth || !measuring) return std::nullopt;
  return std::max(*growth - *measuring, 0L);
}

// The bytes of heap this process has handed out and not yet freed, or
// nothing where the allocator does not tell (or it is AddressSanitizer's,
// whose figures do not count the blocks alone).
inline std::optional<std::size_t> heap_in_use() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  if (!kMemoryBoundsHold) return std::nullopt;
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#else
  return std::nullopt;
#endif
}

}  // namespace wf::testing
