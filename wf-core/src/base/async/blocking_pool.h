// The blocking pool: threads for work that would stall a worker of the
// runtime (file work, host-name lookups, folder and history scans, joining a
// plain thread).
//
// run_blocking(fn) runs fn() on the pool of the runtime that the calling
// coroutine runs on and resumes the coroutine on its own executor with
// fn's result (or rethrows what fn threw). The wait is not cancellable: the
// caller always waits for fn to finish, so fn may use the caller's locals by
// reference. An abort of the waiting task takes effect after that.
//
// start_blocking(fn) hands fn() to the same pool and returns at once with
// the job (BlockingJob) whose result the caller awaits later: the caller
// goes on working (sending one chunk while the next is read). fn then
// outlives nothing it needs only if it owns what it uses: it may still run
// after the caller has gone. wait_unless() awaits that result unless a token
// fires first, so that a job that never returns (a read of a file on a
// mount that hangs) holds no task: the task goes on and may end, and the
// job is left behind.
//
// Jobs left behind never take the pool from the others. A job is left
// behind once nobody waits for it any more: a wait_unless() on it gave up,
// or its BlockingJob went before it returned. The pool runs at most its
// size of the other jobs at once, and each job left behind that still runs
// has a thread of its own besides them: so however many jobs hang, the
// pool still runs as many of the others at once as when none does. The
// pool holds at most its size in threads plus one per job left behind that
// still runs; a thread beyond that number (once such a job has returned)
// ends when its own job is done. When the system refuses a further thread,
// the jobs wait for the threads there are.
//
// When the runtime shuts down, the jobs not yet started are dropped (and
// with them the coroutines that wait for them), and the shutdown waits for
// every running job that someone may still wait for (a run_blocking() job
// uses its caller's locals), but never for a job left behind: its thread
// goes on alone and ends when the job returns.
//
// Safe for concurrent use; the pool serves many callers at once, each job on
// one of its threads.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include "async/cancellation_token.h"
#include "async/oneshot.h"
#include "async/race.h"
#include "util/function_ref.h"

namespace asio {
class execution_context;
}

namespace wf {

namespace detail {

struct PoolJob;

// Held for a job of start_blocking() by whoever may still wait for it: once
// it goes, or leave() is called, the job is left behind.
class JobWaiter {
 public:
  explicit JobWaiter(std::shared_ptr<PoolJob> job) : job_(std::move(job)) {}
  JobWaiter(JobWaiter&&) noexcept = default;
  JobWaiter& operator=(JobWaiter other) noexcept {
    std::swap(job_, other.job_);
    return *this;
  }
  ~JobWaiter() { leave(); }

  // Leaves the job behind, unless it has returned already.
  void leave();
  // Lets go of the job without leaving it behind: it has returned, or is
  // returning, as far as its holder is concerned.
  void release() { job_.reset(); }

 private:
  std::shared_ptr<PoolJob> job_;
};

// Runs `job` on the pool and resumes the caller when it has finished.
// REQUIRES: `job` does not throw.
asio::awaitable<void> run_blocking_job(FunctionRef<void()> job);
// Hands `job` to the pool of the runtime behind `ex`; returns at once.
JobWaiter submit_blocking_job(const asio::any_io_executor& ex, std::function<void()> job);

struct BlockingJobAccess;

}  // namespace detail

// Host-name lookups may block for long, so the pool is generous by default:
// idle threads cost little.
constexpr unsigned kDefaultBlockingThreads = 16;

// Gives `ctx` (the runtime's I/O context) a blocking pool of `threads`
// threads, started now (std::system_error when the system refuses one).
// Without this call a context gets a pool of the default size on first
// use. REQUIRES: called before the first run_blocking() on `ctx`.
void install_blocking_pool(asio::execution_context& ctx, unsigned threads);

// The jobs of `ctx`'s pool running now, left behind or not (0 for a
// context without a pool). Once every task has ended, a job still running
// was left behind and may never return.
std::size_t blocking_jobs_running(asio::execution_context& ctx);

// A job that start_blocking() started: the receiving end of its result.
// Move-only; whoever holds it may still wait for the job, and dropping it
// before the job has returned leaves the job behind.
template <class T>
class BlockingJob {
 public:
  BlockingJob(BlockingJob&&) noexcept = default;
  BlockingJob& operator=(BlockingJob&&) noexcept = default;

  // For a holder that learns the job's end through state of its own (not
  // its result): the job has done its work, and dropping this no longer
  // leaves it behind. A wait for its result says so by itself.
  void returned() { waiter_.release(); }

 private:
  friend struct detail::BlockingJobAccess;
  BlockingJob(OneshotReceiver<T> result, detail::JobWaiter waiter)
      : result_(std::move(result)), waiter_(std::move(waiter)) {}

  OneshotReceiver<T> result_;
  detail::JobWaiter waiter_;
};

namespace detail {
struct BlockingJobAccess {
  template <class T>
  static BlockingJob<T> make(OneshotReceiver<T> result, JobWaiter waiter) {
    return BlockingJob<T>(std::move(result), std::move(waiter));
  }
  template <class T>
  static OneshotReceiver<T>& result(BlockingJob<T>& job) {
    return job.result_;
  }
  template <class T>
  static void leave(BlockingJob<T>& job) {
    job.waiter_.leave();
  }
};
}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    auto job = [&] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await detail::run_blocking_job(job);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> out;
    auto job = [&] {
      try {
        out.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    };
    co_await detail::run_blocking_job(job);
    if (error) std::rethrow_exception(error);
    co_return std::move(*out);
  }
}

// REQUIRES: fn does not throw; it owns everything it uses.
template <class F>
asio::awaitable<BlockingJob<std::invoke_result_t<F&>>> start_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  std::pair<OneshotSender<R>, OneshotReceiver<R>> channel = make_oneshot<R>();
  // std::function needs a copyable target; the sender is move-only.
  auto work =
      std::make_shared<std::pair<F, OneshotSender<R>>>(std::move(fn), std::move(channel.first));
  std::function<void()> job = [work] { std::move(work->second).send(work->first()); };
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  detail::JobWaiter waiter = detail::submit_blocking_job(ex, std::move(job));
  co_return detail::BlockingJobAccess::make(std::move(channel.second), std::move(waiter));
}

// The result of `job` once it has returned; nothing when the pool stopped
// before it ran. Cancellable (an abort of the waiting task takes effect at
// once). REQUIRES: one wait at a time on `job`.
template <class T>
asio::awaitable<std::optional<T>> job_result(BlockingJob<T>& job) {
  std::optional<T> got = co_await detail::BlockingJobAccess::result(job).recv();
  job.returned();
  co_return got;
}

// The same, unless `token` fires first: then nothing, and the job is left
// behind, going on alone with its result dropped.
template <class T>
asio::awaitable<std::optional<T>> wait_unless(BlockingJob<T>& job, CancellationToken token) {
  Raced<std::optional<T>> got =
      co_await race(detail::BlockingJobAccess::result(job).recv(), std::move(token));
  if (!got.finished()) {
    detail::BlockingJobAccess::leave(job);
    co_return std::nullopt;
  }
  job.returned();
  co_return std::move(got.value());
}

}  // namespace wf
