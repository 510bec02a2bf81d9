// Helpers for the async toolkit's tests: a small runtime per test, a way to
// run a test body as a coroutine on it, and tools to put wake-ups in a
// chosen order on a one-worker runtime.
#pragma once

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>

#include <gtest/gtest.h>
#include <asio/post.hpp>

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

// Busy-waits for about `n` short steps: spreads the moments at which racing
// tasks act without sleeping.
inline void spin(int n) {
  std::atomic<int> steps{0};
  for (int i = 0; i < n; ++i) steps.fetch_add(1, std::memory_order_relaxed);
}

// On a one-worker runtime: lets the tasks started so far reach their waits,
// then performs `first` and `second` while the worker is held, so that the
// wake-ups they cause are queued before any of them runs, and run in that
// order once the worker is let go.
template <class First, class Second>
void wake_in_order(Runtime& rt, First first, Second second) {
  // Runs every handler queued now, and those they queue in turn (to a depth
  // far beyond any start-up of a task), one round trip at a time.
  for (int i = 0; i < 64; ++i) {
    std::promise<void> ran;
    asio::post(rt.handle().executor(), [&ran] { ran.set_value(); });
    ran.get_future().wait();
  }
  std::promise<void> held;
  std::promise<void> resume;
  asio::post(rt.handle().executor(), [&held, go = resume.get_future()] {
    held.set_value();
    go.wait();
  });
  held.get_future().wait();
  first();
  second();
  resume.set_value();
}

}  // namespace wf::test
