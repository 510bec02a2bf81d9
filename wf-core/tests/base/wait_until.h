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
#include <cstdint>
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

// Whether `condition()` holds now, for a condition that gives a bool or an
// asio::awaitable<bool>.
template <class Condition>
asio::awaitable<bool> holds_now(Condition& condition) {
  if constexpr (std::is_same_v<std::invoke_result_t<Condition&>, asio::awaitable<bool>>) {
    co_return co_await condition();
  } else {
    co_return condition();
  }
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
    if (co_await holds_now(condition)) co_return true;
    if (Clock::now() >= deadline) co_return false;
    co_await sleep_for(step);
  }
}

// The same for something that moves at the machine's pace, a transfer or a
// read of a large file: no time is set for it to finish. The wait follows
// `progress()` (a count: bytes, files) instead, and gives up (false) only
// once that count has not changed for `still`, so that a slow machine is
// waited for and one that stopped is not. At each look `condition` is
// taken first, then `progress`, so that the one may note what the other
// counts.
template <class Condition, class Progress>
asio::awaitable<bool> wait_while_moving(Condition condition, Progress progress,
                                        Clock::duration still, Clock::duration step = kPollStep) {
  std::uint64_t last = progress();
  Clock::time_point moved = Clock::now();
  for (;;) {
    if (co_await holds_now(condition)) co_return true;
    const std::uint64_t now = progress();
    if (now != last) {
      last = now;
      moved = Clock::now();
    } else if (Clock::now() - moved >= still) {
      co_return false;
    }
    co_await sleep_for(step);
  }
}

// Waits until `value()` reaches `target` while it keeps changing: false
// once it has stood still for `still`.
template <class Value>
asio::awaitable<bool> reaches(Value value, std::uint64_t target, Clock::duration still) {
  co_return co_await wait_while_moving([&] { return value() >= target; }, value, still);
}

}  // namespace wf::testing
