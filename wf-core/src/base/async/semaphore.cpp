/*
 * Counts free permits and passes them between coroutines. acquire() takes one from the count or
 * parks, and the SemaphorePermit it returns gives it back when released or destroyed. A release
 * with waiters queued hands the permit to the front one without touching the count.
 */
#include "async/semaphore.h"

#include <utility>

#include "async/wait_list.h"

namespace wf {
namespace detail {

struct SemaphoreState : WaitSite {
  explicit SemaphoreState(std::size_t permits) : available(permits) {}

  std::size_t available;  // guarded by mu

  void release() {
    std::shared_ptr<WaitNode> waiter;
    {
      std::lock_guard lk(mu);
      if (waiters.empty()) {
        ++available;
        return;
      }
      // With one permit in all and one waiter, available stays 0 through the hand-over, so a
      // newcomer cannot take it.
      waiter = waiters.pop_front(/*granted=*/true);
    }
    wake(waiter);
  }
};

}  // namespace detail

SemaphorePermit::SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state)
    : state_(std::move(state)) {}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& other) noexcept = default;

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

void SemaphorePermit::release() {
  // Emptying state_ first makes a second release(), or one after a move, do nothing.
  if (auto state = std::exchange(state_, nullptr)) state->release();
}

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() = default;

asio::awaitable<SemaphorePermit> Semaphore::acquire() {
  std::shared_ptr<detail::SemaphoreState> state = state_;
  auto take = [&] {
    // A free permit is not enough: while others are queued, a newcomer may not overtake them.
    if (state->available == 0 || !state->waiters.empty()) return false;
    --state->available;
    return true;
  };
  bool taken;
  {
    std::lock_guard lk(state->mu);
    taken = take();
  }
  if (!taken) {
    auto give_back = [&] { state->release(); };
    co_await detail::park(state, take, give_back);
  }
  co_return SemaphorePermit(state);
}

std::size_t Semaphore::available() const {
  std::lock_guard lk(state_->mu);
  return state_->available;
}

}  // namespace wf
