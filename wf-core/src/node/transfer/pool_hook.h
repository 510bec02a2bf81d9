// For tests only: a callable that a test hangs on a step of jobs on the
// blocking pool (each read of a part that is read back), so that it can
// hold that step for as long as it likes. A job takes the hook set when it
// is made and keeps it.
//
// Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace wf {

class PoolHook {
 public:
  using Held = std::shared_ptr<const std::function<void()>>;

  // `hook` from now on (nothing: no hook).
  void set(std::function<void()> hook) {
    Held made = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    std::lock_guard lock(mu_);
    hook_.swap(made);
  }
  // The hook set now; null when there is none.
  Held get() const {
    std::lock_guard lock(mu_);
    return hook_;
  }

 private:
  mutable std::mutex mu_;
  Held hook_;  // guarded by mu_
};

}  // namespace wf
