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
// Safe for concurrent use; the pool serves many callers at once, each job on
// one of its threads.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "util/function_ref.h"

namespace asio {
class execution_context;
}

namespace wf {

namespace detail {
// Runs `job` on the pool and resumes the caller when it has finished.
// REQUIRES: `job` does not throw.
asio::awaitable<void> run_blocking_job(FunctionRef<void()> job);
}  // namespace detail

// Host-name lookups may block for long, so the pool is generous by default:
// idle threads cost little.
constexpr unsigned kDefaultBlockingThreads = 16;

// Gives `ctx` (the runtime's I/O context) a blocking pool of `threads`
// threads. Without this call a context gets a pool of the default size on
// first use. REQUIRES: called before the first run_blocking() on `ctx`.
void install_blocking_pool(asio::execution_context& ctx, unsigned threads);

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

}  // namespace wf
