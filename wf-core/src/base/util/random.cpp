#include "util/random.h"

#include <random>

namespace wf {

namespace {

// wyrand.
std::uint64_t next_random() {
  thread_local std::uint64_t state = [] {
    std::random_device source;
    return (static_cast<std::uint64_t>(source()) << 32) ^ source();
  }();
  state += 0xa0761d6478bd642fULL;
  const unsigned __int128 t =
      static_cast<unsigned __int128>(state) * (state ^ 0xe7037ed1a0b428dbULL);
  return static_cast<std::uint64_t>(t >> 64) ^ static_cast<std::uint64_t>(t);
}

}  // namespace

// Multiply and shift, rejecting the few low products that would favour
// small values.
std::uint64_t uniform_below(std::uint64_t n) {
  for (;;) {
    const unsigned __int128 m = static_cast<unsigned __int128>(next_random()) * n;
    const auto low = static_cast<std::uint64_t>(m);
    if (low >= n || low >= (0 - n) % n) return static_cast<std::uint64_t>(m >> 64);
  }
}

}  // namespace wf
