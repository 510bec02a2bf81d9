#include "async/blocking_pool.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

namespace wf {
namespace {

// The pool lives as a service of the runtime's context, so every coroutine
// on that context finds it, and it is stopped when the context shuts down.
class BlockingPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& ctx, unsigned threads = kDefaultBlockingThreads)
      : service(ctx), pool_(std::in_place, std::max(threads, 1u)) {}

  template <class Job>
  void submit(Job job) {
    asio::post(pool_->get_executor(), [this, job = std::move(job)]() mutable {
      running_.fetch_add(1);
      job();
      running_.fetch_sub(1);
    });
  }

  std::size_t running() const { return running_.load(); }

 private:
  void shutdown() override {
    // Jobs already running finish; jobs still queued are destroyed with the
    // pool, and with them the frames of the coroutines that wait for them,
    // while the rest of the context is still in place.
    pool_->stop();
    pool_->join();
    pool_.reset();
  }

  std::optional<asio::thread_pool> pool_;
  std::atomic<std::size_t> running_{0};
};

asio::execution_context::id BlockingPool::id;

}  // namespace

void install_blocking_pool(asio::execution_context& ctx, unsigned threads) {
  asio::make_service<BlockingPool>(ctx, threads);
}

std::size_t blocking_jobs_running(asio::execution_context& ctx) {
  if (!asio::has_service<BlockingPool>(ctx)) return 0;
  return asio::use_service<BlockingPool>(ctx).running();
}

namespace detail {

asio::awaitable<void> run_blocking_job(FunctionRef<void()> job) {
  auto ex = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        pool.submit([job, handler = std::move(handler), work = std::move(work)]() mutable {
          job();
          auto resume_on = asio::get_associated_executor(handler);
          asio::post(resume_on, std::move(handler));
        });
      },
      asio::use_awaitable);
}

void submit_blocking_job(const asio::any_io_executor& ex, std::function<void()> job) {
  auto& pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
  // The runtime keeps running while the job may still hand back a result.
  auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  pool.submit([job = std::move(job), work = std::move(work)] { job(); });
}

}  // namespace detail
}  // namespace wf
