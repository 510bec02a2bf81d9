// A cancellation token: a stop signal that tasks watch and any holder may
// fire. Tokens form trees: a child token is cancelled when its parent is,
// while cancelling a child leaves the parent alone (the node's stop signal
// is the parent of the tokens of its long-running work).
//
// A CancellationToken is a handle: copies share one signal, and the signal
// lives while any handle (or a waiting coroutine) refers to it. A parent
// does not keep its children alive.
// Safe for concurrent use.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

namespace wf {

namespace detail {
struct TokenState;
}

class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();

  // Cancels this token and every token below it. Cancelling again does
  // nothing. Wakes every coroutine waiting in wait().
  void cancel() const;

  bool is_cancelled() const;

  // A new token that is cancelled when this one is (at once if this one
  // already is). Cancelling the child does not cancel this token.
  CancellationToken child() const;

  // Returns once the token is cancelled (at once if it already is).
  // Cancellable: an aborted task or a race() that ends first stops the wait.
  asio::awaitable<void> wait() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> state);

  std::shared_ptr<detail::TokenState> state_;
};

}  // namespace wf
