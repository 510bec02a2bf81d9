// "Whichever comes first": an operation against a deadline (steady clock),
// a cancellation token, or both. Also the plain sleeps.
//
// race() runs the operation and ends when it completes, or, when the
// deadline passes or the token fires first, cancels it and waits for it to
// stop. It never leaves the operation running behind it, so the operation
// may use the caller's locals by reference. The result says what came first
// and carries the operation's value whenever the operation produced one:
// the toolkit's own waits take nothing once cancelled (an item stays in its
// queue, a permit goes to the next waiter), and a value that an operation
// produced anyway (an Asio operation completing as it was cancelled) is
// handed over rather than dropped. An operation that reports its
// cancellation by throwing operation_aborted simply has no value; any other
// exception from it is rethrown.
//
// Use race() rather than Asio's experimental `||`, which discards the value
// of the branch that finishes second.
//
// A race is itself cancellable: when the calling task is aborted, the
// operation is cancelled and waited for, and the race throws
// operation_aborted (dropping any value the operation produced meanwhile).
//
// Usable from any task, concurrently with other races; the token is shared
// as CancellationToken allows.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "async/cancellation_token.h"

namespace wf {

using Clock = std::chrono::steady_clock;

// What came first.
enum class RaceEnd {
  Finished,   // the operation completed
  Cancelled,  // the token fired
  TimedOut,   // the deadline passed
};

template <class T>
class Raced {
 public:
  Raced(RaceEnd end, std::optional<T> value) : end_(end), value_(std::move(value)) {}

  RaceEnd end() const { return end_; }
  bool finished() const { return end_ == RaceEnd::Finished; }
  bool cancelled() const { return end_ == RaceEnd::Cancelled; }
  bool timed_out() const { return end_ == RaceEnd::TimedOut; }

  // Whether the operation produced a value; always so when finished().
  bool has_value() const { return value_.has_value(); }
  // REQUIRES: has_value().
  T& value() { return *value_; }

 private:
  RaceEnd end_;
  std::optional<T> value_;
};

template <>
class Raced<void> {
 public:
  Raced(RaceEnd end, bool completed) : end_(end), completed_(completed) {}

  RaceEnd end() const { return end_; }
  bool finished() const { return end_ == RaceEnd::Finished; }
  bool cancelled() const { return end_ == RaceEnd::Cancelled; }
  bool timed_out() const { return end_ == RaceEnd::TimedOut; }
  // Whether the operation completed; always so when finished().
  bool has_value() const { return completed_; }

 private:
  RaceEnd end_;
  bool completed_;
};

namespace detail {

struct RaceLimits {
  std::optional<CancellationToken> token;
  std::optional<Clock::time_point> deadline;
};

// Runs `op`; says what came first. Throws what `op` threw unless it was the
// cancellation caused by the race.
asio::awaitable<RaceEnd> race_core(asio::awaitable<void> op, RaceLimits limits);

template <class T>
asio::awaitable<void> capture(asio::awaitable<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

inline asio::awaitable<void> capture(asio::awaitable<void> op, bool* completed) {
  co_await std::move(op);
  *completed = true;
}

template <class T>
asio::awaitable<Raced<T>> race(asio::awaitable<T> op, RaceLimits limits) {
  if constexpr (std::is_void_v<T>) {
    bool completed = false;
    RaceEnd end = co_await race_core(capture(std::move(op), &completed), std::move(limits));
    co_return Raced<void>(end, completed);
  } else {
    std::optional<T> out;
    RaceEnd end = co_await race_core(capture(std::move(op), &out), std::move(limits));
    co_return Raced<T>(end, std::move(out));
  }
}

}  // namespace detail

template <class T>
asio::awaitable<Raced<T>> race(asio::awaitable<T> op, CancellationToken token) {
  detail::RaceLimits limits{std::move(token), std::nullopt};
  return detail::race(std::move(op), std::move(limits));
}

template <class T>
asio::awaitable<Raced<T>> race(asio::awaitable<T> op, Clock::time_point deadline) {
  detail::RaceLimits limits{std::nullopt, deadline};
  return detail::race(std::move(op), std::move(limits));
}

template <class T>
asio::awaitable<Raced<T>> race(asio::awaitable<T> op, Clock::duration timeout) {
  return race(std::move(op), Clock::now() + timeout);
}

template <class T>
asio::awaitable<Raced<T>> race(asio::awaitable<T> op, CancellationToken token,
                               Clock::time_point deadline) {
  detail::RaceLimits limits{std::move(token), deadline};
  return detail::race(std::move(op), std::move(limits));
}

// `op` (giving a Result or a Status), unless the deadline passes first:
// then nothing, and `op` has been cancelled and has ended. An operation
// that succeeded anyway, its completion coming together with the deadline,
// did its work: its success is given, not dropped as a time-out.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, Clock::time_point deadline) {
  Raced<T> raced = co_await race(std::move(op), deadline);
  if (raced.finished() || (raced.has_value() && raced.value().ok())) {
    co_return std::optional<T>(std::move(raced.value()));
  }
  co_return std::nullopt;
}

// Cancellable sleeps on the steady clock.
asio::awaitable<void> sleep_until(Clock::time_point deadline);
asio::awaitable<void> sleep_for(Clock::duration duration);

}  // namespace wf
