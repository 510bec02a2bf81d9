// The broadcast channel: one sending end, any number of receivers, each of
// which sees every item sent after it subscribed, in order. The node
// publishes its events on one of these.
//
// The channel holds the last `capacity` items (1024 by default). Sending
// never waits: a receiver that falls more than `capacity` items behind loses
// the oldest ones, and its next recv() reports exactly how many it missed
// before going on with the oldest item still held. An item sent while no
// receiver exists is dropped. When the sending end is destroyed, receivers
// get what is left and then the end of the channel.
//
// Both ends are safe for concurrent use from any thread; a receiver serves
// one coroutine at a time. Receivers copy each item they receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/wait_list.h"

namespace wf {

namespace detail {

struct BroadcastCore : WaitSite {
  explicit BroadcastCore(std::size_t cap) : capacity(cap) {}

  const std::size_t capacity;
  std::uint64_t head = 0;       // sequence number of the next item; guarded by mu
  std::size_t receivers = 0;    // guarded by mu
  bool closed = false;          // guarded by mu

  // The oldest sequence number still held. REQUIRES: mu held.
  std::uint64_t oldest() const { return head > capacity ? head - capacity : 0; }
  void close();
  void drop_receiver();
};

template <class T>
struct BroadcastState : BroadcastCore {
  explicit BroadcastState(std::size_t cap) : BroadcastCore(cap), ring(cap) {}
  std::vector<std::optional<T>> ring;  // item n at n % capacity; guarded by mu
};

}  // namespace detail

// What one recv() gives: an item, a report of missed items, or the end.
template <class T>
class BroadcastRecv {
 public:
  static BroadcastRecv item(T value) { return BroadcastRecv(std::move(value), 0); }
  static BroadcastRecv lagged(std::uint64_t missed) { return BroadcastRecv(std::nullopt, missed); }
  static BroadcastRecv closed() { return BroadcastRecv(std::nullopt, 0); }

  bool has_value() const { return value_.has_value(); }
  // REQUIRES: has_value().
  T& value() { return *value_; }
  // Items lost since the previous recv(); not 0 only in a lag report.
  std::uint64_t missed() const { return missed_; }
  bool lagged() const { return missed_ != 0; }
  bool is_closed() const { return !value_ && missed_ == 0; }

 private:
  BroadcastRecv(std::optional<T> value, std::uint64_t missed)
      : value_(std::move(value)), missed_(missed) {}

  std::optional<T> value_;
  std::uint64_t missed_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(next_, other.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (state_) state_->drop_receiver();
  }

  // The next item, a lag report, or the end of the channel. Cancellable: a
  // cancelled wait consumes nothing. REQUIRES: one recv() at a time.
  asio::awaitable<BroadcastRecv<T>> recv() {
    std::shared_ptr<detail::BroadcastState<T>> state = state_;
    for (;;) {
      std::optional<BroadcastRecv<T>> out;
      {
        std::lock_guard lk(state->mu);
        const std::uint64_t oldest = state->oldest();
        if (next_ < oldest) {
          out = BroadcastRecv<T>::lagged(oldest - next_);
          next_ = oldest;
        } else if (next_ < state->head) {
          out = BroadcastRecv<T>::item(*state->ring[next_ % state->capacity]);
          ++next_;
        } else if (state->closed) {
          out = BroadcastRecv<T>::closed();
        }
      }
      if (out) co_return std::move(*out);
      auto ready = [&] { return next_ < state->head || state->closed; };
      co_await detail::park(state, ready);
    }
  }

 private:
  template <class U>
  friend class Broadcast;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;  // sequence number of the next item to read
};

// The sending end.
template <class T>
class Broadcast {
 public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  // REQUIRES: capacity > 0.
  explicit Broadcast(std::size_t capacity = kDefaultCapacity)
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  // Ends the channel for every receiver once it has read what is left.
  ~Broadcast() { state_->close(); }

  // Publishes `item` to every current receiver. Never waits, never fails.
  void send(T item) const {
    std::vector<std::shared_ptr<detail::WaitNode>> woken;
    std::optional<T> overwritten;
    {
      std::lock_guard lk(state_->mu);
      if (state_->receivers == 0) return;
      auto& slot = state_->ring[state_->head % state_->capacity];
      overwritten.swap(slot);
      slot.emplace(std::move(item));
      ++state_->head;
      woken = state_->waiters.pop_all();
    }
    detail::wake(woken);
  }

  // A new receiver that sees every item sent from now on.
  BroadcastReceiver<T> subscribe() const {
    std::lock_guard lk(state_->mu);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->head);
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace wf
