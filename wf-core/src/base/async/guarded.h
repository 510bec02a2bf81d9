// A value and the mutex that guards it, side by side, reachable only while
// the mutex is held.
//
// with() runs a plain function under the lock. A coroutine lambda cannot be
// passed by mistake: its result would be an awaitable, which with() refuses
// at compile time, so a lock can never be held across a suspension point.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

namespace wf {

namespace detail {
template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<asio::awaitable<T, E>> : std::true_type {};
}  // namespace detail

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Calls f(value) with the lock held and returns what f returns.
  // REQUIRES: f does not wait, and takes no lock that must come before this
  // one in the node's lock order.
  template <class F>
  decltype(auto) with(F&& f) {
    using R = std::invoke_result_t<F&&, T&>;
    static_assert(!detail::is_awaitable<std::decay_t<R>>::value,
                  "a lock must not be held across a suspension point");
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    using R = std::invoke_result_t<F&&, const T&>;
    static_assert(!detail::is_awaitable<std::decay_t<R>>::value,
                  "a lock must not be held across a suspension point");
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(value_);
  }

  // A copy of the value, taken under the lock.
  T copy() const {
    std::lock_guard lk(mu_);
    return value_;
  }

  // For components that take the lock themselves (the state saver); they
  // must follow the same rules.
  std::mutex& mutex() const { return mu_; }
  const T& unguarded() const { return value_; }

 private:
  mutable std::mutex mu_;
  T value_;
};

}  // namespace wf
