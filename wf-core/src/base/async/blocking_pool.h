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
// the receiving end of a one-shot channel that gets fn's result: the caller
// goes on working (sending one chunk while the next is read) and awaits the
// result later. fn then outlives nothing it needs only if it owns what it
// uses: it may still run after the caller has gone. wait_unless() awaits
// that result unless a token fires first, so that a job that never returns
// (a read of a file on a mount that hangs) holds no task: the task goes on
// and may end, and the job is left behind.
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
// Runs `job` on the pool and resumes the caller when it has finished.
// REQUIRES: `job` does not throw.
asio::awaitable<void> run_blocking_job(FunctionRef<void()> job);
// Hands `job` to the pool of the runtime behind `ex`; returns at once.
void submit_blocking_job(const asio::any_io_executor& ex, std::function<void()> job);
}  // namespace detail

// Host-name lookups may block for long, so the pool is generous by default:
// idle threads cost little.
constexpr unsigned kDefaultBlockingThreads = 16;

// Gives `ctx` (the runtime's I/O context) a blocking pool of `threads`
// threads. Without this call a context gets a pool of the default size on
// first use. REQUIRES: called before the first run_blocking() on `ctx`.
void install_blocking_pool(asio::execution_context& ctx, unsigned threads);

// The jobs of `ctx`'s pool running now (0 for a context without a pool).
// Once every task has ended, a job still running was left behind
// (wait_unless) and may never return: shutting the pool down would wait
// for it.
std::size_t blocking_jobs_running(asio::execution_context& ctx);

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
asio::awaitable<OneshotReceiver<std::invoke_result_t<F&>>> start_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  std::pair<OneshotSender<R>, OneshotReceiver<R>> channel = make_oneshot<R>();
  // std::function needs a copyable target; the sender is move-only.
  auto work =
      std::make_shared<std::pair<F, OneshotSender<R>>>(std::move(fn), std::move(channel.first));
  std::function<void()> job = [work] { std::move(work->second).send(work->first()); };
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  detail::submit_blocking_job(ex, std::move(job));
  co_return std::move(channel.second);
}

// The result of a job that start_blocking() started, unless `token` fires
// first: then nothing, and the job goes on alone, its result dropped.
// Nothing too when the pool stopped before the job ran. Cancellable (an
// abort of the waiting task takes effect at once). REQUIRES: one wait at a
// time on `job`.
template <class T>
asio::awaitable<std::optional<T>> wait_unless(OneshotReceiver<T>& job, CancellationToken token) {
  Raced<std::optional<T>> got = co_await race(job.recv(), std::move(token));
  if (!got.finished()) co_return std::nullopt;
  co_return std::move(got.value());
}

}  // namespace wf
