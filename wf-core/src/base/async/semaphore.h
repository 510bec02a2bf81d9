// A counting semaphore that serves waiters in the order they began to wait
// (the node's three slots for outgoing deliveries).
//
// acquire() gives a SemaphorePermit, which gives its permit back when it is
// released or destroyed. A released permit goes straight to the oldest
// waiter, so a later arrival cannot overtake the queue. Waits are
// cancellable (race() against a token or a deadline, or an aborted task); a
// permit handed to a waiter whose wait is cancelled before it resumes is
// passed on, never lost.
//
// Safe for concurrent use. Permits and waiters keep the shared state alive.
#pragma once

#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>

namespace wf {

namespace detail {
struct SemaphoreState;
}

// One permit taken from a Semaphore. Move-only.
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  // Gives the permit back now; later calls do nothing.
  void release();

 private:
  friend class Semaphore;
  explicit SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state);

  std::shared_ptr<detail::SemaphoreState> state_;  // null once released
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Waits for a permit, first come first served.
  asio::awaitable<SemaphorePermit> acquire();

  // Permits neither held nor promised to a waiter.
  std::size_t available() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace wf
