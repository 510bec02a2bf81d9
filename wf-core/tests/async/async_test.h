// Helpers for the async toolkit's tests: a small runtime per test and a way
// to run a test body as a coroutine on it.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "async/runtime.h"

namespace wf::test {

// A runtime with `workers` threads and a blocking pool of two.
inline std::unique_ptr<Runtime> make_runtime(unsigned workers = 4) {
  auto rt = Runtime::create(workers, 2);
  if (!rt.ok()) {
    ADD_FAILURE() << rt.error().full_text();
    std::abort();
  }
  return std::move(rt).value();
}

// Runs the coroutine made by `body()` as a task and waits for its end.
// `body` outlives the coroutine, so a lambda's captures are safe in it.
template <class F>
auto run(Runtime& rt, F body) {
  return rt.block_on(body());
}

// How often a race is replayed: enough to hit both orders on a few cores,
// few enough to stay fast under ThreadSanitizer.
constexpr int kRaceRounds = 300;

}  // namespace wf::test
