// The unbounded multi-producer, single-consumer queue: the frame queue of a
// chat session, the discovery-event queues, a front end's message queue.
//
// make_queue() gives one receiving end and one sending end. Sending ends are
// copied freely; the queue counts them. The receiver gets every item in the
// order it was queued, and learns that the queue has ended only once no more
// items can come (every sending end is gone, or the receiver closed the
// queue) AND every item queued before that moment was delivered. So a "bye"
// queued just before the last sender lets go is still delivered.
//
// Sending never waits. Both ends are safe for concurrent use from any thread;
// recv() is for one coroutine at a time (the receiver is not shared).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "async/wait_list.h"

namespace wf {

namespace detail {

struct QueueCore : WaitSite {
  std::size_t senders = 1;  // guarded by mu
  bool closed = false;      // the receiver closed the queue or is gone; guarded by mu

  bool ended() const { return senders == 0 || closed; }
  // Wakes the receiver, if parked. REQUIRES: mu held; returns what to wake.
  std::shared_ptr<WaitNode> take_receiver();
  void add_sender();
  void drop_sender();
};

template <class T>
struct QueueState : QueueCore {
  std::deque<T> items;  // guarded by mu
};

}  // namespace detail

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue();

template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : state_(other.state_) { state_->add_sender(); }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() {
    if (state_) state_->drop_sender();
  }

  // Appends `item`. Returns false, dropping the item, when the receiver has
  // closed the queue or is gone.
  // REQUIRES: this sending end was not moved from.
  bool send(T item) const {
    std::shared_ptr<detail::WaitNode> receiver;
    {
      std::lock_guard lk(state_->mu);
      if (state_->closed) return false;
      state_->items.push_back(std::move(item));
      receiver = state_->take_receiver();
    }
    if (receiver) detail::wake(receiver);
    return true;
  }

  // The items queued and not yet taken by the receiver, so that a producer
  // can tell a receiver that has fallen behind.
  std::size_t waiting() const {
    std::lock_guard lk(state_->mu);
    return state_->items.size();
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>();
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver(const QueueReceiver&) = delete;
  // The queue left behind is closed when `other` goes.
  QueueReceiver& operator=(QueueReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  // Closes the queue; items not yet received are dropped.
  ~QueueReceiver() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(state_->mu);
      state_->closed = true;
      dropped.swap(state_->items);
    }
  }

  // The next item, or nothing once the queue has ended and is empty.
  // Cancellable: a cancelled wait takes no item, which stays for the next
  // recv(). REQUIRES: not moved from; one recv() at a time.
  asio::awaitable<std::optional<T>> recv() {
    std::shared_ptr<detail::QueueState<T>> state = state_;
    for (;;) {
      std::optional<T> item;
      bool ended = false;
      {
        std::lock_guard lk(state->mu);
        if (!state->items.empty()) {
          item.emplace(std::move(state->items.front()));
          state->items.pop_front();
        } else {
          ended = state->ended();
        }
      }
      if (item || ended) co_return item;
      auto ready = [&] { return !state->items.empty() || state->ended(); };
      co_await detail::park(state, ready);
    }
  }

  // The next item if one is queued now; never waits. Nothing when the queue
  // is empty, whether or not it has ended.
  std::optional<T> try_recv() {
    std::lock_guard lk(state_->mu);
    if (state_->items.empty()) return std::nullopt;
    std::optional<T> item(std::move(state_->items.front()));
    state_->items.pop_front();
    return item;
  }

  // Refuses further items; those already queued are still delivered.
  void close() {
    std::lock_guard lk(state_->mu);
    state_->closed = true;
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>();
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
};

// A new empty queue: its one sending end and its receiving end.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace wf
