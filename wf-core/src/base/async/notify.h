// A one-permit notification: wakes one waiting coroutine, or, when nobody
// waits, is kept for the next wait. Several notifications before that wait
// count as one. (The node wakes the dialer of manual addresses with it.)
//
// Safe for concurrent use. Waiters keep the shared state alive, so the
// object may go away while a coroutine still waits (it then never wakes).
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

namespace wf {

namespace detail {
struct NotifyState;
}

class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  // Wakes the longest-waiting coroutine, or stores the permit.
  void notify_one();

  // Returns once notified, taking the stored permit if there is one.
  // Cancellable: a notification handed to a wait that is cancelled before it
  // resumes goes to the next waiter or back into the store.
  asio::awaitable<void> wait();

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace wf
