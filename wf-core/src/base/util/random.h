// Random numbers for spreading work out in time (the jitter of beacons and
// of retries): a small fast generator per thread, seeded from the system's
// random source on first use. Not for keys or identifiers.
//
// Safe for concurrent use (each thread draws from its own generator).
#pragma once

#include <cstdint>

namespace wf {

// Uniform in [0, n). REQUIRES: n > 0.
std::uint64_t uniform_below(std::uint64_t n);

}  // namespace wf
