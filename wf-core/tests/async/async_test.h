// Helpers for the async toolkit's tests: a small runtime per test, a way to
// run a test body as a coroutine on it, and tools to put wake-ups in a
// chosen order on a one-worker runtime.
#pragma once

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>

#include <asio/post.hpp>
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

// Busy-waits for about `n` short steps: spreads the moments at which racing
// tasks act without sleeping.
inline void spin(int n) {
  std::atomic<int> steps{0};
  for (int i = 0; i < n; ++i) steps.fetch_add(1, std::memory_order_relaxed);
}

// Runs a one-worker runtime until every handler queued now, and the handlers
// those queue in turn (to a depth of 64), has run: the tasks started so far
// have reached their waits.
inline void settle(Runtime& rt) {
  for (int i = 0; i < 64; ++i) {
    std::promise<void> ran;
    asio::post(rt.handle().executor(), [&ran] { ran.set_value(); });
    ran.get_future().wait();
  }
}

// Holds the only worker of a one-worker runtime, so that the test thread can
// queue several wake-ups before any of them runs; they then run in the order
// they were queued.
class WorkerStall {
 public:
  explicit WorkerStall(Runtime& rt) {
    asio::post(rt.handle().executor(), [this, resume = resume_.get_future()]() mutable {
      held_.set_value();
      resume.wait();
    });
    held_.get_future().wait();
  }
  WorkerStall(const WorkerStall&) = delete;
  WorkerStall& operator=(const WorkerStall&) = delete;
  ~WorkerStall() { resume_.set_value(); }

 private:
  std::promise<void> held_;
  std::promise<void> resume_;
};

}  // namespace wf::test
