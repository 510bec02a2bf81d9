// Waiting in tests for something that happens in its own time: a file that
// goes, a session that comes up, a service that answers.
//
// A condition is checked, then again every `step`, until it holds or the
// patience is spent; the caller learns which, so that a test whose patience
// runs out fails with its own message instead of hanging. The patience is
// generous by default: tests run on busy machines, and a condition that
// holds ends the wait at once.
#pragma once

#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "async/race.h"

namespace wf::testing {

inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kPollStep{20};

// Blocks the calling thread until `condition()` holds (true) or `patience`
// has passed (false), looking again every `step`.
template <class Condition>
bool block_until(Condition&& condition, Clock::duration patience = kPatience,
                 Clock::duration step = kPollStep) {
  const Clock::time_point deadline = Clock::now() + patience;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// The same for a coroutine: sleeps on the runtime's timers between looks,
// so that the tasks under test run meanwhile. `condition` gives a bool or
// an asio::awaitable<bool> (a condition that asks a service, say); it is
// kept in the coroutine, and what it refers to must outlive the wait.
template <class Condition>
asio::awaitable<bool> wait_until(Condition condition, Clock::duration patience = kPatience,
                                 Clock::duration step = kPollStep) {
  const Clock::time_point deadline = Clock::now() + patience;
  for (;;) {
    bool held = false;
    if constexpr (std::is_same_v<std::invoke_result_t<Condition&>, asio::awaitable<bool>>) {
      held = co_await condition();
    } else {
      held = condition();
    }
    if (held) co_return true;
    if (Clock::now() >= deadline) co_return false;
    co_await sleep_for(step);
  }
}

}  // namespace wf::testing
