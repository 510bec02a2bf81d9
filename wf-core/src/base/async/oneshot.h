// The one-shot channel: one answer from one sender to one receiver (the
// answer to an incoming offer, the reply to one service call).
//
// The receiver gets the value, or "closed" (nothing) when the sender was
// dropped without sending, so a sender that goes away counts as an answer.
// Both ends are move-only and safe to use from different threads.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "async/wait_list.h"

namespace wf {

namespace detail {

struct OneshotCore : WaitSite {
  bool sender_alive = true;    // guarded by mu
  bool receiver_alive = true;  // guarded by mu

  void drop_sender();
  void drop_receiver();
};

template <class T>
struct OneshotState : OneshotCore {
  std::optional<T> value;  // guarded by mu
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot();

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(OneshotSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  // Unsent: the receiver gets "closed".
  ~OneshotSender() {
    if (state_) state_->drop_sender();
  }

  // Delivers `value` and spends this sender. Returns false, dropping the
  // value, when the receiver is gone.
  // REQUIRES: not spent or moved from.
  bool send(T value) && {
    std::shared_ptr<detail::OneshotState<T>> state = std::move(state_);
    std::shared_ptr<detail::WaitNode> receiver;
    {
      std::lock_guard lk(state->mu);
      state->sender_alive = false;
      if (!state->receiver_alive) return false;
      state->value.emplace(std::move(value));
      if (!state->waiters.empty()) receiver = state->waiters.pop_front();
    }
    if (receiver) detail::wake(receiver);
    return true;
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver(const OneshotReceiver&) = delete;
  OneshotReceiver& operator=(OneshotReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~OneshotReceiver() {
    if (state_) state_->drop_receiver();
  }

  // The value, or nothing when the sender was dropped unsent (or the value
  // was already received). Cancellable: a cancelled wait leaves the value
  // for the next recv(). REQUIRES: not moved from; one recv() at a time.
  asio::awaitable<std::optional<T>> recv() {
    std::shared_ptr<detail::OneshotState<T>> state = state_;
    for (;;) {
      std::optional<T> value;
      bool ended = false;
      {
        std::lock_guard lk(state->mu);
        value.swap(state->value);
        ended = !state->sender_alive;
      }
      if (value || ended) co_return value;
      auto ready = [&] { return state->value.has_value() || !state->sender_alive; };
      co_await detail::park(state, ready);
    }
  }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot<T>();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace wf
