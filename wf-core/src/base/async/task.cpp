/*
 * Runs a coroutine on its own strand and publishes how it ended to whoever joins it. The
 * completion handler in launch() records the outcome under the mutex, then wakes the parked
 * joiners, and join() reads that outcome. abort() only requests cancellation, so a body that still
 * ends normally does not count as aborted.
 */
#include "async/task.h"

#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "async/completion.h"

namespace wf::detail {

struct TaskCore::Signal {
  asio::cancellation_signal signal;
};

TaskCore::TaskCore(const asio::any_io_executor& ex)
    : strand(asio::make_strand(ex)), signal(std::make_unique<Signal>()) {}

TaskCore::~TaskCore() = default;

void TaskCore::launch(const std::shared_ptr<TaskCore>& core, asio::awaitable<void> body) {
  // The handler's copy of `core` keeps the state alive until the body ends, even with every handle
  // dropped; store_result() relies on this for its raw pointer.
  asio::co_spawn(
      core->strand, std::move(body),
      asio::bind_cancellation_slot(core->signal->signal.slot(), [core](std::exception_ptr escaped) {
        std::vector<std::shared_ptr<WaitNode>> joiners;
        {
          std::lock_guard lk(core->mu);
          core->finished = true;
          // A cancellation that abort() did not request is kept as an error, which join()
          // rethrows.
          if (escaped && core->abort_requested && is_cancellation(escaped)) {
            core->aborted = true;
          } else {
            core->error = escaped;
          }
          joiners = core->waiters.pop_all();
        }
        wake(joiners);
      }));
}

void TaskCore::abort(const std::shared_ptr<TaskCore>& core) {
  {
    std::lock_guard lk(core->mu);
    if (core->finished || core->abort_requested) return;
    core->abort_requested = true;
  }
  // The signal belongs to the task's strand: emitting it there cannot
  // interleave with the task installing or clearing its cancellation slot.
  asio::post(core->strand, [core] {
    {
      std::lock_guard lk(core->mu);
      // The task may have ended between the request and this step.
      if (core->finished) return;
    }
    core->signal->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskCore::is_finished() {
  std::lock_guard lk(mu);
  return finished;
}

asio::awaitable<bool> TaskCore::join(std::shared_ptr<TaskCore> core) {
  auto ready = [&] { return core->finished; };
  // Cancelling this wait ends only the join; the task runs on.
  co_await park(core, ready);
  std::exception_ptr error;
  bool aborted;
  {
    std::lock_guard lk(core->mu);
    error = core->error;
    aborted = core->aborted;
  }
  if (error) std::rethrow_exception(error);
  co_return !aborted;
}

}  // namespace wf::detail
