/*
 * Passes one permit from notify_one() to wait(): straight to the front waiter if there is one,
 * otherwise through a flag that the next wait clears.
 */
#include "async/notify.h"

#include <utility>

#include "async/wait_list.h"

namespace wf {
namespace detail {

struct NotifyState : WaitSite {
  bool permit = false;  // guarded by mu

  void notify_one() {
    std::shared_ptr<WaitNode> waiter;
    {
      std::lock_guard lk(mu);
      if (waiters.empty()) {
        permit = true;
        return;
      }
      // The flag stays as it was: this grant belongs to the popped waiter alone, so a later wait()
      // cannot take it too.
      waiter = waiters.pop_front(/*granted=*/true);
    }
    wake(waiter);
  }
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}
Notify::~Notify() = default;

void Notify::notify_one() { state_->notify_one(); }

asio::awaitable<void> Notify::wait() {
  std::shared_ptr<detail::NotifyState> state = state_;
  auto take = [&] { return std::exchange(state->permit, false); };
  bool taken;
  {
    std::lock_guard lk(state->mu);
    taken = take();
  }
  if (taken) co_return;
  auto give_back = [&] { state->notify_one(); };
  co_await detail::park(state, take, give_back);
}

}  // namespace wf
