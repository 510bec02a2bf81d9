#include "async/cancellation_token.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "async/wait_list.h"

namespace wf {
namespace detail {

struct TokenState : WaitSite {
  std::atomic<bool> cancelled{false};               // written under mu
  std::vector<std::weak_ptr<TokenState>> children;  // guarded by mu
};

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::TokenState> state)
    : state_(std::move(state)) {}

void CancellationToken::cancel() const {
  std::vector<std::shared_ptr<detail::WaitNode>> woken;
  std::vector<std::weak_ptr<detail::TokenState>> children;
  {
    std::lock_guard lk(state_->mu);
    if (state_->cancelled.load(std::memory_order_relaxed)) return;
    state_->cancelled.store(true, std::memory_order_release);
    woken = state_->waiters.pop_all();
    children.swap(state_->children);
  }
  detail::wake(woken);
  // Children are cancelled after the parent's lock is released, so a deep
  // tree never holds two token locks at once.
  for (auto& weak : children) {
    if (auto child = weak.lock()) CancellationToken(std::move(child)).cancel();
  }
}

bool CancellationToken::is_cancelled() const {
  return state_->cancelled.load(std::memory_order_acquire);
}

CancellationToken CancellationToken::child() const {
  CancellationToken child;
  {
    std::lock_guard lk(state_->mu);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      // Forget children that are gone, so that a long-lived parent of many
      // short-lived children does not grow without bound.
      auto& list = state_->children;
      list.erase(
          std::remove_if(list.begin(), list.end(), [](const auto& weak) { return weak.expired(); }),
          list.end());
      list.push_back(child.state_);
      return child;
    }
  }
  child.cancel();
  return child;
}

asio::awaitable<void> CancellationToken::wait() const {
  std::shared_ptr<detail::TokenState> state = state_;
  if (state->cancelled.load(std::memory_order_acquire)) co_return;
  auto ready = [&] { return state->cancelled.load(std::memory_order_relaxed); };
  co_await detail::park(state, ready);
}

}  // namespace wf
