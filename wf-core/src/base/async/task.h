// Tasks: coroutines running on the runtime, each on a strand of its own, with
// a handle to wait for the end (join) and to abort them.
//
// Tasks are started with RuntimeHandle::spawn(). Dropping the TaskHandle
// detaches the task, which runs on. abort() interrupts the wait the task is
// in (or, if it is running when asked, the wait it enters next): the wait
// throws operation_aborted, the coroutine unwinds and its destructors run.
// Every wait of this toolkit, race(), and Asio's timers and sockets can be
// interrupted. run_blocking() cannot: its job is finished first, and the
// abort then takes effect at the task's next co_await. A task that has ended
// is not affected by abort().
//
// A task should not let exceptions escape (errors are values); one that does
// is rethrown by join(), and lost when nobody joins.
//
// TaskHandle and AbortHandle are safe to use from any thread.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "async/wait_list.h"

namespace wf {

namespace detail {

// What every task shares with its handles, whatever it returns.
struct TaskCore : WaitSite {
  explicit TaskCore(const asio::any_io_executor& ex);
  ~TaskCore();

  asio::any_io_executor strand;
  bool finished = false;         // guarded by mu
  bool abort_requested = false;  // guarded by mu
  bool aborted = false;          // ended by abort(); guarded by mu
  std::exception_ptr error;      // escaped the task; guarded by mu
  struct Signal;
  std::unique_ptr<Signal> signal;  // used on the strand only

  static void abort(const std::shared_ptr<TaskCore>& core);
  bool is_finished();
  // Runs `body` as the task.
  static void launch(const std::shared_ptr<TaskCore>& core, asio::awaitable<void> body);
  // Returns once the task has ended; rethrows what escaped it; returns false
  // when it was aborted.
  static asio::awaitable<bool> join(std::shared_ptr<TaskCore> core);
};

template <class T>
struct TaskState : TaskCore {
  using TaskCore::TaskCore;
  std::optional<T> value;  // written by the task before it ends
};

template <class T>
asio::awaitable<void> store_result(asio::awaitable<T> body, TaskState<T>* state) {
  state->value.emplace(co_await std::move(body));
}

}  // namespace detail

// Aborts a task; copyable, does not keep the task's result.
class AbortHandle {
 public:
  void abort() const { detail::TaskCore::abort(core_); }
  bool is_finished() const { return core_->is_finished(); }

 private:
  template <class T>
  friend class TaskHandle;
  explicit AbortHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::TaskCore> core_;
};

template <class T>
class TaskHandle {
 public:
  // REQUIRES for every member: not moved from.
  void abort() const { detail::TaskCore::abort(state_); }
  bool is_finished() const { return state_->is_finished(); }
  AbortHandle abort_handle() const { return AbortHandle(state_); }

  // Waits for the end of the task: its value, or nothing when it was
  // aborted. REQUIRES: called once.
  asio::awaitable<std::optional<T>> join() {
    std::shared_ptr<detail::TaskState<T>> state = state_;
    std::optional<T> out;
    if (co_await detail::TaskCore::join(state)) out = std::move(state->value);
    co_return out;
  }

 private:
  friend class RuntimeHandle;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  static TaskHandle start(const asio::any_io_executor& ex, asio::awaitable<T> body) {
    auto state = std::make_shared<detail::TaskState<T>>(ex);
    detail::TaskCore::launch(state, detail::store_result(std::move(body), state.get()));
    return TaskHandle(std::move(state));
  }

  std::shared_ptr<detail::TaskState<T>> state_;
};

template <>
class TaskHandle<void> {
 public:
  void abort() const { detail::TaskCore::abort(core_); }
  bool is_finished() const { return core_->is_finished(); }
  AbortHandle abort_handle() const { return AbortHandle(core_); }

  // Waits for the end of the task: true when it ran to its end, false when
  // it was aborted.
  asio::awaitable<bool> join() { return detail::TaskCore::join(core_); }

 private:
  friend class RuntimeHandle;
  explicit TaskHandle(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

  static TaskHandle start(const asio::any_io_executor& ex, asio::awaitable<void> body) {
    auto core = std::make_shared<detail::TaskCore>(ex);
    detail::TaskCore::launch(core, std::move(body));
    return TaskHandle(std::move(core));
  }

  std::shared_ptr<detail::TaskCore> core_;
};

}  // namespace wf
