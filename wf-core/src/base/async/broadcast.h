// The broadcast channel: one sending end, any number of receivers, each of
// which sees every item sent after it subscribed, in order. The node
// publishes its events on one of these.
//
// The channel holds at most the last `capacity` items (1024 by default), and
// only those that some receiver has yet to read: an item every receiver has
// read is let go at once. Optionally it also holds at most `max_bytes` of
// items as weighed by `weigh` (always at least the newest item). Sending
// never waits: a receiver that falls further behind than either bound loses
// the oldest items, and its next recv() reports exactly how many it missed
// before going on with the oldest item still held. So a receiver that stops
// reading pins no more than the bounds. An item sent while no receiver exists
// is dropped. When the sending end is destroyed, receivers get what is left
// and then the end of the channel.
//
// Both ends are safe for concurrent use from any thread; a receiver serves
// one coroutine at a time. Receivers copy each item they receive.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/wait_list.h"

namespace wf {

namespace detail {

struct BroadcastCore : WaitSite {
  BroadcastCore(std::size_t cap, std::size_t most_bytes) : capacity(cap), max_bytes(most_bytes) {}

  const std::size_t capacity;
  const std::size_t max_bytes;  // 0: no bound by weight
  std::uint64_t head = 0;       // sequence number of the next item; guarded by mu
  std::uint64_t tail = 0;       // sequence number of the oldest item held; guarded by mu
  std::size_t bytes = 0;        // weight of the items held; guarded by mu
  std::size_t receivers = 0;    // guarded by mu
  bool closed = false;          // guarded by mu

  void close();
};

template <class T>
struct BroadcastState : BroadcastCore {
  struct Slot {
    std::optional<T> item;
    std::size_t weight = 0;
    std::size_t unread = 0;  // receivers yet to read the item
  };

  BroadcastState(std::size_t cap, std::size_t most_bytes, std::function<std::size_t(const T&)> w)
      : BroadcastCore(cap, most_bytes), weigh(std::move(w)), ring(cap) {}

  // Lets the oldest item go. REQUIRES: mu held, tail < head.
  void drop_oldest() {
    Slot& slot = ring[tail % capacity];
    slot.item.reset();
    bytes -= slot.weight;
    slot.weight = 0;
    slot.unread = 0;
    ++tail;
  }
  // Lets go the oldest items that every receiver has read. REQUIRES: mu held.
  void drop_read() {
    while (tail < head && ring[tail % capacity].unread == 0) drop_oldest();
  }
  // Notes that a receiver will not read item `n`. REQUIRES: mu held.
  void pass(std::uint64_t n) {
    if (n >= tail && n < head) --ring[n % capacity].unread;
  }
  // A receiver at `next` goes away. REQUIRES: mu not held.
  void drop_receiver(std::uint64_t next) {
    std::lock_guard lk(mu);
    for (std::uint64_t n = std::max(next, tail); n < head; ++n) pass(n);
    drop_read();
    --receivers;
  }

  const std::function<std::size_t(const T&)> weigh;  // empty: no weights
  std::vector<Slot> ring;                            // item n at n % capacity; guarded by mu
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
    if (state_) state_->drop_receiver(next_);
  }

  // The next item, a lag report, or the end of the channel. Cancellable: a
  // cancelled wait consumes nothing. REQUIRES: one recv() at a time.
  asio::awaitable<BroadcastRecv<T>> recv() {
    std::shared_ptr<detail::BroadcastState<T>> state = state_;
    for (;;) {
      std::optional<BroadcastRecv<T>> out;
      {
        std::lock_guard lk(state->mu);
        if (next_ < state->tail) {
          out = BroadcastRecv<T>::lagged(state->tail - next_);
          next_ = state->tail;
        } else if (next_ < state->head) {
          out = BroadcastRecv<T>::item(*state->ring[next_ % state->capacity].item);
          state->pass(next_);
          ++next_;
          state->drop_read();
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

  // REQUIRES: capacity > 0. With `max_bytes` > 0, `weigh` gives the
  // weight of an item (its size in bytes, roughly).
  explicit Broadcast(std::size_t capacity = kDefaultCapacity, std::size_t max_bytes = 0,
                     std::function<std::size_t(const T&)> weigh = {})
      : state_(std::make_shared<detail::BroadcastState<T>>(capacity, max_bytes, std::move(weigh))) {
  }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;
  // Ends the channel for every receiver once it has read what is left.
  ~Broadcast() { state_->close(); }

  // Publishes `item` to every current receiver. Never waits, never fails.
  void send(T item) const {
    std::vector<std::shared_ptr<detail::WaitNode>> woken;
    if (!has_receivers()) return;  // before weighing, which may cost
    const std::size_t weight = state_->max_bytes > 0 ? state_->weigh(item) : 0;
    {
      std::lock_guard lk(state_->mu);
      detail::BroadcastState<T>& s = *state_;
      if (s.receivers == 0) return;
      if (s.head - s.tail == s.capacity) s.drop_oldest();
      auto& slot = s.ring[s.head % s.capacity];
      slot.item.emplace(std::move(item));
      slot.weight = weight;
      slot.unread = s.receivers;
      s.bytes += weight;
      ++s.head;
      while (s.max_bytes > 0 && s.bytes > s.max_bytes && s.head - s.tail > 1) s.drop_oldest();
      woken = s.waiters.pop_all();
    }
    detail::wake(woken);
  }

  // Some receiver exists: an item sent now is kept. (One that subscribes
  // after the answer misses an item sent before it subscribed, as always.)
  bool has_receivers() const {
    std::lock_guard lk(state_->mu);
    return state_->receivers != 0;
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
